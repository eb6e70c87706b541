// Updating a profile against the fake forges: the plan, the staging folder,
// the path checks, deletions with their empty folders, refusals.
#include "profiles/profile_fs.hpp"
#include "pull/pull.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include <sys/stat.h>

#include "cfgfiles/cfgfiles.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "config/config_edit.hpp"
#include "push/history.hpp"
#include "push/push.hpp"
#include "support/config_helpers.hpp"
#include "support/deep_tree.hpp"
#include "support/sync_forge_fixture.hpp"
#include "pull/verify.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using namespace vorda::testing;

class PullTest : public SyncForgeTest {
protected:
    void SetUp() override {
        SyncForgeTest::SetUp();
        owner = profile("0000000a", Role::Owner, "owner");
        friend_ = profile("0000000b", Role::Subscriber, "friend");
        write_text(owner.path / "BepInEx/core/BepInEx.dll", "core");
    }
    Manifest publish() {
        UploadBase base = UploadBase::unchecked();
        auto out = publish_pack(owner_client(), owner, "Crew Pack", "", base, nullptr, no_progress(), make_cancel_flag());
        EXPECT_TRUE(out.ok()) << out.error().full();
        return out->manifest;
    }
    RemoteState check(const Profile& p) {
        auto s = check_pack_update(p, log.callback(), make_cancel_flag());
        EXPECT_TRUE(s.ok()) << s.error().full();
        EXPECT_TRUE(s->has_value());
        return **s;
    }
    Status apply(const Profile& p, const RemoteState& s) { return apply_pack_update(p, s, log.callback(), make_cancel_flag()); }
    Profile owner, friend_;
};

INSTANTIATE_TEST_SUITE_P(Kinds, PullTest, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab), kind_name);

TEST_P(PullTest, EmptyModpackIsNothingPublished) {
    auto s = check_pack_update(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(s.ok()) << s.error().full();
    EXPECT_FALSE(s->has_value());
}

TEST_P(PullTest, DeletionsOnlyStillRunEveryStepAndKeepTheLoaderFolders) {
    Manifest m = publish();
    ASSERT_TRUE(apply(friend_, check(friend_)).ok());
    write_text(friend_.path / "BepInEx/plugins/Gone-Mod/sub/deep.dll", "x");
    write_text(friend_.path / "BepInEx/LogOutput.log", "log");
    write_text(friend_.path / "BepInEx/plugins/Other/x.dll.old", "disabled");
    write_text(friend_.path / "outside.txt", "mine");
    RemoteState s = check(friend_);
    EXPECT_TRUE(s.plan.download.empty());
    EXPECT_EQ(s.plan.delete_, std::vector<std::string>{"BepInEx/plugins/Gone-Mod/sub/deep.dll"});
    log.clear();
    ASSERT_TRUE(apply(friend_, s).ok());
    EXPECT_EQ(log.steps(), (std::vector<std::string>{"Checking previously interrupted downloads", "Downloading: 0 files, 0 B",
                                                     "Deleting old files", "Placing new files"}));
    EXPECT_TRUE(log.has_message("Deleted: BepInEx/plugins/Gone-Mod/sub/deep.dll"));
    EXPECT_TRUE(log.has_message("Done: " + m.version + " (Crew Pack)"));
    EXPECT_FALSE(fs::exists(friend_.path / "BepInEx/plugins/Gone-Mod"));
    EXPECT_TRUE(fs::is_directory(friend_.path / "BepInEx/plugins"));
    EXPECT_EQ(read_text(friend_.path / "BepInEx/LogOutput.log"), "log");
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Other/x.dll.old"), "disabled");
    EXPECT_EQ(read_text(friend_.path / "outside.txt"), "mine");
}

TEST_P(PullTest, KeptFilesStayAndMissingOnesComeBack) {
    write_text(owner.path / "BepInEx/config/mine.cfg", "pack default");
    write_text(owner.path / "BepInEx/config/gone.cfg", "pack default 2");
    publish();
    friend_.keep_local = {"BepInEx/config/**"};
    write_text(friend_.path / "BepInEx/config/mine.cfg", "my setting");
    write_text(friend_.path / "BepInEx/config/extra.cfg", "my own file");
    RemoteState s = check(friend_);
    EXPECT_EQ(s.plan.kept, std::vector<std::string>{"BepInEx/config/mine.cfg"});
    ASSERT_TRUE(apply(friend_, s).ok());
    EXPECT_EQ(read_text(friend_.path / "BepInEx/config/mine.cfg"), "my setting");
    EXPECT_EQ(read_text(friend_.path / "BepInEx/config/gone.cfg"), "pack default 2");
    EXPECT_EQ(read_text(friend_.path / "BepInEx/config/extra.cfg"), "my own file");

    auto report = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(report.ok());
    EXPECT_EQ(report->kept, std::vector<std::string>{"BepInEx/config/mine.cfg"});
    EXPECT_TRUE(report->extra.empty());
    EXPECT_TRUE(report->outdated);
    EXPECT_EQ(verify_summary_text(*report), "2 files ok, 0 missing, 0 modified");
}

// The config editor's backups are the user's own: the owner's are not
// published, and a friend's are neither compared, reported nor deleted.
TEST_P(PullTest, ConfigEditorBackupsStayWhereTheyWereMade) {
    const std::string cfg = "BepInEx/config/Acme.Big_Mod.cfg";
    write_text(owner.path / cfg, "speed = 1\n");
    ASSERT_TRUE(write_mod_config_file(owner.path / cfg, "speed = 2\n").ok());
    Manifest m = publish();
    std::vector<std::string> published;
    for (const auto& f : m.files) published.push_back(f.path);
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"BepInEx/config/Acme.Big_Mod.cfg", "BepInEx/core/BepInEx.dll"}));

    ASSERT_TRUE(apply(friend_, check(friend_)).ok());
    ASSERT_TRUE(write_mod_config_file(friend_.path / cfg, "speed = 3\n").ok());
    std::vector<fs::path> backups;
    for (const auto& e : fs::directory_iterator(friend_.path / "BepInEx/config"))
        if (e.path().filename().string().find(".bak-") != std::string::npos) backups.push_back(e.path());
    ASSERT_EQ(backups.size(), 1u);

    auto report = verify_against_pack(friend_, log.callback(), make_cancel_flag());
    ASSERT_TRUE(report.ok()) << report.error().full();
    EXPECT_TRUE(report->extra.empty());
    EXPECT_EQ(report->modified, std::vector<std::string>{cfg});
    RemoteState s = check(friend_);
    EXPECT_TRUE(s.plan.delete_.empty());
    ASSERT_TRUE(apply(friend_, s).ok());
    EXPECT_EQ(read_text(friend_.path / cfg), "speed = 2\n");
    EXPECT_EQ(read_text(backups[0]), "speed = 2\n");
}

TEST_P(PullTest, SharedContentIsDownloadedOnceAndPlacedAtEveryPath) {
    for (const char* p : {"BepInEx/config/a.cfg", "BepInEx/config/b.cfg", "BepInEx/config/c.cfg"}) write_text(owner.path / p, "same");
    publish();
    fake->clear_requests();
    ASSERT_TRUE(apply(friend_, check(friend_)).ok());
    std::string sha = sha_of("same");
    size_t gets = 0;
    for (const auto& r : fake->requests())
        if (r.method == "GET" && r.path.find(sha) != std::string::npos) ++gets;
    EXPECT_EQ(gets, 1u);
    for (const char* p : {"BepInEx/config/a.cfg", "BepInEx/config/b.cfg", "BepInEx/config/c.cfg"})
        EXPECT_EQ(read_text(friend_.path / p), "same") << p;
    EXPECT_FALSE(fs::exists(friend_.path / kStagingDirName));
}

// A publish and an update go through a network that breaks transfers: the
// uploads whose answers were lost are not sent again, the downloads come
// whole, and the update's progress says each retry.
TEST_P(PullTest, APublishAndAnUpdateGoThroughCutResetAndBusyTransfers) {
    set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    struct Restore {
        ~Restore() { set_clock_seam_for_testing({}); }
    } restore;
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 30; ++i)
        files.emplace_back(fmt::format("BepInEx/plugins/Team-{}/mod.dll", i), random_alnum(20000 + 1000 * i));
    for (const auto& [path, bytes] : files) write_text(owner.path / path, bytes);
    auto fault = [](fakes::NetFault kind, bool takes_effect) {
        fakes::FaultRule r;
        r.kind = kind;
        r.halfway = true;
        r.takes_effect = takes_effect;
        return r;
    };
    for (int i = 0; i < 30; i += 3) {
        const std::string sha = sha_of(files[i].second);
        if (i % 2 == 0) fake->fault_next("PUT", sha, fault(fakes::NetFault::Reset, i % 4 == 0));
        else fake->fail_next("PUT", sha, 503, "{\"message\":\"busy\"}", 2);
    }
    UploadBase base = UploadBase::unchecked();
    auto published = publish_pack(owner_client(), owner, "Crew Pack", "", base, nullptr, no_progress(), make_cancel_flag());
    ASSERT_TRUE(published.ok()) << published.error().full();
    for (int i = 0; i < 30; i += 3) {
        const std::string sha = sha_of(files[i].second);
        EXPECT_LE(fake->count_requests("PUT", sha), 3u) << files[i].first;
    }

    for (int i = 0; i < 30; ++i) {
        const std::string sha = sha_of(files[i].second);
        if (i % 3 == 0) fake->fault_next("GET", sha, fault(fakes::NetFault::Cut, true));
        else if (i % 10 == 1) fake->fault_next("GET", sha, fault(fakes::NetFault::Reset, true));
        else if (i % 10 == 2) fake->fail_next("GET", sha, 502, "{\"message\":\"bad gateway\"}", 1);
    }
    auto applied = apply(friend_, check(friend_));
    ASSERT_TRUE(applied.ok()) << applied.error().full();
    for (const auto& [path, bytes] : files) EXPECT_EQ(read_text(friend_.path / path), bytes) << path;
    const std::string told = "Downloading " + files[0].first + ": retrying in 1 s (1 of 3): connection cut";
    EXPECT_TRUE(log.has_message(told)) << told;
}

TEST_P(PullTest, StagedFilesAreReusedOnlyWhenRight) {
    write_text(owner.path / "BepInEx/plugins/a.dll", "aaaa");
    write_text(owner.path / "BepInEx/plugins/b.dll", "bbbb");
    publish();
    fs::path staging = friend_.path / kStagingDirName;
    write_text(staging / sha_of("aaaa"), "aaaa");    // complete and right
    write_text(staging / sha_of("bbbb"), "XXXX");    // right size, wrong bytes
    fs::create_directory_symlink(home.root(), staging / sha_of("core"));  // not a file at all
    fs::create_directories(friend_.path / kLegacyStagingDirName);
    fake->clear_requests();
    ASSERT_TRUE(apply(friend_, check(friend_)).ok());
    EXPECT_EQ(fake->count_requests("GET", sha_of("aaaa")), 0u);
    EXPECT_EQ(fake->count_requests("GET", sha_of("bbbb")), 1u);
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/b.dll"), "bbbb");
    EXPECT_EQ(read_text(friend_.path / "BepInEx/core/BepInEx.dll"), "core");
    EXPECT_FALSE(fs::is_symlink(friend_.path / "BepInEx/core/BepInEx.dll"));
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(friend_.path / kLegacyStagingDirName));
}

// An update killed after its last placement leaves the staging folder empty.
// The check changes nothing in the profile (and so takes no lock); the next
// update, which holds the lock anyway, removes the folder.
TEST_P(PullTest, AnEmptyStagingFolderLeftBehindGoesWithTheNextUpdateNotTheCheck) {
    publish();
    ASSERT_TRUE(apply(friend_, check(friend_)).ok());
    fs::path staging = friend_.path / kStagingDirName;
    fs::create_directories(staging);
    fs::create_directories(friend_.path / kLegacyStagingDirName);
    EXPECT_FALSE(check(friend_).plan.has_work());
    EXPECT_TRUE(fs::exists(staging));
    EXPECT_TRUE(fs::exists(friend_.path / kLegacyStagingDirName));

    write_text(owner.path / "BepInEx/plugins/a.dll", "aaaa");
    publish();
    ASSERT_TRUE(apply(friend_, check(friend_)).ok());
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/a.dll"), "aaaa");
    EXPECT_FALSE(fs::exists(staging));
    EXPECT_FALSE(fs::exists(friend_.path / kLegacyStagingDirName));
}

// A profile that already holds a path no reader can open (placed before such
// paths were refused) still updates: the scan leaves that path out.
TEST_P(PullTest, AProfileHoldingAPathTooLongToReadStillUpdates) {
    write_text(owner.path / "BepInEx/plugins/a.dll", "aaaa");
    publish();
    testing::DeepTreeCleanup cleanup{friend_.path};
    std::string deep = "BepInEx/plugins";
    for (int i = 0; i < 30; ++i) deep += "/" + std::string(200, 'd');
    deep += "/x.dll";
    testing::write_deep_file(friend_.path, deep, "deep");
    ASSERT_TRUE(apply(friend_, check(friend_)).ok());
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/a.dll"), "aaaa");
    EXPECT_EQ(read_text(friend_.path / "BepInEx/core/BepInEx.dll"), "core");
    EXPECT_TRUE(log.has_message("Skipped (path too long): " + deep));
}

TEST_P(PullTest, FoldersAndFilesInTheWayAreCheckedBeforeAnyChange) {
    write_text(owner.path / "BepInEx/plugins/Mod/x.dll", "x");
    write_text(owner.path / "BepInEx/plugins/Deep/y.dll", "y");
    publish();

    // Things in the way that the update may not delete (kept by the patterns).
    write_text(friend_.path / "BepInEx/plugins/Mod/x.dll/inner.txt", "in the way");
    write_text(friend_.path / "BepInEx/plugins/Deep", "a file where a folder goes");
    friend_.keep_local = {"BepInEx/plugins/Deep", "BepInEx/plugins/Mod/**"};
    RemoteState s = check(friend_);
    EXPECT_TRUE(s.plan.delete_.empty());
    auto st = apply(friend_, s);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "A file is in the directory's place: " + (friend_.path / "BepInEx/plugins/Deep").string());
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Mod/x.dll/inner.txt"), "in the way");
    EXPECT_FALSE(fs::exists(friend_.path / kStagingDirName));

    // Without the patterns both are on the deletion list, and the update
    // clears the way.
    friend_.keep_local.clear();
    s = check(friend_);
    EXPECT_EQ(s.plan.delete_.size(), 2u);
    st = apply(friend_, s);
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Mod/x.dll"), "x");
    EXPECT_EQ(read_text(friend_.path / "BepInEx/plugins/Deep/y.dll"), "y");

    // An empty folder passes the checks but cannot be replaced.
    fs::remove(friend_.path / "BepInEx/core/BepInEx.dll");
    fs::create_directories(friend_.path / "BepInEx/core/BepInEx.dll");
    st = apply(friend_, check(friend_));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "A directory is in the file's place: " + (friend_.path / "BepInEx/core/BepInEx.dll").string());
}

TEST_P(PullTest, RefusalsLeaveTheProfileAlone) {
    Manifest m = publish();
    RemoteState s = check(friend_);

    Profile gale = friend_;
    gale.kind = ProfileKind::gale(3, "Gale profile");
    gale.allow_write = false;
    auto ro = apply(gale, s);
    ASSERT_FALSE(ro.ok());
    EXPECT_EQ(ro.error().full(), kReadOnlyProfileMessage);
    EXPECT_TRUE(check_pack_update(gale, no_progress(), make_cancel_flag()).ok());

    Profile unlinked = friend_;
    unlinked.link.reset();
    EXPECT_EQ(check_pack_update(unlinked, no_progress(), make_cancel_flag()).error().full(), kNotLinked);

    RemoteState newer = s;
    newer.manifest.min_brevik = "9.0.0";
    EXPECT_EQ(apply(friend_, newer).error().full(), "This modpack needs a newer VORDA (9.0.0). Please update!");

    {
        auto lock = profile_lock(friend_.path);
        ASSERT_TRUE(lock.ok());
        EXPECT_EQ(apply(friend_, s).error().full(), kProfileBusy);
    }

    // A process whose program is the game's.
    {
        FakeGame game;
        ASSERT_TRUE(game.visible());
        ScopedEnv running("VORDA_IGNORE_RUNNING_GAME", std::nullopt);
        EXPECT_EQ(apply(friend_, s).error().full(), kGameRunningUpdate);
    }
    // A file or a link where the staging folder goes.
    const fs::path staging = friend_.path / kStagingDirName;
    fs::create_directories(friend_.path.parent_path() / "elsewhere");
    for (bool link : {false, true}) {
        if (link) fs::create_directory_symlink(friend_.path.parent_path() / "elsewhere", staging);
        else write_text(staging, "a file");
        auto st = apply(friend_, s);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full(), staging.string() + " is not a directory (symbolic link or file), not writing there.");
        fs::remove(staging);
    }
    EXPECT_TRUE(fs::is_empty(friend_.path.parent_path() / "elsewhere"));
    EXPECT_FALSE(fs::exists(friend_.path / "BepInEx"));
    EXPECT_FALSE(friend_.link->installed_version.has_value());

    ASSERT_TRUE(apply(friend_, s).ok());
    record_installed_version(friend_, s.manifest);
    EXPECT_EQ(friend_.link->installed_version, m.version);
}

// The owner's update keeps in a snapshot only what it puts at risk: files the
// published version lacks, and published files the owner changed (a change of
// the same size too). An unchanged profile gets none however often it is
// reinstalled, and files that the newest kept snapshot already holds as they
// are get no second copy.
TEST_P(PullTest, AnOwnersUpdateSnapshotsOnlyUnpublishedFilesAndNeverTwice) {
    const std::string cfg = "BepInEx/config/pack.cfg", wip = "BepInEx/plugins/Me-Wip/wip.dll";
    write_text(owner.path / cfg, "published");
    publish();
    const fs::path dir = snapshots_dir(owner.id);
    auto run = [&](bool reinstall) -> Result<std::optional<OwnerSnapshot>> {
        auto s = reinstall ? fetch_pack_for_update(owner, log.callback(), make_cancel_flag())
                           : check_pack_update(owner, log.callback(), make_cancel_flag());
        if (!s.ok()) return std::move(s).error();
        std::optional<OwnerSnapshot> kept;
        VORDA_TRY(apply_pack_update(owner, **s, log.callback(), make_cancel_flag(), &kept));
        return kept;
    };

    for (int i = 0; i < 4; ++i) {
        auto kept = run(true);
        ASSERT_TRUE(kept.ok()) << kept.error().full();
        EXPECT_FALSE(kept.value());
    }
    EXPECT_TRUE(list_snapshots(dir).empty());

    write_text(owner.path / cfg, "PUBLISHED");
    write_text(owner.path / wip, "work");
    auto first = run(true);
    ASSERT_TRUE(first.ok()) << first.error().full();
    ASSERT_TRUE(first.value());
    const Snapshot kept = first.value()->snapshot;
    EXPECT_TRUE(first.value()->taken);
    EXPECT_TRUE(kept.auto_ && kept.keep);
    EXPECT_EQ(read_text(kept.path / cfg), "PUBLISHED");
    EXPECT_EQ(read_text(kept.path / wip), "work");
    EXPECT_EQ(read_text(owner.path / cfg), "published");
    EXPECT_FALSE(fs::exists(owner.path / wip));
    auto clean = run(true);
    ASSERT_TRUE(clean.ok() && !clean.value());

    // The files put back from that snapshot are held by it as they are.
    ASSERT_TRUE(restore_snapshot(dir, owner, kept, no_progress(), make_cancel_flag()).ok());
    const size_t count = list_snapshots(dir).size();
    for (bool reinstall : {false, true}) {
        SCOPED_TRACE(reinstall ? "reinstall" : "repair");
        if (reinstall) {
            ASSERT_TRUE(restore_snapshot(dir, owner, kept, no_progress(), make_cancel_flag()).ok());
        }
        auto again = run(reinstall);
        ASSERT_TRUE(again.ok()) << again.error().full();
        ASSERT_TRUE(again.value());
        EXPECT_FALSE(again.value()->taken);
        EXPECT_EQ(again.value()->snapshot.id, kept.id);
        EXPECT_EQ(owner_snapshot_text(*again.value()),
                  "Your files that the modpack does not hold are kept in snapshot " + kept.id + ".");
        EXPECT_FALSE(fs::exists(owner.path / wip));
    }
    // The two restores' undo snapshots, nothing else.
    EXPECT_EQ(list_snapshots(dir).size(), count + 1);

    // The same file with other bytes is not held: a new one.
    write_text(owner.path / wip, "more work");
    auto other = run(false);
    ASSERT_TRUE(other.ok()) << other.error().full();
    ASSERT_TRUE(other.value() && other.value()->taken);
    EXPECT_NE(other.value()->snapshot.id, kept.id);
    EXPECT_EQ(read_text(other.value()->snapshot.path / wip), "more work");
    EXPECT_EQ(owner_snapshot_text(*other.value()), snapshot_taken_text(other.value()->snapshot));
}

// The game check, the lock and the downloads come before the owner's
// snapshot: an update that stops there has changed nothing and added none.
TEST_P(PullTest, AnOwnersUpdateThatStopsBeforeChangingAnythingTakesNoSnapshot) {
    publish();
    const std::string wip = "BepInEx/plugins/Me-Wip/wip.dll";
    write_text(owner.path / wip, "work");
    RemoteState s = check(owner);
    ASSERT_EQ(s.plan.delete_, std::vector<std::string>{wip});
    s.plan.download.push_back(PlannedFile{"BepInEx/plugins/Me-Wip/gone.dll", sha_of("never uploaded"), 14, true});
    auto apply_owner = [&](const RemoteState& state, const CancelFlag& cancel) {
        std::optional<OwnerSnapshot> kept;
        Status st = apply_pack_update(owner, state, log.callback(), cancel, &kept);
        EXPECT_FALSE(kept);
        return st;
    };
    {
        auto lock = profile_lock(owner.path);
        ASSERT_TRUE(lock.ok());
        EXPECT_EQ(apply_owner(s, make_cancel_flag()).error().full(), kProfileBusy);
    }
    {
        FakeGame game;
        ScopedEnv running("VORDA_IGNORE_RUNNING_GAME", std::nullopt);
        EXPECT_EQ(apply_owner(s, make_cancel_flag()).error().full(), kGameRunningUpdate);
    }
    CancelFlag cancelled = make_cancel_flag();
    cancelled->store(true);
    EXPECT_EQ(apply_owner(s, cancelled).error().full(), "Cancelled");
    // A file the server does not have: the download fails.
    EXPECT_FALSE(apply_owner(s, make_cancel_flag()).ok());
    EXPECT_TRUE(list_snapshots(snapshots_dir(owner.id)).empty());
    EXPECT_EQ(read_text(owner.path / wip), "work");
}

// What the snapshots of a profile hold: how many, their files, their bytes
// (each stored inode once, as the disk holds them).
struct SnapshotTally {
    size_t snapshots = 0;
    uint64_t files = 0;
    uint64_t bytes = 0;
};

SnapshotTally tally_snapshots(const fs::path& dir) {
    SnapshotTally t;
    t.snapshots = list_snapshots(dir).size();
    std::set<std::pair<uint64_t, uint64_t>> seen;
    std::error_code ec;
    if (!fs::is_directory(dir)) return t;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || it->path().filename() == "snapshot.json")
            continue;
        ++t.files;
        if (seen.insert({st.st_dev, st.st_ino}).second) t.bytes += static_cast<uint64_t>(st.st_size);
    }
    return t;
}

std::string tally_text(const SnapshotTally& t) {
    return std::to_string(t.snapshots) + " snapshots, " + std::to_string(t.files) + " files, " + std::to_string(t.bytes) +
           " B";
}

// Every road a user takes again and again, three times in a row. What is
// kept for the user grows only on a road that put work at risk that no
// published version holds (and with a snapshot the user asked for), and a
// snapshot never takes the config editor's backups.
TEST_P(PullTest, KeptSnapshotsGrowOnlyWhileUnpublishedWorkIsAtRisk) {
    const std::string cfg = "BepInEx/config/one.cfg", two = "BepInEx/plugins/Team-Two/two.dll";
    struct Road {
        const char* name;
        // What the road puts at risk each run: a new snapshot (kept, or asked
        // for), which may cost at most `bytes` of the disk: the work at risk
        // and the config copies, never a second copy of the mods.
        size_t grows;
        std::function<void(const Profile& owner, const Profile& second, int run)> run;
        uint64_t bytes = 0;
    };
    auto pull = [&](const Profile& p, bool reinstall) {
        auto s = reinstall ? fetch_pack_for_update(p, log.callback(), make_cancel_flag())
                           : check_pack_update(p, log.callback(), make_cancel_flag());
        ASSERT_TRUE(s.ok() && s->has_value()) << (s.ok() ? "nothing published" : s.error().full());
        std::optional<OwnerSnapshot> kept;
        Status st = apply_pack_update(p, **s, log.callback(), make_cancel_flag(), &kept);
        ASSERT_TRUE(st.ok()) << st.error().full();
    };
    auto publish_from = [&](const Profile& p) {
        UploadBase base = UploadBase::unchecked();
        auto out = publish_pack(owner_client(), p, "Crew Pack", "", base, nullptr, no_progress(), make_cancel_flag());
        ASSERT_TRUE(out.ok()) << out.error().full();
    };
    // The owner's second machine publishes a change the owner has not got yet.
    auto second_publishes = [&](const Profile& second, int run) {
        write_text(second.path / cfg, "speed = " + std::to_string(run + 2) + "\n");
        write_text(second.path / two, "two v" + std::to_string(run + 2));
        publish_from(second);
    };
    const std::vector<Road> roads = {
        {"owner update", 0,
         [&](const Profile& owner, const Profile& second, int run) {
             second_publishes(second, run);
             pull(owner, false);
         }},
        {"owner update over work of the owner's own", 1,
         [&](const Profile& owner, const Profile& second, int run) {
             write_text(owner.path / ("BepInEx/plugins/Me-Wip/wip" + std::to_string(run) + ".dll"), "work");
             second_publishes(second, run);
             pull(owner, false);
         },
         200},
        {"reinstall over work of the owner's own", 1,
         [&](const Profile& owner, const Profile&, int run) {
             write_text(owner.path / ("BepInEx/plugins/Me-Wip/wip" + std::to_string(run) + ".dll"), "work");
             pull(owner, true);
         },
         200},
        {"reinstall", 0,
         [&](const Profile& owner, const Profile& second, int run) {
             // Back to the first published settings, which the server still holds.
             write_text(owner.path / cfg, "speed = 1\n");
             if (run == 0) second_publishes(second, run);
             pull(owner, true);
         }},
        {"repair", 0,
         [&](const Profile& owner, const Profile& second, int run) {
             write_text(owner.path / cfg, "speed = 1\n");
             fs::remove(owner.path / two);
             if (run == 0) second_publishes(second, run);
             pull(owner, false);
         }},
        {"rollback then pull", 0,
         [&](const Profile& owner, const Profile&, int run) {
             write_text(owner.path / cfg, "speed = " + std::to_string(10 + run) + "\n");
             publish_from(owner);
             auto history = fetch_manifest_history(owner_client(), 1, 25);
             ASSERT_TRUE(history.ok() && history->entries.size() >= 2);
             auto rolled = rollback_pack(owner_client(), history->entries[1].sha);
             ASSERT_TRUE(rolled.ok()) << rolled.error().full();
             pull(owner, false);
         }},
        {"restore in place", 0,
         [&](const Profile& owner, const Profile&, int) {
             auto list = list_snapshots(snapshots_dir(owner.id));
             ASSERT_FALSE(list.empty());
             auto undo = restore_snapshot(snapshots_dir(owner.id), owner, list.back(), no_progress(), make_cancel_flag());
             ASSERT_TRUE(undo.ok()) << undo.error().full();
         }},
        {"editor save then snapshot", 1,
         [&](const Profile& owner, const Profile&, int run) {
             ASSERT_TRUE(write_mod_config_file(owner.path / cfg, "speed = " + std::to_string(20 + run) + "\n").ok());
             ASSERT_TRUE(take_snapshot(snapshots_dir(owner.id), owner, "mine", false, no_progress(), make_cancel_flag()).ok());
         },
         200},
    };

    int n = 0;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        ++n;
        Profile owner_n = profile(fmt::format("000000{}a", n), Role::Owner, fmt::format("owner{}", n));
        Profile second = profile(fmt::format("000000{}b", n), Role::Owner, fmt::format("second{}", n));
        seed_owner_files(owner_n.path);
        publish_from(owner_n);
        pull(second, false);
        // A snapshot of the profile as it is: the one the restore road puts back.
        ASSERT_TRUE(take_snapshot(snapshots_dir(owner_n.id), owner_n, "start", false, no_progress(), make_cancel_flag()).ok());
        if (HasFatalFailure()) return;

        const fs::path dir = snapshots_dir(owner_n.id);
        SnapshotTally before = tally_snapshots(dir);
        std::optional<uint64_t> first_new_files;
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run + 1));
            road.run(owner_n, second, run);
            if (HasFatalFailure()) return;
            SnapshotTally after = tally_snapshots(dir);
            EXPECT_EQ(after.snapshots, before.snapshots + road.grows) << tally_text(before) << " -> " << tally_text(after);
            if (road.grows == 0) {
                EXPECT_EQ(tally_text(after), tally_text(before));
            } else {
                // The new one holds the profile's files, no more each time.
                const uint64_t added = after.files - before.files;
                if (!first_new_files) first_new_files = added;
                EXPECT_EQ(added, *first_new_files) << tally_text(before) << " -> " << tally_text(after);
                EXPECT_LE(after.bytes - before.bytes, road.bytes) << tally_text(before) << " -> " << tally_text(after);
            }
            before = after;
        }
    }
}

// Published content is known from the package, not from the owner's memory:
// content an administrator removed from the package cannot be fetched again
// and is kept, and so is everything when the package cannot be listed. Only
// what the package holds whole goes without a snapshot.
TEST_P(PullTest, AnOwnersPublishedContentIsJudgedByWhatThePackageHolds) {
    const std::string cfg = "BepInEx/config/one.cfg";
    write_text(owner.path / cfg, "speed = 1\n");
    publish();
    Profile second = profile("0000000c", Role::Owner, "second");
    ASSERT_TRUE(apply(second, check(second)).ok());
    const fs::path dir = snapshots_dir(owner.id);
    int speed = 2;
    // The second machine publishes new settings; the owner's older ones, as
    // published before, are what the owner's update replaces.
    auto update_owner = [&](const std::function<void()>& before_pull = {}) -> std::optional<OwnerSnapshot> {
        write_text(second.path / cfg, "speed = " + std::to_string(speed++) + "\n");
        UploadBase base = UploadBase::unchecked();
        auto out = publish_pack(owner_client(), second, "Crew Pack", "", base, nullptr, no_progress(), make_cancel_flag());
        EXPECT_TRUE(out.ok()) << out.error().full();
        if (before_pull) before_pull();
        std::optional<OwnerSnapshot> kept;
        Status st = apply_pack_update(owner, check(owner), log.callback(), make_cancel_flag(), &kept);
        EXPECT_TRUE(st.ok()) << st.error().full();
        return kept;
    };
    EXPECT_FALSE(update_owner());
    EXPECT_TRUE(list_snapshots(dir).empty());

    const std::string held = read_text(owner.path / cfg), sha = sha_of(held);
    fake->remove_package_file(scope(), "brevik-files", sha.substr(0, 2), sha);
    auto gone = update_owner();
    ASSERT_TRUE(gone && gone->taken);
    EXPECT_EQ(read_text(gone->snapshot.path / cfg), held);

    const std::string unlisted = read_text(owner.path / cfg);
    auto blind = update_owner(
        [&] { fake->fail_next("GET", gitlab() ? "package_files" : "/files", 500, "{\"message\": \"busy\"}", 10); });
    ASSERT_TRUE(blind && blind->taken);
    EXPECT_EQ(read_text(blind->snapshot.path / cfg), unlisted);
    EXPECT_EQ(list_snapshots(dir).size(), 2u);
}

TEST_P(PullTest, ModChangesIgnoreDisabledModsTheOtherSideLacks) {
    auto mod = [&](const fs::path& root, const std::string& folder, const std::string& version, bool enabled) {
        std::string manifest = enabled ? "manifest.json" : "manifest.json.old";
        write_text(root / "BepInEx/plugins" / folder / manifest,
                   "{\"name\": \"" + folder.substr(folder.find('-') + 1) + "\", \"version_number\": \"" + version + "\"}");
    };
    mod(owner.path, "Team-Kept", "1.0.0", true);
    mod(owner.path, "Team-Up", "2.0.0", true);
    mod(owner.path, "Team-PackOff", "1.0.0", false);
    Manifest m = publish();
    mod(friend_.path, "Team-Kept", "1.0.0", true);
    mod(friend_.path, "Team-Up", "1.0.0", true);
    mod(friend_.path, "Team-MineOff", "1.0.0", false);
    auto diff = compare_pack_mods(friend_, m.mods);
    ASSERT_TRUE(diff.has_value());
    EXPECT_TRUE(diff->added.empty());
    EXPECT_TRUE(diff->removed.empty());
    ASSERT_EQ(diff->updated.size(), 1u);
    EXPECT_EQ(diff->updated[0].second.version, "2.0.0");
    EXPECT_FALSE(compare_pack_mods(friend_, {}).has_value());
    // Mods that cannot be read are no comparison, not "everything removed".
    fs::remove_all(friend_.path);
    EXPECT_FALSE(compare_pack_mods(friend_, m.mods).has_value());
}

// A pull that ran for minutes writes only what it installed: a profile another
// program created meanwhile stays in config.json.
TEST(PullRecord, TheInstalledVersionIsWrittenIntoTheFileAsItIsNow) {
    TempHome home;
    AppConfig start;
    Profile friend_profile = profile_of("0000000a", "Friend", ProfileKind::folder(), home.root() / "friend", true);
    Link link;
    link.remote = new_remote_config("https://forge.example", "me", "pack");
    friend_profile.link = link;
    start.profiles.push_back(friend_profile);
    start.active_profile = friend_profile.id;
    ASSERT_TRUE(save_config(start).ok());

    // While the pull downloads, vorda-cli creates a profile.
    ASSERT_TRUE(edit_config_file([&](AppConfig& c) -> Status {
                    c.profiles.push_back(profile_of("0000000b", "Made meanwhile"));
                    return {};
                }).ok());
    Manifest m;
    m.version = "2026.12.16";
    m.bepinex_pack = "BepInEx-BepInExPack-5.4.2100";
    ASSERT_TRUE(save_installed_version(start, friend_profile.id, m).ok());
    AppConfig now = load_or_recover_config();
    ASSERT_EQ(now.profiles.size(), 2u);
    EXPECT_EQ(now.find_profile("0000000a")->link->installed_version, "2026.12.16");
    EXPECT_EQ(now.find_profile("0000000a")->bepinex_pack, m.bepinex_pack);
    EXPECT_TRUE(now.find_profile("0000000b"));
    // A profile removed meanwhile is not brought back by the record.
    ASSERT_TRUE(edit_config_file([&](AppConfig& c) -> Status {
                    c.profiles.erase(c.profiles.begin());
                    return {};
                }).ok());
    ASSERT_TRUE(save_installed_version(start, friend_profile.id, m).ok());
    EXPECT_FALSE(load_or_recover_config().find_profile("0000000a"));
}

}  // namespace
}  // namespace vorda
