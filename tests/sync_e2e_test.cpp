// The whole road of a modpack against fake Forgejo and GitLab servers: publish
// a profile, join it from another profile, publish changes, update, verify,
// corrupt and repair, roll back, with the bytes on disk checked each time.
#include <gtest/gtest.h>

#include "mods/local_mod.hpp"
#include "push/history.hpp"
#include "lib/clock.hpp"
#include "lib/localtime.hpp"
#include "lib/pool.hpp"
#include "lib/retry.hpp"
#include "profiles/profile_fs.hpp"
#include "pull/pull.hpp"
#include "push/push.hpp"
#include "schedule/schedule.hpp"
#include "support/sync_forge_fixture.hpp"
#include "support/zip_builder.hpp"
#include "pull/verify.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using namespace vorda::testing;

// The helpers keep the order the calls need: publish reviews before it uploads, and update checks,
// then applies, then records. Each call gets a cancel flag of its own, so a Cancel in one step
// cannot reach the next. publish returns a value and can therefore use only EXPECT; update is void
// and may use ASSERT, which leaves the helper but not the test that called it.
class SyncE2E : public SyncForgeTest {
protected:
    // Reviews and publishes the owner's profile as the desktop program does.
    PublishOutcome publish(const Profile& owner, const std::string& message) {
        auto review = review_push(owner_client(), owner, log.callback(), make_cancel_flag());
        EXPECT_TRUE(review.ok()) << review.error().full();
        // The base comes from the review and is handed on together with it, so publish_pack builds
        // on the same look at the profile that was just checked for errors.
        UploadBase base = upload_base_from_review(*review);
        auto out = publish_pack(owner_client(), owner, "Crew Pack", message, base, &*review, log.callback(),
                                make_cancel_flag());
        EXPECT_TRUE(out.ok()) << out.error().full();
        return std::move(out).value();
    }

    // Checks and applies the latest version, then records it.
    void update(Profile& p) {
        // The result has two layers: an error means the check failed, an empty optional means
        // there is nothing to apply. Both count as failures here, so call update only where a
        // difference is due.
        auto state = check_pack_update(p, log.callback(), make_cancel_flag());
        ASSERT_TRUE(state.ok()) << state.error().full();
        ASSERT_TRUE(state->has_value());
        auto st = apply_pack_update(p, **state, log.callback(), make_cancel_flag());
        ASSERT_TRUE(st.ok()) << st.error().full();
        // Reached only after a successful apply; a failed one has already left the helper, and the
        // recorded version stays as it was.
        record_installed_version(p, (*state)->manifest);
    }

    // The expected side of the tree comparisons: the owner's folder without the log file, which a
    // publish leaves out. Erasing a path that is absent does nothing.
    std::map<std::string, std::string> published_tree(const fs::path& owner_root) {
        auto t = synced_tree(owner_root);
        t.erase("BepInEx/LogOutput.log");
        return t;
    }
};

// Each TEST_P of this fixture runs once per forge, so an expectation must hold for both kinds or
// branch on gitlab(), as the claimed-publish test does for its commit request.
INSTANTIATE_TEST_SUITE_P(Kinds, SyncE2E, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab),
                         kind_name);

TEST_P(SyncE2E, PublishJoinChangeUpdateVerifyRepairRollBack) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    Profile friend_ = profile("0000000b", Role::Subscriber, "friend");

    // First publish: every distinct content goes up once.
    PublishOutcome v1 = publish(owner, "First");
    ASSERT_TRUE(v1.committed);
    EXPECT_EQ(v1.manifest.files.size(), 9u);
    EXPECT_EQ(v1.uploaded_files, 8u);  // the two copies share one upload
    // Stored files are addressed by content: the first two characters of the hash name the group
    // and the whole hash names the file, so a hash starting with ab12 lies under ab. The two
    // copies lead to the same stored file, and each is compared with its own path on disk.
    for (const auto& f : v1.manifest.files)
        EXPECT_EQ(fake->package_file(scope(), "brevik-files", f.sha256.substr(0, 2), f.sha256),
                  read_text(owner.path / f.path))
            << f.path;
    EXPECT_EQ(v1.manifest.author, "owner");

    // The friend joins: an empty folder becomes the published profile.
    update(friend_);
    EXPECT_EQ(tree_difference(synced_tree(friend_.path), published_tree(owner.path)), "");
    EXPECT_EQ(friend_.link->installed_version, v1.manifest.version);
    EXPECT_FALSE(fs::exists(friend_.path / kStagingDirName));

    // The owner changes files; only new contents are uploaded.
    write_text(owner.path / "BepInEx/plugins/Team-One/one.dll", "one v2");
    fs::remove(owner.path / "BepInEx/plugins/Team-Two/two.dll");
    write_text(owner.path / "BepInEx/plugins/Team-Three/three.dll", "three v1");
    // One file changed, one went and one came: two new contents to upload, since a removal sends
    // nothing, and still 9 - 1 + 1 = 9 files in the manifest, the number the verification below
    // counts.
    PublishOutcome v2 = publish(owner, "Second");
    ASSERT_TRUE(v2.committed);
    EXPECT_EQ(v2.uploaded_files, 2u);
    // The versions are compared as strings, so a later one must also sort later character by
    // character.
    EXPECT_GT(v2.manifest.version, v1.manifest.version);

    // The friend's check plans exactly those changes, and the update applies them.
    auto state = check_pack_update(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(state.ok() && state->has_value());
    // The unchanged files stay out of the plan: two downloads for the changed and the added file,
    // one deletion for the removed one.
    EXPECT_EQ((*state)->plan.download.size(), 2u);
    EXPECT_EQ((*state)->plan.delete_, std::vector<std::string>{"BepInEx/plugins/Team-Two/two.dll"});
    // The plan inspected above is not the one applied: update makes a check of its own, which must
    // reach the same result from the untouched folder.
    update(friend_);
    EXPECT_EQ(tree_difference(synced_tree(friend_.path), published_tree(owner.path)), "");
    // The emptied mod folder went with its last file; BepInEx/plugins stays.
    EXPECT_FALSE(fs::exists(friend_.path / "BepInEx/plugins/Team-Two"));
    EXPECT_TRUE(fs::is_directory(friend_.path / "BepInEx/plugins"));

    auto intact = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(intact.ok()) << intact.error().full();
    EXPECT_EQ(verify_summary_text(*intact), "9 files ok, 0 missing, 0 modified");
    EXPECT_EQ(intact->reference, "modpack version " + v2.manifest.version);
    EXPECT_FALSE(intact->outdated);

    // Corruption is found by verification and mended by a repair.
    write_text(friend_.path / "BepInEx/core/BepInEx.dll", std::string(200000, 'X'));
    fs::remove(friend_.path / "BepInEx/config/one.cfg");
    write_text(friend_.path / "BepInEx/plugins/stray.dll", "stray");
    auto broken = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    // A damaged profile is still a successful verification. The error side is for a check that
    // could not be made; the damage itself is told in the lists.
    ASSERT_TRUE(broken.ok());
    EXPECT_EQ(broken->modified, std::vector<std::string>{"BepInEx/core/BepInEx.dll"});
    EXPECT_EQ(broken->missing, std::vector<std::string>{"BepInEx/config/one.cfg"});
    EXPECT_EQ(broken->extra, std::vector<std::string>{"BepInEx/plugins/stray.dll"});
    // The newest version is already recorded here, so the check must look at the files and not
    // only at the version number; with no plan, update would fail. The stray file has to go too,
    // or the trees would differ.
    update(friend_);
    EXPECT_EQ(tree_difference(synced_tree(friend_.path), published_tree(owner.path)), "");

    // Reinstall plans every file again and leaves the same bytes.
    auto again = fetch_pack_for_update(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(again.ok() && again->has_value());
    EXPECT_EQ((*again)->plan.download.size(), 9u);
    EXPECT_EQ((*again)->plan.unchanged, 0u);
    ASSERT_TRUE(apply_pack_update(friend_, **again, log.callback(), make_cancel_flag()).ok());
    EXPECT_EQ(tree_difference(synced_tree(friend_.path), published_tree(owner.path)), "");

    // Rolling back publishes the first version's content as a new version.
    auto page = fetch_history_page(owner_client(), 1, kHistoryPageSize);
    ASSERT_TRUE(page.ok()) << page.error().full();
    // Only the two publishes made history; the friend's updates and repairs added nothing. The
    // newest entry comes first, so entries[0] is "Second" and entries[1] is "First".
    ASSERT_EQ(page->entries.size(), 2u);
    // Rolling back to the version that is already the latest would change nothing, so it is
    // refused with its own message instead of adding an empty version.
    auto same = rollback_pack(owner_client(), page->entries[0].sha);
    ASSERT_FALSE(same.ok());
    EXPECT_EQ(same.error().full(), kNothingToRollBack);
    auto rolled = rollback_pack(owner_client(), page->entries[1].sha);
    ASSERT_TRUE(rolled.ok()) << rolled.error().full();
    EXPECT_EQ(rolled->message, "Rollback: " + v1.manifest.version);
    // The old content gets a number above the one it replaces, so friends receive it as an
    // ordinary update and need no way to go backwards.
    EXPECT_GT(rolled->version, v2.manifest.version);
    update(friend_);
    // The second publish is undone in all three respects: the changed file has its old bytes, the
    // removed one is back and the added one is gone with its folder.
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Team-One/one.dll"), "one v1");
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Team-Two/two.dll"), "two v1");
    EXPECT_FALSE(fs::exists(friend_.path / "BepInEx/plugins/Team-Three"));
    EXPECT_EQ(friend_.link->installed_version, rolled->version);

    // The page was read before the rollback, so its two entries still stand for the second and the
    // first publish, and the comparison gives what "Second" changed.
    auto details = previous_version_changes(owner_client(), page->entries[0].sha, page->entries[1].sha);
    ASSERT_TRUE(details.ok()) << details.error().full();
    EXPECT_EQ(details->message, "Second");
    EXPECT_TRUE(details->changes.has_value());
}

TEST_P(SyncE2E, CancelledDownloadPausesAndTheNextUpdateResumes) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    std::string big(24 * 1024 * 1024, '\0');
    // The bytes follow from the index alone, so every run has the same content and hash. For i = 1
    // the product shifted right by 13 is 324027, whose low byte is 187. At 24 MiB the file is
    // large enough for a Cancel to land in the middle of it.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
    write_text(owner.path / "BepInEx/plugins/Team-Big/big.bin", big);
    publish(owner, "Big");
    Profile friend_ = profile("0000000b", Role::Subscriber, "friend");

    // The update helper is no use here: it demands a successful apply, while this one has to be
    // stopped through a flag the test holds.
    auto state = check_pack_update(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(state.ok() && state->has_value());
    auto cancel = make_cancel_flag();
    // The progress callback only raises the flag, once more than 4 MiB (4 << 20 = 4194304 bytes)
    // are counted, and apply_pack_update has to notice it. Further events may raise it again
    // without effect.
    auto st = apply_pack_update(friend_, **state,
                                [&](ProgressEvent e) {
                                    // Past all the small files: the big one is under way.
                                    if (auto* c = std::get_if<ProgressCount>(&e); c && c->done > (4u << 20))
                                        cancel->store(true);
                                },
                                cancel);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(is_stopped_by_user(st.error())) << st.error().full();
    // The wording depends on where the Cancel was noticed, so either text will do;
    // is_stopped_by_user must recognise both.
    EXPECT_TRUE(st.error().full().ends_with("Paused") || st.error().full() == "Cancelled") << st.error().full();
    // Nothing outside the staging folder changed; what arrived is kept.
    EXPECT_FALSE(fs::exists(friend_.path / "BepInEx"));
    std::string big_sha = sha_of(big);
    // A staged file is named by its hash, with .part while it is still arriving. The Cancel may be
    // noticed just after the last byte, so the complete file is accepted as well.
    fs::path part = friend_.path / kStagingDirName / (big_sha + ".part");
    fs::path whole = friend_.path / kStagingDirName / big_sha;
    ASSERT_TRUE(fs::exists(part) || fs::exists(whole)) << st.error().full();
    EXPECT_FALSE(friend_.link->installed_version.has_value());

    // The old flag stays raised, so going on needs a new one, which the helper makes. The staging
    // folder is left as it is in between.
    update(friend_);
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Team-Big/big.bin"), big);
    auto t = synced_tree(owner.path);
    t.erase("BepInEx/LogOutput.log");
    EXPECT_EQ(tree_difference(synced_tree(friend_.path), t), "");
}

TEST_P(SyncE2E, HostileManifestsNeverReachOutsideTheProfile) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    PublishOutcome v1 = publish(owner, "First");
    Profile friend_ = profile("0000000b", Role::Subscriber, "friend");
    // A hash the forge really holds, so that in the cases with a bad path nothing but the path can
    // be the reason for the refusal.
    const std::string sha = v1.manifest.files[0].sha256;

    // Served by the forge: the manifest reader refuses it before any plan.
    for (const char* path : {"../escape.dll", "/etc/passwd", "BepInEx/../../escape.dll", "notes.txt"}) {
        // A fresh copy each turn keeps a single bad entry per manifest, so no path can hide behind
        // the refusal of an earlier one. notes.txt does not climb out of the profile but is
        // refused too: the rule is where a pack may place files, not only that it stays inside.
        Manifest evil = v1.manifest;
        evil.files.push_back(FileEntry{path, sha, 12});
        fake->put_file("owner", "pack", "main", "manifest.json", write_manifest(evil), "evil");
        auto state = check_pack_update(friend_, log.callback(), make_cancel_flag());
        ASSERT_FALSE(state.ok()) << path;
    }
    EXPECT_FALSE(fs::exists(home.root() / "escape.dll"));

    // Handed straight to the update: every path and hash is checked first.
    RemoteState state;
    // Built by hand, this state never passes the manifest reader, so apply_pack_update has to do
    // the checking itself.
    state.manifest = v1.manifest;
    for (const auto& f : v1.manifest.files) state.plan.download.push_back(PlannedFile{f.path, f.sha256, f.size, true});
    // An empty error asks only for a failure, whatever its text. The last two cases have a good
    // path and a bad hash: the hash becomes a file name in the staging folder, so it may hold
    // neither path parts nor, at the right length of 64, capital letters.
    struct Case {
        PlannedFile file;
        std::string error;
    } cases[] = {
        {{"../escape.dll", sha, 12, true}, "Invalid path in the manifest: ../escape.dll"},
        {{"/abs/escape.dll", sha, 12, true}, "Invalid path in the manifest: /abs/escape.dll"},
        {{"BepInEx/plugins/x.dll", "../../../../etc/passwd", 12, true}, ""},
        {{"BepInEx/plugins/x.dll", std::string(64, 'A'), 12, true}, ""},
    };
    // The bad entry comes last, behind a whole pack of good ones. That neither the staging folder
    // nor BepInEx exists afterwards shows that the entire plan is checked before the first write.
    for (const auto& c : cases) {
        RemoteState s = state;
        s.plan.download.push_back(c.file);
        auto st = apply_pack_update(friend_, s, log.callback(), make_cancel_flag());
        ASSERT_FALSE(st.ok()) << c.file.path;
        if (!c.error.empty()) {
            EXPECT_EQ(st.error().full(), c.error);
        }
        EXPECT_FALSE(fs::exists(friend_.path / kStagingDirName)) << c.file.path;
        EXPECT_FALSE(fs::exists(friend_.path / "BepInEx")) << c.file.path;
    }
    // A deletion outside the managed area is skipped with a message.
    RemoteState del;
    del.manifest = v1.manifest;
    // A bad deletion is handled more mildly than a bad download: it is skipped and reported, and
    // the update still succeeds.
    del.plan.delete_ = {"../victim.txt"};
    write_text(home.root() / "victim.txt", "keep me");
    // Emptied so that the message looked for can only come from the next call.
    log.clear();
    ASSERT_TRUE(apply_pack_update(friend_, del, log.callback(), make_cancel_flag()).ok());
    EXPECT_TRUE(log.has_message("Skipped (invalid file name, not deleting): ../victim.txt"));
    EXPECT_EQ(read_text(home.root() / "victim.txt"), "keep me");

    // A symbolic link for BepInEx/plugins is never written through.
    fs::create_directories(friend_.path / "BepInEx");
    fs::create_directories(home.root() / "elsewhere");
    fs::create_directory_symlink(home.root() / "elsewhere", friend_.path / "BepInEx/plugins");
    // The plan is the good one without additions, so only the link can stop it. The error names
    // the link itself, not the file that would have gone through it.
    auto st = apply_pack_update(friend_, state, log.callback(), make_cancel_flag());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(),
              "Symbolic link in the profile, not writing here: " + (friend_.path / "BepInEx/plugins").string());
    EXPECT_TRUE(fs::is_empty(home.root() / "elsewhere"));
}

TEST_P(SyncE2E, ScheduledPublishPublishesOnlyChangesAndAnnounces) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    auto first = run_scheduled_publish(store, owner, "Friday", log.callback(), make_cancel_flag());
    ASSERT_TRUE(first.ok()) << first.error().full();
    // Three results are possible: an error, an empty optional for nothing to publish, and an
    // outcome.
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->outcome.committed);
    EXPECT_EQ((*first)->discord_note, std::nullopt);  // no webhook set
    auto commits = fake->commit_messages("owner", "pack", "main");
    ASSERT_FALSE(commits.empty());
    // The commit list ends with the newest, the other way round from the history page. The version
    // in brackets is added to the owner's message.
    EXPECT_EQ(commits.back(), "Friday (" + (*first)->outcome.manifest.version + ")");

    auto unchanged = run_scheduled_publish(store, owner, "Again", log.callback(), make_cancel_flag());
    ASSERT_TRUE(unchanged.ok());
    EXPECT_FALSE(unchanged->has_value());
    // Finding no changes is a success that leaves no commit behind.
    EXPECT_EQ(fake->commit_messages("owner", "pack", "main").size(), commits.size());

    Profile sub = profile("0000000b", Role::Subscriber, "sub");
    auto refused = run_scheduled_publish(store, sub, "", log.callback(), make_cancel_flag());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "Only the modpack owner's profile can be published");
}

// A claimed request whose publish ends before its commit was sent for a
// reason a later run may not meet (a Cancel, a failing server) goes back on
// the schedule, unless the owner scheduled another meanwhile; one refused for
// good (the server forbids the upload) is spent, as it is once the commit was
// sent and after a publish.
TEST_P(SyncE2E, AClaimedPublishThatEndsBeforeItsCommitGoesBackOnTheSchedule) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    ASSERT_TRUE(run_scheduled_publish(store, owner, "First", log.callback(), make_cancel_flag()).ok());
    // The request that makes the commit differs between the forges. The 502 case must hit exactly
    // this one, and not an upload before it.
    const std::string commit_method = gitlab() ? "POST" : "PUT";
    const std::string commit_path = gitlab() ? "/repository/commits" : "/contents/manifest.json";
    const Scheduled claimed{"2026-12-18T18:00:00+01:00", "Friday"};
    const Scheduled newer{"2026-12-25T18:00:00+01:00", "Christmas"};
    // stored and put_back are checked apart because a request on the schedule afterwards may come
    // from the run or from the owner: when the owner scheduled another, newer is stored but
    // put_back is false.
    struct Case {
        const char* what;
        std::function<void(const CancelFlag&)> before;  // set up the forge (and the Cancel)
        bool cancel_at_first_step;
        enum { Nothing, Replaces, Clears } owner_meanwhile;
        std::optional<Scheduled> stored;  // schedule.json's request afterwards
        bool put_back;
    };
    // The 503 must meet the first try and every retry, 1 + kTransferRetries answers, or the last
    // try would succeed. The 403 is not tried again, so one is enough. After the 502 nobody knows
    // whether the commit was made, so the request stays spent rather than risk publishing twice.
    const std::vector<Case> cases = {
        {"cancelled before the commit", {}, true, Case::Nothing, claimed, true},
        {"an upload the server fails on every try",
         [&](const CancelFlag&) { fake->fail_next("PUT", "/packages/", 503, "busy", 1 + static_cast<int>(kTransferRetries)); },
         false, Case::Nothing, claimed, true},
        {"an upload the server forbids", [&](const CancelFlag&) { fake->fail_next("PUT", "/packages/", 403, "no", 1); },
         false, Case::Nothing, std::nullopt, false},
        {"cancelled while the owner scheduled another", {}, true, Case::Replaces, newer, false},
        {"cancelled while the owner cleared it", {}, true, Case::Clears, std::nullopt, false},
        {"the commit sent, its answer a 502", [&](const CancelFlag&) { fake->fail_next(commit_method, commit_path, 502); },
         false, Case::Nothing, std::nullopt, false},
        {"published", {}, false, Case::Nothing, std::nullopt, false},
    };
    // The waits before an upload's retries pass at once.
    set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    // The clock is shared by the whole process; a destructor puts it back even when an ASSERT
    // leaves the test early.
    struct RealClock {
        ~RealClock() { set_clock_seam_for_testing({}); }
    } real_clock_after;
    // Counts across the cases, so one.dll grows by a byte each time, from 4 + 10 = 14 bytes in the
    // first case to 20 in the seventh, and every run has something to publish.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new size each time: the content changed, whatever the clock's resolution.
        write_text(owner.path / "BepInEx/plugins/Team-One/one.dll", "one " + std::string(static_cast<size_t>(10 + n++), 'v'));
        // Claimed as a run claims it, a year after it was due.
        ASSERT_TRUE(set_scheduled_publish(owner.id, claimed).ok());
        auto taken = claim_scheduled_publish(owner.id, to_local(now_unix_seconds() + 400 * 86400, 0));
        ASSERT_TRUE(taken.ok() && *taken == claimed);
        // Claiming takes the request off the schedule. Whatever is found there after the run was
        // put there by the run or by the owner's act in the callback.
        ASSERT_EQ(scheduled_publish_for(owner.id), std::nullopt);
        CancelFlag cancel = make_cancel_flag();
        if (c.before) c.before(cancel);
        // exchange lets the block run for the first step only, even if progress arrives from
        // several threads.
        std::atomic<bool> first{true};
        ProgressCallback progress = [&](ProgressEvent e) {
            if (std::holds_alternative<ProgressStep>(e) && first.exchange(false)) {
                // The owner's act comes before the Cancel, so the schedule has already changed
                // when the stopped run decides whether to put its request back.
                if (c.owner_meanwhile == Case::Replaces) EXPECT_TRUE(set_scheduled_publish(owner.id, newer).ok());
                if (c.owner_meanwhile == Case::Clears) EXPECT_TRUE(set_scheduled_publish(owner.id, std::nullopt).ok());
                if (c.cancel_at_first_step) cancel->store(true);
            }
            log.callback()(std::move(e));
        };
        ClaimedPublishRun run = run_claimed_scheduled_publish(store, owner, owner.id, claimed, progress, cancel);
        // Only the last case succeeds. The name is made a std::string because comparing two const
        // char* would compare addresses.
        EXPECT_EQ(run.outcome.ok(), std::string(c.what) == "published")
            << (run.outcome.ok() ? "" : run.outcome.error().full());
        EXPECT_EQ(run.put_back, c.put_back);
        EXPECT_FALSE(run.put_back_error);
        EXPECT_EQ(scheduled_publish_for(owner.id), c.stored);
    }
}

TEST_P(SyncE2E, AModFromAZipReachesFriendsAsALocalMod) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    Profile friend_ = profile("0000000b", Role::Subscriber, "friend");
    fs::path zip = home.root() / "PrivateFix.zip";
    // The manifest starts with the UTF-8 byte order mark, which the reader has to pass over.
    // Author and name together give the key Jane-PrivateFix, which also names the mod's folder
    // under BepInEx/plugins.
    write_zip(zip, {zfile("manifest.json", "\xEF\xBB\xBF{\"name\": \"PrivateFix\", \"version_number\": \"1.0.0\", "
                                           "\"author\": \"Jane\", \"dependencies\": []}"),
                    zfile("plugins/PrivateFix.dll", "fix v1")});
    // No dependency: Thunderstore is never asked.
    TsClient ts = new_http_agent("http://127.0.0.1:9", std::nullopt);
    ResolveContext ctx;
    ctx.client = &ts;
    auto plan = plan_local_mod_install(owner, zip, ctx);
    ASSERT_TRUE(plan.ok()) << plan.error().full();
    BatchInstallResult installed = install_local_mod(ts, owner, *plan, {}, {});
    // error is an optional here, not a Result: a value in it means the installation failed.
    ASSERT_FALSE(installed.error) << installed.error->full();

    PublishOutcome v1 = publish(owner, "With a private fix");
    ASSERT_TRUE(v1.committed);
    bool listed = false;
    for (const ModRef& m : v1.manifest.mods) listed |= m.full_name() == "Jane-PrivateFix-1.0.0";
    EXPECT_TRUE(listed);

    update(friend_);
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Jane-PrivateFix/PrivateFix.dll"), "fix v1");
    auto mods = scan_installed_mods(friend_.path);
    ASSERT_TRUE(mods.ok()) << mods.error().full();
    // Starts as false, so a mod missing from the friend's scan fails the test just like one not
    // marked as local.
    bool local = false;
    for (const InstalledMod& m : *mods)
        if (m.mod.key() == "Jane-PrivateFix") local = m.local;
    EXPECT_TRUE(local);
}

}  // namespace
}  // namespace vorda
