// Publishing against the fake forges: reviews, refusals, content addressing
// and the manifest commit.
#include "push/push.hpp"

#include <gtest/gtest.h>

#include "push/access.hpp"
#include "lib/clock.hpp"
#include "lib/localtime.hpp"
#include "push/transfer.hpp"
#include "pull/pull.hpp"

#include <algorithm>
#include <numeric>
#include <thread>
#include "support/sync_forge_fixture.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using namespace vorda::testing;

// Runs the review, publish and repair calls as the owner against each forge kind. The tests share
// one log for progress, and most compare three things: the returned outcome, the upload requests
// counted by the fake, and the commits or files it ends up holding.
class PushTest : public SyncForgeTest {
protected:
    // With a review, the upload base comes from it, so a version that someone else published since
    // then is noticed. Without one the base is unchecked and no such comparison is asked for.
    Result<PublishOutcome> publish(const Profile& p, const std::string& message, const PushReview* review = nullptr) {
        UploadBase base = review ? upload_base_from_review(*review) : UploadBase::unchecked();
        return publish_pack(owner_client(), p, "Crew Pack", message, base, review, log.callback(), make_cancel_flag());
    }
    Result<PushReview> review(const Profile& p) { return review_push(owner_client(), p, log.callback(), make_cancel_flag()); }
    // Counts upload requests, not stored files, so an upload that is sent twice shows up as two.
    size_t uploads() { return fake->count_requests("PUT", "/brevik-files/"); }
    // Writes the two files of a mod. The version goes into the content of both, so another version
    // changes both hashes.
    void write_mod(const fs::path& root, const std::string& folder, const std::string& name, const std::string& version) {
        write_text(root / "BepInEx/plugins" / folder / "manifest.json",
                   "{\"name\": \"" + name + "\", \"version_number\": \"" + version + "\", \"dependencies\": []}");
        write_text(root / "BepInEx/plugins" / folder / (name + ".dll"), name + version);
    }
};

INSTANTIATE_TEST_SUITE_P(Kinds, PushTest, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab), kind_name);

TEST_P(PushTest, UnchangedProfileUploadsNothingAndCommitsNothing) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    auto first = review(owner);
    ASSERT_TRUE(first.ok()) << first.error().full();
    // Before the first publish the server has no version, so every scanned file counts as added.
    EXPECT_EQ(first->server, std::nullopt);
    EXPECT_TRUE(pack_has_changes(*first, owner, "Crew Pack"));
    EXPECT_EQ(first->file_changes.added.size(), first->files.size());
    ASSERT_TRUE(publish(owner, "First", &*first).ok());

    size_t before = uploads();
    auto second = review(owner);
    ASSERT_TRUE(second.ok());
    EXPECT_TRUE(second->file_changes.empty());
    EXPECT_FALSE(pack_has_changes(*second, owner, "Crew Pack"));
    // Drops the steps of the first publish and the reviews, so that the upload step found below
    // belongs to this publish.
    log.clear();
    // A new message alone is no change either.
    auto out = publish(owner, "Only the message", &*second);
    ASSERT_TRUE(out.ok()) << out.error().full();
    // Nothing to publish is a success with committed unset, not an error. The upload step is still
    // reported, with zero files.
    EXPECT_FALSE(out->committed);
    EXPECT_EQ(out->uploaded_files, 0u);
    EXPECT_EQ(uploads(), before);
    auto steps = log.steps();
    EXPECT_NE(std::find(steps.begin(), steps.end(), "Uploading: 0 files, 0 B"), steps.end());
    EXPECT_TRUE(log.has_message("No changes since the last upload."));
    EXPECT_EQ(fake->commit_messages("owner", "pack", "main").size(), 1u);
}

// A copy stored under a file's hash is judged by its listed size and
// checksum: a short one (a broken upload) or a lost one is sent again by the
// next push even when nothing changed, and a friend's update then succeeds.
TEST_P(PushTest, DamagedAndLostCopiesOnTheServerAreUploadedAgain) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    std::string big;
    // Builds 1 MiB of text whose blocks differ. The product is unsigned and wraps at 32 bits, and
    // an odd factor gives each i its own value. Each turn adds 8 hex digits, so 131072 turns reach
    // 1048576 characters exactly.
    for (int i = 0; big.size() < 1048576; ++i) big += fmt::format("{:08x}", i * 2654435761u);
    big.resize(1048576);
    write_text(owner.path / "BepInEx/plugins/Team-Big/big.bin", big);
    ASSERT_TRUE(publish(owner, "First").ok());
    // bundle has to equal what seed_owner_files writes to one.bundle, because the copy on the
    // server is looked up by the hash of this text.
    const std::string big_sha = sha_of(big), bundle = std::string(300000, '1'), bundle_sha = sha_of(bundle);
    // A file is stored under its full hash, with the first two characters of that hash as the
    // package version. The placeholder makes an absent copy fail a comparison instead of the
    // lookup.
    auto stored = [&](const std::string& sha) {
        return fake->package_file(scope(), "brevik-files", sha.substr(0, 2), sha).value_or("<none>");
    };
    ASSERT_EQ(stored(big_sha), big);

    Profile friend_ = profile("0000000b", Role::Subscriber, "friend");
    // The friend's side: look for a published version, then apply it. A server with nothing
    // published is turned into an error so that a test cannot take it for an update.
    auto pull = [&]() -> Status {
        VORDA_TRY_ASSIGN(auto state, check_pack_update(friend_, log.callback(), make_cancel_flag()));
        if (!state) return Error("nothing published");
        return apply_pack_update(friend_, *state, log.callback(), make_cancel_flag());
    };
    // Refuses to go on when the review finds a change, so each repair below is proven to work for
    // a pack that has nothing new to publish.
    auto repair = [&]() -> Result<UploadTally> {
        VORDA_TRY_ASSIGN(PushReview r, review(owner));
        if (pack_has_changes(r, owner, "Crew Pack")) return Error("unexpected change");
        return repair_pack_files(owner_client(), owner, r, log.callback(), make_cancel_flag());
    };

    // The second round runs on GitLab only, where an upload under a name already held can be
    // refused. The damaged copy must then give way before the whole one can be stored.
    for (bool refuse_duplicates : {false, true}) {
        SCOPED_TRACE(refuse_duplicates ? "duplicates refused" : "duplicates allowed");
        if (refuse_duplicates && !gitlab()) continue;
        fake->set_reject_duplicates(refuse_duplicates);
        // Keeps the full hash as the name but only the first 1000 of 1048576 bytes, so the listed
        // size gives the damage away.
        fake->put_package_file(scope(), "brevik-files", big_sha.substr(0, 2), big_sha, big.substr(0, 1000));
        // Empties the friend's profile so that the update has to download again. In the second
        // round the files healed by the first would otherwise still be there.
        fs::remove_all(friend_.path / "BepInEx");
        Status broken = pull();
        ASSERT_FALSE(broken.ok());
        EXPECT_EQ(broken.error().full(), "Corrupt download (hash mismatch): " + big_sha);

        auto fixed = repair();
        ASSERT_TRUE(fixed.ok()) << fixed.error().full();
        // A replaced copy counts in both tallies: as a file sent and as a repair.
        EXPECT_EQ(fixed->files, 1u);
        EXPECT_EQ(fixed->repaired, 1u);
        EXPECT_EQ(fixed->bytes, big.size());
        EXPECT_TRUE(log.has_message("The copy on the server is damaged, uploading it again: BepInEx/plugins/Team-Big/big.bin"));
        EXPECT_EQ(stored(big_sha), big);
        Status healed = pull();
        ASSERT_TRUE(healed.ok()) << healed.error().full();
        auto published = synced_tree(owner.path);
        // The log lies in the owner's folder but is not part of the pack, so it is taken out
        // before the two trees are compared.
        published.erase("BepInEx/LogOutput.log");
        EXPECT_EQ(tree_difference(synced_tree(friend_.path), published), "");
    }

    // A copy that is gone is uploaded again; a whole one is left alone.
    fake->remove_package_file(scope(), "brevik-files", bundle_sha.substr(0, 2), bundle_sha);
    size_t before = uploads();
    auto restored = repair();
    ASSERT_TRUE(restored.ok()) << restored.error().full();
    EXPECT_EQ(restored->files, 1u);
    // The copy was gone, not damaged, so it counts as a file sent but not as a repair.
    EXPECT_EQ(restored->repaired, 0u);
    EXPECT_EQ(uploads(), before + 1);
    EXPECT_EQ(stored(bundle_sha), bundle);
    // A further pass finds each copy whole and sends nothing, which shows that the repair does not
    // repeat itself.
    auto nothing = repair();
    ASSERT_TRUE(nothing.ok()) << nothing.error().full();
    EXPECT_EQ(nothing->files, 0u);
    EXPECT_EQ(uploads(), before + 1);

    // A publish with a change repairs what it finds damaged on the way.
    fake->put_package_file(scope(), "brevik-files", bundle_sha.substr(0, 2), bundle_sha, "short");
    // On GitLab duplicates are still refused here, as the loop above left that setting on, so this
    // publish repairs under the stricter rule.
    write_text(owner.path / "BepInEx/config/one.cfg", "speed = 2\n");
    auto published = publish(owner, "Second");
    ASSERT_TRUE(published.ok()) << published.error().full();
    EXPECT_TRUE(published->committed);
    // Two uploads: the changed one.cfg and the bundle that was damaged. Only the bundle counts as
    // repaired.
    EXPECT_EQ(published->uploaded_files, 2u);
    EXPECT_EQ(published->repaired_files, 1u);
    EXPECT_EQ(stored(bundle_sha), bundle);
}

// A forge that stores an upload and takes long to answer it (checking a large
// package): the publish waits for the answer under the upload's own limit,
// not the idle limit or the speed floor; past that limit the upload's retry
// finds the copy that did arrive and keeps it.
TEST_P(PushTest, AnUploadAnsweredLateIsAwaitedAndALostAnswerIsMendedByTheRetry) {
    // Shortens the waits for one scope. The destructor restores the defaults even when an ASSERT
    // leaves the test early, so later tests do not run under these limits. Only the wait for an
    // upload's answer differs between the two uses.
    struct Limits {
        explicit Limits(uint32_t upload_answer_s) {
            set_forge_time_limits_for_testing(ForgeTimeLimits{10, 30, 2, upload_answer_s});
            set_speed_floor_for_testing(SpeedFloor{1024, 2});
        }
        ~Limits() {
            set_forge_time_limits_for_testing(std::nullopt);
            set_speed_floor_for_testing(std::nullopt);
        }
    };
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    {
        Limits limits(20);
        // The answer takes 4 s, longer than the short limits but well within the 20 s allowed for
        // an upload's answer, so the publish should simply wait.
        fake->answer_late_next("PUT", "/brevik-files/", 4000);
        auto first = publish(owner, "First");
        ASSERT_TRUE(first.ok()) << first.error().full();
        EXPECT_TRUE(first->committed);
    }

    const std::string added = "BepInEx/plugins/Team-Three/three.dll";
    // One new file means that the second publish has exactly one upload to send.
    write_text(owner.path / added, "three v1");
    const std::string sha = sha_of("three v1");
    {
        // The answer is lost; the retry finds the copy it was for and sends nothing again.
        Limits limits(1);
        // The answer takes 3 s and the limit is 1 s, so the client gives up although the fake has
        // stored the file.
        fake->answer_late_next("PUT", "/brevik-files/", 3000);
        size_t before = uploads();
        auto late = publish(owner, "Second");
        ASSERT_TRUE(late.ok()) << late.error().full();
        EXPECT_TRUE(late->committed);
        // One request in all: a second would mean that the retry sent the file again instead of
        // looking for the copy first.
        EXPECT_EQ(uploads(), before + 1);
    }
    EXPECT_EQ(fake->package_file(scope(), "brevik-files", sha.substr(0, 2), sha), "three v1");
    EXPECT_EQ(fake->commit_messages("owner", "pack", "main").size(), 2u);
}

// A forge that commits the new manifest and answers long after the no-data
// limit: the publish waits for the answer and is done, and a friend's update
// whose manifest read is answered as late still gets the version. A commit
// whose answer never comes is settled by what the server holds.
TEST_P(PushTest, ACommitAndAManifestReadAnsweredLateAreAwaited) {
    // Works like the Limits of the upload test, but what varies here is the wait for the commit's
    // answer. The destructor again restores the defaults on each way out.
    struct Limits {
        explicit Limits(uint32_t commit_wait_s) {
            set_forge_time_limits_for_testing(ForgeTimeLimits{20, 1, 1, commit_wait_s});
            set_speed_floor_for_testing(SpeedFloor{1024, 1});
        }
        ~Limits() {
            set_forge_time_limits_for_testing(std::nullopt);
            set_speed_floor_for_testing(std::nullopt);
        }
    };
    // GitLab takes the manifest as a commit request, Forgejo as a write to the file's own path.
    const std::string write_path = gitlab() ? "/repository/commits" : "/contents/manifest.json";
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    Profile friend_ = profile("0000000b", Role::Subscriber, "friend");
    {
        Limits limits(20);
        // POST fits both kinds here: on Forgejo the first publish creates manifest.json, while the
        // second one below replaces it with PUT.
        fake->answer_late_next("POST", write_path, 3000);
        auto first = publish(owner, "First");
        ASSERT_TRUE(first.ok()) << first.error().full();
        EXPECT_TRUE(first->committed);

        // Delays the friend's read of the manifest by 3 s, past the 1 s limit on silence, so this
        // read needs the longer wait as well.
        fake->answer_late_next("GET", "/raw", 3000);
        auto state = check_pack_update(friend_, log.callback(), make_cancel_flag());
        ASSERT_TRUE(state.ok()) << state.error().full();
        ASSERT_TRUE(state->has_value());
        // The friend must get the very version that the late commit made.
        EXPECT_EQ((*state)->manifest.version, first->manifest.version);
    }
    write_text(owner.path / "BepInEx/plugins/Team-Three/three.dll", "three v1");
    {
        // Now the wait ends after 1 s and the answer would come after 3 s, so the publish has to
        // read the manifest back to learn that its commit was made.
        Limits limits(1);
        fake->answer_late_next(gitlab() ? "POST" : "PUT", write_path, 3000);
        auto second = publish(owner, "Second");
        ASSERT_TRUE(second.ok()) << second.error().full();
        EXPECT_TRUE(second->committed);
        EXPECT_TRUE(log.has_message("Published: " + second->manifest.version + " (" +
                                    std::to_string(second->manifest.files.size()) + " files)"));
    }
    // Two publishes, two commits: the lost answer must not lead to a second commit of the same
    // version.
    EXPECT_EQ(fake->commit_messages("owner", "pack", "main").size(), 2u);
}

// The desktop's Cancel ends a publish that waits for the forge's answer at
// once, not when the answer comes.
TEST_P(PushTest, ACancelEndsAReviewWaitingForTheServer) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    // The empty path matches whichever GET the review sends first, and the 30 s delay is far
    // longer than the test is ready to wait.
    fake->answer_late_next("GET", "", 30000);
    CancelFlag cancel = make_cancel_flag();
    // The thread holds its own copy of the flag handle, which refers to the same flag that the
    // review watches.
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = review_push(owner_client(), owner, log.callback(), cancel);
    auto took = std::chrono::steady_clock::now() - t0;
    // Joined before the first ASSERT, because a failed one returns from the test and destroying a
    // thread that is still joinable ends the whole program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().full();
    // The Cancel comes after 0.3 s. Ten seconds leaves room for a slow machine and still tells a
    // prompt end from waiting out the 30 s.
    EXPECT_LT(took, std::chrono::seconds(10));
}

// The owner presses Cancel while a publish scans, lists, uploads, prepares its
// commit, waits for the answer to it or, when that answer never comes, reads
// the server back. Until the commit is sent nothing is published and the publish is
// "Cancelled"; once it is sent the server makes the version whatever the
// client does, so the publish waits for the answer (or the read-back) and is done.
TEST_P(PushTest, ACancelEndsAPublishOnlyBeforeItsCommitIsSent) {
    // The manifest already exists after the first publish, so on Forgejo each commit below is a
    // PUT that replaces it.
    const std::string write_method = gitlab() ? "POST" : "PUT";
    const std::string write_path = gitlab() ? "/repository/commits" : "/contents/manifest.json";
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    auto first = publish(owner, "First");
    ASSERT_TRUE(first.ok()) << first.error().full();

    // The stages in the order a publish passes them. The first four lie before the commit is sent,
    // the last two after it.
    enum class At { Scan, Listing, Uploads, CommitPrepared, CommitSent, ReadBack };
    struct Case {
        const char* what;
        At at;
    };
    const Case cases[] = {
        {"the scan", At::Scan},
        {"the listing", At::Listing},
        {"the uploads", At::Uploads},
        {"the commit's preparation (who the owner is, the manifest it replaces)", At::CommitPrepared},
        {"the commit's wait", At::CommitSent},
        {"the read-back of a commit never answered", At::ReadBack},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Gives each case new content, from "two v2" in the first to "two v7" in the last. A
        // cancelled case leaves its change unpublished, and the next one still has a difference to
        // publish.
        write_text(owner.path / "BepInEx/plugins/Team-Two/two.dll", "two v" + std::to_string(++n + 1));
        auto r = review(owner);
        ASSERT_TRUE(r.ok()) << r.error().full();
        // Counted anew for each case, since the cases that get past the sending add a commit of
        // their own.
        const size_t commits = fake->commit_messages("owner", "pack", "main").size();

        CancelFlag cancel = make_cancel_flag();
        // The start of the progress text at which the Cancel is pressed. These must match the
        // texts that publish_pack reports. The two sent cases press it from the fake's hook
        // instead.
        const std::string trigger = c.at == At::Scan      ? "Checking local files"
                                    : c.at == At::Listing ? "Checking files on the server"
                                    : c.at == At::Uploads ? "Uploading: "
                                    : c.at == At::CommitPrepared ? "Publishing modpack version"
                                                                 : "";
        ProgressCallback seen = log.callback();
        // Presses the Cancel from inside the publish, at the moment it reports the step, so the
        // stage does not depend on timing. The event is then passed on, which keeps the log
        // complete.
        ProgressCallback progress = [&, seen](ProgressEvent e) {
            if (auto* step = std::get_if<ProgressStep>(&e); step && !trigger.empty() && step->text.starts_with(trigger))
                cancel->store(true);
            seen(std::move(e));
        };
        const bool sent = c.at == At::CommitSent || c.at == At::ReadBack;
        if (sent) {
            // The server has the whole body and makes the commit; its answer
            // comes long after the Cancel, or (for the read-back) after the
            // wait for it has ended.
            fake->before_next(write_method, write_path, [cancel] { cancel->store(true); });
            // 3000 ms outlasts the 1 s limit set below for the read-back. 1500 ms is late enough
            // for the Cancel to come first, yet the answer is still awaited under the default
            // limits.
            fake->answer_late_next(write_method, write_path, c.at == At::ReadBack ? 3000 : 1500);
        }
        if (c.at == At::ReadBack) {
            set_forge_time_limits_for_testing(ForgeTimeLimits{20, 1, 1, 1});
            set_speed_floor_for_testing(SpeedFloor{1024, 1});
        }
        UploadBase base = upload_base_from_review(*r);
        auto out = publish_pack(owner_client(), owner, "Crew Pack", "Next", base, &*r, progress, cancel);
        // Restored right after the call and before any ASSERT, so that neither the checks below
        // nor later tests run under the short limits.
        set_forge_time_limits_for_testing(std::nullopt);
        set_speed_floor_for_testing(std::nullopt);
        // Guards the test itself: if a hook no longer matched, the sent cases would pass without
        // any Cancel having taken place.
        ASSERT_TRUE(is_cancelled(cancel)) << "the Cancel was never pressed";

        // Asks the server what it holds, so the outcome is judged by the published manifest and
        // not by what the publish returned.
        auto head = fetch_current_manifest(owner_client());
        ASSERT_TRUE(head.ok() && *head) << (head.ok() ? "no manifest" : head.error().full());
        if (!sent) {
            ASSERT_FALSE(out.ok());
            EXPECT_TRUE(out.error().is_cancelled()) << out.error().full();
            EXPECT_EQ(fake->commit_messages("owner", "pack", "main").size(), commits);
            // Comparing with the first version works because the cases that publish stand last in
            // the table. A sent case placed before these would move the head on.
            EXPECT_EQ((*head)->manifest.version, first->manifest.version);
        } else {
            ASSERT_TRUE(out.ok()) << out.error().full();
            EXPECT_TRUE(out->committed);
            EXPECT_EQ(fake->commit_messages("owner", "pack", "main").size(), commits + 1);
            EXPECT_EQ((*head)->manifest.version, out->manifest.version);
            EXPECT_TRUE(log.has_message("Published: " + out->manifest.version + " (" +
                                        std::to_string(out->manifest.files.size()) + " files)"));
            // The Cancel is answered at once with why the publish goes on.
            const auto steps = log.steps();
            EXPECT_NE(std::find(steps.begin(), steps.end(), "Already sent, no longer cancellable: waiting for the server to confirm…"), steps.end());
        }
    }
}

// A server that keeps the damaged copy whatever it is told is not taken for repaired.
TEST_P(PushTest, ADamagedCopyTheServerKeepsFailsThePush) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    ASSERT_TRUE(publish(owner, "First").ok());
    // The hash of the seeded one.bundle, whose copy is then replaced by a short one.
    const std::string bundle_sha = sha_of(std::string(300000, '1'));
    fake->put_package_file(scope(), "brevik-files", bundle_sha.substr(0, 2), bundle_sha, "short");
    // The delete is answered as done but changes nothing; the upload then
    // meets the name it already holds (409, or GitLab's refused duplicate).
    if (gitlab()) fake->set_reject_duplicates(true);
    fake->fail_next("DELETE", gitlab() ? "/package_files/" : "/brevik-files/", 204);
    auto r = review(owner);
    // The review itself succeeds. The damage is dealt with by the repair, which has to check the
    // result and not just the answers to its requests.
    ASSERT_TRUE(r.ok()) << r.error().full();
    auto out = repair_pack_files(owner_client(), owner, *r, log.callback(), make_cancel_flag());
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().full(), "The server still holds a damaged copy: BepInEx/plugins/Team-One/assets/one.bundle");
}

TEST_P(PushTest, RefusalsComeBeforeAnyRequest) {
    Profile sub = profile("0000000b", Role::Subscriber, "sub");
    seed_owner_files(sub.path);
    // Starts the count at zero. Both refusals below must leave the list empty.
    fake->clear_requests();
    UploadBase base = UploadBase::unchecked();
    // The name is empty too, yet the error is about the role, so the right to publish is checked
    // before the name.
    auto refused = publish_pack(owner_client(), sub, "", "", base, nullptr, log.callback(), make_cancel_flag());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "You cannot publish this profile: link it to your own modpack on the Publish page first.");
    Profile owner = profile("0000000a", Role::Owner, "owner");
    // A name made of spaces counts as no name.
    auto unnamed = publish_pack(owner_client(), owner, "  ", "", base, nullptr, log.callback(), make_cancel_flag());
    ASSERT_FALSE(unnamed.ok());
    EXPECT_EQ(unnamed.error().full(), "Enter a modpack name");
    EXPECT_TRUE(fake->requests().empty());

    // A profile with a plugin but no core folder is refused by the review, as it may be the wrong
    // folder.
    write_text(owner.path / "BepInEx/plugins/a.dll", "a");
    auto no_core = review(owner);
    ASSERT_FALSE(no_core.ok());
    EXPECT_EQ(no_core.error().full(), "No BepInEx/core folder in the selected location – is this the right profile?");
}

TEST_P(PushTest, ChangesAfterTheReviewRefuseThePublish) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    write_mod(owner.path, "Team-Mod", "Mod", "1.0.0");
    auto r = review(owner);
    ASSERT_TRUE(r.ok());
    // Makes sure that the review saw the mod as enabled. Otherwise the renaming below would not be
    // a change against it.
    ASSERT_TRUE(std::any_of(r->mods.begin(), r->mods.end(), [](const ModRef& m) { return m.name == "Mod" && m.enabled; }));
    // Disabling the mod renames its files to ".old", which the scan leaves out.
    for (const char* f : {"manifest.json", "Mod.dll"})
        fs::rename(owner.path / "BepInEx/plugins/Team-Mod" / f, owner.path / "BepInEx/plugins/Team-Mod" / (std::string(f) + ".old"));
    // uploads() counts the recorded requests, so clearing them lets the zero below speak for this
    // publish alone.
    fake->clear_requests();
    auto out = publish(owner, "x", &*r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().full(), kProfileChangedSincePreview);
    EXPECT_EQ(uploads(), 0u);
}

TEST_P(PushTest, IdenticalContentIsUploadedOnce) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    write_text(owner.path / "BepInEx/core/BepInEx.dll", "core");
    // Twenty files with one text share one hash. With the core file that makes 21 manifest entries
    // but only 2 uploads.
    for (int i = 0; i < 20; ++i) write_text(owner.path / fmt::format("BepInEx/config/c{}.cfg", i), "same text");
    auto out = publish(owner, "");
    ASSERT_TRUE(out.ok()) << out.error().full();
    EXPECT_EQ(out->manifest.files.size(), 21u);
    EXPECT_EQ(out->uploaded_files, 2u);
    EXPECT_EQ(uploads(), 2u);
    // An empty message is replaced by a default one that names the version.
    EXPECT_EQ(fake->commit_messages("owner", "pack", "main").back(), "Modpack update " + out->manifest.version);
}

TEST_P(PushTest, ConcurrentPublishIsRefusedAndItsUploadsAreReused) {
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    auto r = review(owner);
    ASSERT_TRUE(r.ok());
    // Someone else publishes between the review and the publish.
    Manifest other;
    other.pack = "Other";
    other.version = "2026.01.01-000000";
    other.created = "2026-01-01T00:00:00Z";
    // Moves the branch on behind the review, so the base taken from it no longer matches the
    // server.
    fake->put_file("owner", "pack", "main", "manifest.json", write_manifest(other), "someone else");
    auto out = publish(owner, "mine", &*r);
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().full().find(kConcurrentUpload) != std::string::npos, true) << out.error().full();
    size_t uploaded = uploads();
    // The refusal comes after the files were sent. They stay on the server under their hashes,
    // which is what the second attempt relies on.
    EXPECT_GT(uploaded, 0u);

    // A fresh review takes the other manifest as its base, so the same publish is now allowed.
    auto again = review(owner);
    ASSERT_TRUE(again.ok());
    auto second = publish(owner, "mine", &*again);
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_TRUE(second->committed);
    // The files sent by the refused attempt are found by their hashes, so only the manifest is
    // left to write.
    EXPECT_EQ(second->uploaded_files, 0u);
    EXPECT_EQ(uploads(), uploaded);
    // Versions are compared as text. That follows time because their fields have a fixed width and
    // run from year to second.
    EXPECT_GT(second->manifest.version, other.version);
}

TEST_P(PushTest, PublishesInOneSecondGetIncreasingVersions) {
    // The clock stands still at one second, so two publishes would get the same version if it came
    // from the time alone.
    auto fixed = std::chrono::system_clock::from_time_t(1790000000);
    set_clock_seam_for_testing({.wall_now = [fixed] { return fixed; }});
    Profile owner = profile("0000000a", Role::Owner, "owner");
    seed_owner_files(owner.path);
    auto a = publish(owner, "a");
    // Without a changed file the second publish would commit nothing and make no version.
    write_text(owner.path / "BepInEx/config/one.cfg", "speed = 2\n");
    auto b = publish(owner, "b");
    // Put back before the ASSERT, so that a failure does not leave later tests with a frozen
    // clock.
    set_clock_seam_for_testing({});
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->manifest.version, format_local(to_local(1790000000, 0), "%Y.%m.%d-%H%M%S"));
    // The second version is one second past the first, 1790000001 after 1790000000. Formatting the
    // expected text in local time keeps the test valid in each time zone.
    EXPECT_EQ(b->manifest.version, format_local(to_local(1790000001, 0), "%Y.%m.%d-%H%M%S"));
}

}  // namespace
}  // namespace vorda

namespace vorda {
namespace {

using namespace vorda::testing;

// Drives the listing and download pools directly, without a review or a publish, on files placed
// straight into the fake's package store.
class TransferPoolTest : public SyncForgeTest {};
INSTANTIATE_TEST_SUITE_P(Kinds, TransferPoolTest, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab),
                         kind_name);

TEST_P(TransferPoolTest, ListingCountsEachShardOnceAndDownloadsLandUnderTheirHash) {
    std::vector<std::string> shards;
    std::vector<std::pair<std::string, uint64_t>> items;
    // Stores twelve small files as a publish would: the first two characters of the hash pick the
    // shard and the full hash is the name.
    for (int i = 0; i < 12; ++i) {
        std::string data = "file " + std::to_string(i);
        std::string sha = sha_of(data);
        fake->put_package_file(scope(), "brevik-files", sha.substr(0, 2), sha, data);
        shards.push_back(sha.substr(0, 2));
        items.emplace_back(sha, data.size());
    }
    // unique() drops only equal neighbours, so the shards are sorted first. A shard shared by two
    // files would otherwise be listed twice.
    std::sort(shards.begin(), shards.end());
    shards.erase(std::unique(shards.begin(), shards.end()), shards.end());
    // Both contexts below keep a pointer to this client, so it is declared before them and
    // outlives them.
    ForgeClient c = owner_client();
    ListingContext listing;
    listing.client = &c;
    listing.progress = log.callback();
    // This is the total that each progress count must report.
    listing.shard_count = shards.size();
    ASSERT_TRUE(run_package_listing_pool(shards, 8, make_cancel_flag(), listing).ok());
    // Counts files, not shards: twelve names must be found even when some of them share a shard.
    EXPECT_EQ(listing.names.size(), 12u);
    std::vector<uint64_t> done;
    for (auto& cnt : log.counts()) {
        EXPECT_EQ(cnt.total, shards.size());
        done.push_back(cnt.done);
    }
    // Parallel listings may report in any order, so the counts are sorted before the comparison
    // with 1, 2, 3 up to the number of shards. A gap or a repeat would mean a shard skipped or
    // counted twice.
    std::sort(done.begin(), done.end());
    std::vector<uint64_t> expected(shards.size());
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(done, expected);

    TempDir staging;
    DownloadContext dl;
    dl.staging_dir = staging.path();
    dl.client = &c;
    // The pool and its context get the same flag, so one Cancel reaches both.
    dl.cancel = make_cancel_flag();
    ASSERT_TRUE(run_download_pool(items, 8, dl.cancel, dl).ok());
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(staging.path())) {
        // Each name in the folder must be a plain hash, so a leftover partial file under another
        // name would fail here.
        EXPECT_TRUE(is_sha256_hex(e.path().filename().string())) << e.path();
        ++n;
    }
    EXPECT_EQ(n, 12u);
}

}  // namespace
}  // namespace vorda
