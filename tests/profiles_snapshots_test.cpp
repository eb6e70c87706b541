#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/unfinished_folder.hpp"
#include "scope/scope.hpp"
#include "profiles/snapshots.hpp"
#include "profiles/profile_fs.hpp"
#include "support/config_helpers.hpp"
#include "support/deep_tree.hpp"
#include "support/mode_override.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::inode_of;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;
using testing::Events;
using testing::FakeGame;

// A "/"-separated path below `prefix` of exactly n bytes, in folders of 200.
std::string path_of_length(std::string prefix, size_t n) {
    while (prefix.size() + 201 + 16 < n) prefix += "/" + std::string(200, 'd');
    return prefix + "/" + std::string(n - prefix.size() - 1 - 4, 'f') + ".dll";
}

class Snapshots : public ::testing::Test {
protected:
    void SetUp() override {
        start_log();
        profile.id = "0a0b0c0d";
        profile.name = "Crew";
        profile.kind = ProfileKind::managed();
        profile.path = home.root() / "profile";
        profile.allow_write = true;
        write_text(profile.path / "winhttp.dll", "w");
        write_text(profile.path / "BepInEx/plugins/Mod/Mod.dll", "mod");
        write_text(profile.path / "BepInEx/plugins/Mod/Mod.dll.old", "old");
        write_text(profile.path / "BepInEx/config/mod.cfg", "cfg v1");
        write_text(profile.path / "BepInEx/cache/c.dat", "cache");
        write_text(profile.path / "BepInEx/LogOutput.log", "log");
        write_text(profile.path / "notes.txt", "outside the managed area");
        dir = snapshots_dir(profile.id);
    }
    std::string log() const { return testing::log_text(home); }
    Result<Snapshot> take(std::string_view label, bool automatic) {
        return take_snapshot(dir, profile, label, automatic, no_progress(), make_cancel_flag());
    }
    TempHome home;
    Profile profile;
    fs::path dir;
};

TEST_F(Snapshots, TakeWritesFilesAndSnapshotJson) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    profile.link = Link{};
    profile.link->installed_version = "2025.03.01-120000";
    auto s = take("  my label ", false);
    ASSERT_TRUE(s.ok()) << s.error().full();
    EXPECT_EQ(dir, home.data() / "snapshots" / "0a0b0c0d");
    EXPECT_EQ(s->id, "20250305-180407");
    EXPECT_EQ(s->label, "my label");
    EXPECT_EQ(s->files, 4u);
    EXPECT_EQ(s->path, dir / "20250305-180407");
    fs::path f = s->path;
    EXPECT_EQ(inode_of(f / "BepInEx/plugins/Mod/Mod.dll"), inode_of(profile.path / "BepInEx/plugins/Mod/Mod.dll"));
    EXPECT_NE(inode_of(f / "BepInEx/config/mod.cfg"), inode_of(profile.path / "BepInEx/config/mod.cfg"));
    EXPECT_FALSE(fs::exists(f / "BepInEx/cache"));
    EXPECT_FALSE(fs::exists(f / "BepInEx/LogOutput.log"));
    EXPECT_FALSE(fs::exists(f / "notes.txt"));
    EXPECT_EQ(read_text(f / "snapshot.json"), R"({
  "id": "20250305-180407",
  "created": ")" + format_rfc3339(local_now()) + R"(",
  "label": "my label",
  "auto": false,
  "files": 4,
  "pack_version": "2025.03.01-120000"
})");
    EXPECT_EQ(testing::file_mode(f / "snapshot.json"), 0644u);
    EXPECT_NE(log().find("Snapshot of \"Crew\" taken: 20250305-180407 (4 files)"), std::string::npos);
}

TEST_F(Snapshots, SameSecondIdsAndListingOrder) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(take("", false)->id);
    EXPECT_EQ(ids, (std::vector<std::string>{"20250305-180407", "20250305-180407-2", "20250305-180407-3"}));
    auto list = list_snapshots(dir);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].id, "20250305-180407-3");
    EXPECT_EQ(list[1].id, "20250305-180407-2");
    EXPECT_EQ(list[2].id, "20250305-180407");
    EXPECT_EQ(list[0].path, dir / "20250305-180407-3");
    // A name taken by something that is no snapshot is skipped as well.
    write_text(dir / "20250305-180407-4", "a file");
    EXPECT_EQ(take("", true)->id, "20250305-180407-5");
    EXPECT_NE(log().find("(4 files, automatic)"), std::string::npos);
}

TEST_F(Snapshots, ListingSkipsBrokenEntries) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    ASSERT_TRUE(take("", false).ok());
    fs::create_directories(dir / "no-json");
    write_text(dir / "bad-syntax/snapshot.json", "{");
    write_text(dir / "no-files/snapshot.json", R"({"id":"x","created":"c","label":""})");
    write_text(dir / "dup/snapshot.json", R"({"id":"x","id":"y","created":"c","label":"","files":1})");
    write_text(dir / "minimal/snapshot.json", R"({"id":"zzz","created":"c","label":"l","files":2,"extra":1})");
    auto list = list_snapshots(dir);
    ASSERT_EQ(list.size(), 2u);
    // Its `created` tells no time: it lists after the dated one.
    EXPECT_EQ(list[1].id, "zzz");
    EXPECT_FALSE(list[1].auto_);
    EXPECT_FALSE(list[1].pack_version);
    EXPECT_TRUE(list_snapshots(home.root() / "none").empty());
    EXPECT_EQ(parse_snapshot_json(R"({"id":"x","created":"c","label":""})").error().full().rfind("missing field `files`", 0),
              0u);

    Snapshot fake;
    fake.path = dir / "no-json";
    EXPECT_EQ(delete_snapshot(fake).error().full(), "Not a snapshot folder: " + (dir / "no-json").string());
    EXPECT_TRUE(fs::exists(dir / "no-json"));
    ASSERT_TRUE(delete_snapshot(list[0]).ok());
    EXPECT_FALSE(fs::exists(list[0].path));
    // The profile's own files are untouched by deleting a snapshot of them.
    EXPECT_EQ(read_text(profile.path / "BepInEx/plugins/Mod/Mod.dll"), "mod");
}

TEST_F(Snapshots, AutomaticOnesArePrunedManualOnesKept) {
    FixedClock clock(2025, 3, 5, 18, 0, 0);
    for (int i = 0; i < 2; ++i) {
        clock.set(2025, 3, 5, 18, 0, i);
        ASSERT_TRUE(take("m", false).ok());
    }
    for (int i = 0; i < 5; ++i) {
        clock.set(2025, 3, 5, 19, 0, i);
        ASSERT_TRUE(take("a", true).ok());
    }
    std::vector<std::string> ids;
    for (const auto& s : list_snapshots(dir)) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"20250305-190004", "20250305-190003", "20250305-190002", "20250305-180001",
                                             "20250305-180000"}));
}

// The clock seam at an instant given in UTC; the zone decides the local time.
class UtcClock {
public:
    explicit UtcClock(int64_t unix_seconds) { set(unix_seconds); }
    ~UtcClock() { set_clock_seam_for_testing({}); }
    void set(int64_t unix_seconds) {
        auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds));
        set_clock_seam_for_testing({.wall_now = [tp] { return tp; }});
    }
};

std::vector<std::string> listed_ids(const fs::path& dir) {
    std::vector<std::string> ids;
    for (const auto& s : list_snapshots(dir)) ids.push_back(s.id);
    return ids;
}

// One home, snapshots taken a minute apart while the zone changes under it
// (travel, cron and the desktop set up differently): east of UTC the ids
// read later than west of it, yet the list and the clean-up go by when each
// was taken.
TEST_F(Snapshots, ZonesChangingBetweenSnapshotsListAndPruneByTheInstant) {
    const int64_t t0 = civil_to_unix_seconds(2026, 12, 16, 17, 51, 40);
    UtcClock clock(t0);
    struct Step {
        const char* zone;
        bool automatic;
        const char* id;
    };
    const Step steps[] = {
        {"Asia/Kathmandu", true, "20261216-233640"},   {"Asia/Kathmandu", true, "20261216-233740"},
        {"Asia/Kathmandu", true, "20261216-233840"},   {"America/New_York", true, "20261216-125440"},
        {"UTC", false, "20261216-175540"},             {"Asia/Kathmandu", true, "20261216-234140"},
        {"America/New_York", true, "20261216-125740"},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        testing::ScopedTz tz(steps[i].zone);
        clock.set(t0 + 60 * static_cast<int64_t>(i));
        auto s = take("", steps[i].automatic);
        ASSERT_TRUE(s.ok()) << s.error().full();
        EXPECT_EQ(s->id, steps[i].id);
        // Never pruned by its own call, and the newest in every zone.
        for (const char* zone : {"Asia/Kathmandu", "America/New_York", "UTC"}) {
            testing::ScopedTz seen(zone);
            ASSERT_FALSE(list_snapshots(dir).empty());
            EXPECT_EQ(list_snapshots(dir).front().id, steps[i].id) << zone;
        }
    }
    // The three newest automatic ones and the manual one, newest first.
    EXPECT_EQ(listed_ids(dir), (std::vector<std::string>{"20261216-125740", "20261216-234140", "20261216-175540",
                                                         "20261216-125440"}));
    // Ids as they are stored keep their meaning: snapshot.json is not rewritten.
    EXPECT_NE(read_text(dir / "20261216-234140" / "snapshot.json").find("\"created\": \"2026-12-16T23:41:40+05:45\""),
              std::string::npos);
}

// The hour that repeats when clocks go back: 01:30 comes twice, and an id
// taken in the second 01:10 reads earlier than one of the first 01:50.
TEST_F(Snapshots, TheRepeatedHourWhenClocksGoBack) {
    testing::ScopedTz tz("America/New_York");
    const int64_t edt_0130 = civil_to_unix_seconds(2026, 11, 1, 5, 30, 0);  // 01:30 EDT
    UtcClock clock(edt_0130);
    struct Step {
        int64_t minutes;  // after the first 01:30
        bool automatic;
        const char* id;
    };
    const Step steps[] = {{0, false, "20261101-013000"}, {20, true, "20261101-015000"}, {40, true, "20261101-011000"},
                          {50, true, "20261101-012000"}, {60, true, "20261101-013000-2"}};
    for (const Step& step : steps) {
        clock.set(edt_0130 + 60 * step.minutes);
        auto s = take("", step.automatic);
        ASSERT_TRUE(s.ok()) << s.error().full();
        EXPECT_EQ(s->id, step.id);
    }
    // The automatic one of the first 01:50 is the oldest of its kind and went.
    EXPECT_EQ(listed_ids(dir), (std::vector<std::string>{"20261101-013000-2", "20261101-012000", "20261101-011000",
                                                         "20261101-013000"}));
    EXPECT_EQ(list_snapshots(dir).front().created, "2026-11-01T01:30:00-05:00");
}

// A clock set back, and a snapshot.json whose `created` a hand damaged: the
// new snapshot still survives its own call, and the undated one lists last
// and is never pruned, since when it was taken cannot be told.
TEST_F(Snapshots, AClockSetBackAndADamagedTimeOfTaking) {
    testing::ScopedTz tz("UTC");
    UtcClock clock(civil_to_unix_seconds(2026, 6, 1, 12, 0, 0));
    for (int i = 0; i < 3; ++i) {
        clock.set(civil_to_unix_seconds(2026, 6, 1, 12, i, 0));
        ASSERT_TRUE(take("", true).ok());
    }
    write_text(dir / "undated/snapshot.json",
               R"({"id":"20990101-000000","created":"yesterday","label":"","auto":true,"files":1})");
    clock.set(civil_to_unix_seconds(2026, 5, 1, 9, 0, 0));
    auto back = take("", true);
    ASSERT_TRUE(back.ok()) << back.error().full();
    EXPECT_TRUE(fs::exists(back->path));
    EXPECT_EQ(listed_ids(dir), (std::vector<std::string>{"20260601-120200", "20260601-120100", "20260501-090000",
                                                         "20990101-000000"}));
}

// What a kill or a power loss leaves of a snapshot: a folder with vorda's
// marker and no snapshot.json. The next snapshot operation removes it; a
// folder without the marker is not vorda's to remove, and one that another
// take is still building stays.
TEST_F(Snapshots, AnUnfinishedSnapshotIsRemovedByTheNextSnapshotOperation) {
    FixedClock clock(2025, 3, 5, 18, 0, 0);
    Snapshot whole = take("kept", false).value();
    auto leftovers = [&] {
        // The marker as a builder that is gone left it: no one holds it.
        write_text(dir / "20250305-170000" / kUnfinishedMarkerName, "x");
        write_text(dir / "20250305-170000/BepInEx/plugins/Mod/Mod.dll", "mod");
        write_text(dir / "not-ours/BepInEx/plugins/Mod/Mod.dll", "mod");
        // Killed after snapshot.json, before the marker went: whole after all.
        write_text(dir / "20250305-160000" / kUnfinishedMarkerName, "x");
        write_text(dir / "20250305-160000/snapshot.json", snapshot_json_text(whole));
        fs::create_directories(dir / "building");
        ASSERT_TRUE(mark_folder_unfinished(dir / "building").ok());
    };
    const std::vector<std::pair<std::string, std::function<void()>>> operations = {
        {"take", [&] { ASSERT_TRUE(take("", false).ok()); }},
        {"delete, even a refused one", [&] {
             Snapshot gone;
             gone.path = dir / "gone";
             EXPECT_FALSE(delete_snapshot(gone).ok());
         }},
        {"restore", [&] { ASSERT_TRUE(restore_snapshot(dir, profile, whole, no_progress(), make_cancel_flag()).ok()); }},
        {"list of the command line", [&] { (void)remove_unfinished_snapshots(dir); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        leftovers();
        operation();
        EXPECT_FALSE(fs::exists(dir / "20250305-170000"));
        EXPECT_TRUE(fs::exists(dir / "not-ours/BepInEx/plugins/Mod/Mod.dll"));
        EXPECT_TRUE(fs::exists(dir / "building" / kUnfinishedMarkerName));
        EXPECT_FALSE(fs::exists(dir / "20250305-160000" / kUnfinishedMarkerName));
        EXPECT_TRUE(fs::exists(dir / "20250305-160000/snapshot.json"));
        (void)remove_unfinished_folder(dir / "building");
        fs::remove_all(dir / "20250305-160000");
    }
    // A snapshot that is whole carries no marker.
    for (const auto& s : list_snapshots(dir)) EXPECT_FALSE(fs::exists(s.path / kUnfinishedMarkerName)) << s.id;
    EXPECT_EQ(read_text(profile.path / "BepInEx/plugins/Mod/Mod.dll"), "mod");
}

TEST_F(Snapshots, FailuresLeaveNoFolder) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    CancelFlag cancel = make_cancel_flag();
    cancel->store(true);
    auto c = take_snapshot(dir, profile, "", false, no_progress(), cancel);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().full(), "Cancelled");
    EXPECT_TRUE(fs::is_empty(dir));

    Profile gone = profile;
    gone.path = home.root() / "missing";
    EXPECT_EQ(take_snapshot(dir, gone, "", false, no_progress(), make_cancel_flag()).error().full(),
              "The profile folder does not exist: " + gone.path.string());

}

TEST_F(Snapshots, UnwritableSnapshotJsonRemovesTheFolder) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    // Nothing to copy; a folder put where snapshot.json goes makes its write fail.
    Profile empty = profile;
    empty.path = home.root() / "empty";
    fs::create_directories(empty.path / "BepInEx");
    fs::path made = dir / "20250305-180407";
    auto progress = [&](ProgressEvent e) {
        if (auto* st = std::get_if<ProgressStep>(&e); st && st->text == "Copying files")
            fs::create_directories(made / "snapshot.json" / "inner");
    };
    auto s = take_snapshot(dir, empty, "", false, progress, make_cancel_flag());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().short_text(), "Cannot write: " + (made / "snapshot.json").string());
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(list_snapshots(dir).empty());
}

TEST_F(Snapshots, CollectCoveredFiles) {
    fs::create_symlink(profile.path / "notes.txt", profile.path / "BepInEx/plugins/link.txt");
    fs::create_symlink(profile.path / "winhttp.dll", profile.path / ".doorstop_version");
    auto files = collect_snapshot_files(profile.path);
    ASSERT_TRUE(files.ok());
    std::vector<std::string> sorted = files.value();
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"BepInEx/config/mod.cfg", "BepInEx/plugins/Mod/Mod.dll",
                                                "BepInEx/plugins/Mod/Mod.dll.old", "winhttp.dll"}));
}

TEST_F(Snapshots, RestoreBringsTheStateBackAndCanBeUndone) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    Snapshot s = take("before", false).value();
    ino_t plugin_inode = inode_of(profile.path / "BepInEx/plugins/Mod/Mod.dll");
    // Changes after the snapshot.
    write_text(profile.path / "BepInEx/plugins/NewMod/New.dll", "new");
    write_text(profile.path / "BepInEx/config/new.cfg", "new cfg");
    write_text(profile.path / "BepInEx/config/mod.cfg", "cfg v2 (longer)");
    fs::remove(profile.path / "BepInEx/plugins/Mod/Mod.dll.old");
    write_text(profile.path / "BepInEx/cache/more.dat", "cache");
    write_text(profile.path / "BepInEx/plugins/Mod/x.log", "log");
    fs::create_symlink(profile.path / "notes.txt", profile.path / "BepInEx/plugins/link.txt");

    clock.set(2025, 3, 5, 18, 5, 0);
    Events ev;
    auto restored = restore_snapshot(dir, profile, s, ev.callback(), make_cancel_flag());
    ASSERT_TRUE(restored.ok()) << restored.error().full();
    ASSERT_TRUE(restored.value());
    const Snapshot undo = **restored;
    EXPECT_EQ(undo.label, "before restoring 20250305-180407");
    EXPECT_TRUE(undo.auto_);
    EXPECT_TRUE(undo.undo);

    fs::path p = profile.path;
    EXPECT_FALSE(fs::exists(p / "BepInEx/plugins/NewMod"));
    EXPECT_FALSE(fs::exists(p / "BepInEx/config/new.cfg"));
    EXPECT_EQ(read_text(p / "BepInEx/config/mod.cfg"), "cfg v1");
    EXPECT_EQ(read_text(p / "BepInEx/plugins/Mod/Mod.dll.old"), "old");
    EXPECT_EQ(inode_of(p / "BepInEx/plugins/Mod/Mod.dll"), plugin_inode);
    EXPECT_TRUE(fs::exists(p / "BepInEx/cache/more.dat"));
    EXPECT_TRUE(fs::exists(p / "BepInEx/plugins/Mod/x.log"));
    EXPECT_TRUE(fs::is_symlink(p / "BepInEx/plugins/link.txt"));
    EXPECT_TRUE(fs::is_directory(p / "BepInEx/plugins"));
    EXPECT_FALSE(fs::exists(p / ".vorda-tmp"));
    // The snapshot's own copy of the changed file was not written into.
    EXPECT_EQ(read_text(s.path / "BepInEx/config/mod.cfg"), "cfg v1");
    EXPECT_EQ(ev.steps.back(), "Restoring the snapshot");
    EXPECT_EQ(ev.messages.back(), "Snapshot 20250305-180407 restored into \"Crew\": 2 file(s) written, 2 deleted (undo: " +
                                      undo.id + ")");

    // Restoring the undo snapshot brings the changed state back.
    clock.set(2025, 3, 5, 18, 6, 0);
    ASSERT_TRUE(restore_snapshot(dir, profile, undo, no_progress(), make_cancel_flag()).ok());
    EXPECT_EQ(read_text(p / "BepInEx/config/mod.cfg"), "cfg v2 (longer)");
    EXPECT_EQ(read_text(p / "BepInEx/plugins/NewMod/New.dll"), "new");
    EXPECT_FALSE(fs::exists(p / "BepInEx/plugins/Mod/Mod.dll.old"));
    // The first snapshot still holds its state.
    EXPECT_EQ(read_text(s.path / "BepInEx/plugins/Mod/Mod.dll.old"), "old");
}

TEST_F(Snapshots, RestoreRefusals) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    Snapshot s = take("", false).value();
    size_t before = list_snapshots(dir).size();

    Profile gale = profile;
    gale.kind = ProfileKind::gale(1, "g");
    gale.allow_write = false;
    EXPECT_EQ(restore_snapshot(dir, gale, s, no_progress(), make_cancel_flag()).error().full(),
              "This profile is read-only (Gale). Allow writing on the Profiles page, or import it as a copy.");
    Snapshot not_one = s;
    not_one.path = home.root() / "profile";
    EXPECT_EQ(restore_snapshot(dir, profile, not_one, no_progress(), make_cancel_flag()).error().full(),
              "Not a snapshot folder: " + not_one.path.string());
    {
        auto lock = profile_lock(profile.path);
        ASSERT_TRUE(lock.ok());
        clock.set(2025, 3, 5, 18, 4, 8);
        auto busy = restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag());
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().full(), kProfileBusy);
        // The lock comes before the undo snapshot: another writer holding it
        // could change the files while they are copied.
        EXPECT_EQ(list_snapshots(dir).size(), before);
    }
    // A symlinked plugin folder is refused, not written through.
    fs::path outside = home.root() / "outside";
    fs::create_directories(outside);
    fs::rename(profile.path / "BepInEx/plugins", home.root() / "moved-plugins");
    fs::create_directory_symlink(outside, profile.path / "BepInEx/plugins");
    clock.set(2025, 3, 5, 18, 4, 9);
    auto r = restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Refusing to write through a symbolic link: " + (profile.path / "BepInEx/plugins").string());
    EXPECT_TRUE(fs::is_empty(outside));
    // Refused before anything was added: no undo snapshot, no staging folder.
    EXPECT_EQ(list_snapshots(dir).size(), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile.path / kStagingDirName)));

    {
        ScopedEnv no_ignore("VORDA_IGNORE_RUNNING_GAME", std::nullopt);
        FakeGame game;
        size_t count = list_snapshots(dir).size();
        EXPECT_EQ(restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag()).error().full(),
                  "Lethal Company is running – close the game first!");
        EXPECT_EQ(list_snapshots(dir).size(), count);
    }
}

// A restore that stops part of the way, by a cancel right after its first
// write or by a write that fails, has deleted nothing: every file the profile
// had is still there.
TEST_F(Snapshots, StoppedRestoreLeavesEveryFileOfTheProfile) {
    struct Case {
        const char* name;
        bool cancel_after_first_write;
        std::string error;
    };
    const Case cases[] = {
        {"cancel", true, "Cancelled"},
        {"write error", false, "Cannot write: BepInEx/plugins/Mod/Mod.dll.old"},
    };
    int minute = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        profile.id = fmt::format("0a0b0c{:02}", minute);
        dir = snapshots_dir(profile.id);
        fs::remove_all(profile.path);
        write_text(profile.path / "winhttp.dll", "w");
        write_text(profile.path / "BepInEx/plugins/Mod/Mod.dll", "mod");
        write_text(profile.path / "BepInEx/plugins/Mod/Mod.dll.old", "old");
        write_text(profile.path / "BepInEx/config/mod.cfg", "cfg v1");
        FixedClock clock(2025, 3, 5, 18, minute++, 0);
        Snapshot s = take("", false).value();

        // Every covered file changed, and two that the snapshot lacks.
        const std::vector<std::pair<std::string, std::string>> now = {
            {"winhttp.dll", "w2"},
            {"BepInEx/plugins/Mod/Mod.dll", "mod2"},
            {"BepInEx/config/mod.cfg", "cfg v2"},
            {"BepInEx/plugins/NewMod/New.dll", "new"},
            {"BepInEx/config/new.cfg", "new cfg"},
        };
        for (const auto& [rel, text] : now) {
            fs::remove(profile.path / rel);
            write_text(profile.path / rel, text);
        }
        fs::remove(profile.path / "BepInEx/plugins/Mod/Mod.dll.old");
        if (c.cancel_after_first_write) {
            write_text(profile.path / "BepInEx/plugins/Mod/Mod.dll.old", "old2");
        } else {
            // A folder with nothing a snapshot covers stands where a file goes back.
            fs::create_directories(profile.path / "BepInEx/plugins/Mod/Mod.dll.old");
            fs::create_symlink("elsewhere", profile.path / "BepInEx/plugins/Mod/Mod.dll.old/link");
        }

        CancelFlag cancel = make_cancel_flag();
        bool restoring = false;
        auto progress = [&](ProgressEvent e) {
            if (auto* st = std::get_if<ProgressStep>(&e)) restoring = st->text == "Restoring the snapshot";
            if (restoring && c.cancel_after_first_write && std::holds_alternative<ProgressCount>(e)) cancel->store(true);
        };
        clock.set(2025, 3, 5, 18, minute++, 0);
        auto r = restore_snapshot(dir, profile, s, progress, cancel);
        ASSERT_FALSE(r.ok());
        // The error names the undo snapshot, the way back.
        auto list = list_snapshots(dir);
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(r.error().short_text(), "The restore stopped; the state before the restore is in snapshot " + list[0].id);
        ASSERT_TRUE(r.error().cause());
        EXPECT_EQ(r.error().cause()->short_text(), c.error);

        size_t restored = 0;
        for (const auto& [rel, text] : now) {
            ASSERT_TRUE(fs::is_regular_file(profile.path / rel)) << rel;
            if (fs::exists(s.path / rel) && read_text(profile.path / rel) == read_text(s.path / rel)) ++restored;
        }
        if (c.cancel_after_first_write) {
            EXPECT_TRUE(fs::is_regular_file(profile.path / "BepInEx/plugins/Mod/Mod.dll.old"));
            EXPECT_EQ(restored + (read_text(profile.path / "BepInEx/plugins/Mod/Mod.dll.old") == "old"), 1u);
        } else {
            EXPECT_TRUE(fs::is_symlink(profile.path / "BepInEx/plugins/Mod/Mod.dll.old/link"));
        }
        // The undo snapshot of the whole state is listed.
        EXPECT_TRUE(list[0].undo);
        EXPECT_EQ(read_text(list[0].path / "BepInEx/config/new.cfg"), "new cfg");
    }
}

// A file and a folder trade places: the extra ones in the way go, the
// snapshot's come back.
TEST_F(Snapshots, RestorePutsAFileWhereAFolderIsAndBack) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    write_text(profile.path / "BepInEx/plugins/Single", "one file");
    write_text(profile.path / "BepInEx/plugins/Split/a.dll", "a");
    Snapshot s = take("", false).value();
    fs::remove(profile.path / "BepInEx/plugins/Single");
    write_text(profile.path / "BepInEx/plugins/Single/inner/x.dll", "x");
    write_text(profile.path / "BepInEx/plugins/Single/y.dll", "y");
    fs::remove_all(profile.path / "BepInEx/plugins/Split");
    write_text(profile.path / "BepInEx/plugins/Split", "now a file");

    clock.set(2025, 3, 5, 18, 5, 0);
    Events ev;
    auto undo = restore_snapshot(dir, profile, s, ev.callback(), make_cancel_flag());
    ASSERT_TRUE(undo.ok()) << undo.error().full();
    ASSERT_TRUE(undo.value());
    EXPECT_EQ(read_text(profile.path / "BepInEx/plugins/Single"), "one file");
    EXPECT_EQ(read_text(profile.path / "BepInEx/plugins/Split/a.dll"), "a");
    EXPECT_EQ(ev.messages.back(), "Snapshot 20250305-180407 restored into \"Crew\": 2 file(s) written, 3 deleted (undo: " +
                                      undo.value()->id + ")");
    // And back again through the undo snapshot.
    clock.set(2025, 3, 5, 18, 6, 0);
    ASSERT_TRUE(restore_snapshot(dir, profile, **undo, no_progress(), make_cancel_flag()).ok());
    EXPECT_EQ(read_text(profile.path / "BepInEx/plugins/Single/inner/x.dll"), "x");
    EXPECT_EQ(read_text(profile.path / "BepInEx/plugins/Split"), "now a file");
}

// The undo snapshot of a restore and the kept snapshot of an owner's files
// before an update may each be the only copy of what was taken away.
TEST_F(Snapshots, UndoAndKeptSnapshotsShowAsAutomaticAndAreNeverPruned) {
    // The text of an automatic snapshot of the four files, taken now, with its one more key.
    auto automatic_json = [](const char* id, const char* label, const char* key) {
        return fmt::format(R"({{
  "id": "{}",
  "created": "{}",
  "label": "{}",
  "auto": true,
  "files": 4,
  "pack_version": null,
  "{}": true
}})",
                           id, format_rfc3339(local_now()), label, key);
    };
    FixedClock clock(2025, 3, 5, 18, 0, 0);
    Snapshot manual = take("m", false).value();
    write_text(profile.path / "BepInEx/config/mod.cfg", "cfg v2");
    clock.set(2025, 3, 5, 18, 1, 0);
    auto undo = restore_snapshot(dir, profile, manual, no_progress(), make_cancel_flag());
    ASSERT_TRUE(undo.ok()) << undo.error().full();
    ASSERT_TRUE(undo.value());
    EXPECT_EQ(read_text(undo.value()->path / "snapshot.json"),
              automatic_json("20250305-180100", "before restoring 20250305-180000", "undo"));
    clock.set(2025, 3, 5, 18, 2, 0);
    auto kept = take_kept_snapshot(dir, profile, "before update 7", no_progress(), make_cancel_flag());
    ASSERT_TRUE(kept.ok()) << kept.error().full();
    EXPECT_EQ(read_text(kept->path / "snapshot.json"), automatic_json("20250305-180200", "before update 7", "keep"));
    // Every other snapshot.json keeps its six keys.
    for (const char* key : {"undo", "keep"}) EXPECT_EQ(read_text(manual.path / "snapshot.json").find(key), std::string::npos);
    for (int i = 0; i < 4; ++i) {
        clock.set(2025, 3, 5, 19, 0, i);
        ASSERT_TRUE(take("a", true).ok());
    }
    std::vector<std::string> ids;
    for (const auto& s : list_snapshots(dir)) ids.push_back(s.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"20250305-190003", "20250305-190002", "20250305-190001", "20250305-180200",
                                             "20250305-180100", "20250305-180000"}));
    auto listed = list_snapshots(dir);
    EXPECT_TRUE(listed[3].auto_ && listed[3].keep && !listed[3].undo);
    EXPECT_TRUE(listed[4].auto_ && listed[4].undo && !listed[4].keep);
    EXPECT_FALSE(listed[0].undo || listed[0].keep);
}

// A listing that cannot see every file fails with the path it could not
// read: a snapshot taken from it would miss files and say nothing, and a
// restore would delete what its listing of the snapshot lacked.
TEST_F(Snapshots, AFolderThatCannotBeReadFailsTheSnapshotAndNamesIt) {
    testing::DeepTreeCleanup cleanup{profile.path};
    const fs::path locked = profile.path / "BepInEx/plugins/Locked";
    write_text(locked / "hidden.dll", "h");
    // A file one byte too long for the profile's folder.
    const size_t room = PATH_MAX - 1 - profile.path.native().size() - 1;
    const std::string over = path_of_length("BepInEx/config/Deep", room + 1);
    struct Case {
        const char* name;
        bool lock;
        fs::path named;
    } cases[] = {{"unreadable folder", true, locked}, {"path too long", false, profile.path / over}};
    int second = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::permissions(locked, c.lock ? fs::perms::none : fs::perms::owner_all);
        if (!c.lock) testing::write_deep_file(profile.path, over, "deep");
        FixedClock clock(2025, 3, 5, 18, 0, second++);
        std::optional<Result<Snapshot>> taken;
        std::optional<Result<std::vector<std::string>>> listed;
        testing::without_mode_override([&] {
            taken.emplace(take("", false));
            listed.emplace(collect_snapshot_files(profile.path));
        });
        ASSERT_FALSE(taken->ok());
        EXPECT_EQ(taken->error().short_text(), "Cannot read: " + c.named.string());
        ASSERT_FALSE(listed->ok());
        EXPECT_EQ(listed->error().short_text(), "Cannot read: " + c.named.string());
        EXPECT_TRUE(list_snapshots(dir).empty());
        EXPECT_TRUE(fs::is_empty(dir));
    }
    fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(Snapshots, ARestoreWhoseSnapshotCannotBeListedChangesNothing) {
    FixedClock clock(2025, 3, 5, 18, 0, 0);
    Snapshot s = take("", false).value();
    write_text(profile.path / "BepInEx/plugins/NewMod/New.dll", "new");
    write_text(profile.path / "BepInEx/config/mod.cfg", "cfg v2");
    const fs::path locked = s.path / "BepInEx/config";
    fs::permissions(locked, fs::perms::none);
    clock.set(2025, 3, 5, 18, 1, 0);
    std::optional<Result<std::optional<Snapshot>>> r;
    testing::without_mode_override([&] { r.emplace(restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag())); });
    fs::permissions(locked, fs::perms::owner_all);
    ASSERT_FALSE(r->ok());
    EXPECT_EQ(r->error().short_text(), "Cannot read: " + locked.string());
    EXPECT_EQ(read_text(profile.path / "BepInEx/plugins/NewMod/New.dll"), "new");
    EXPECT_EQ(read_text(profile.path / "BepInEx/config/mod.cfg"), "cfg v2");
    EXPECT_EQ(list_snapshots(dir).size(), 1u) << "no undo snapshot either";
}

// The snapshot folder's path is longer than the profile's: a file that fits
// below the profile is still the snapshot's, though the snapshot's own path
// to it runs past PATH_MAX.
TEST_F(Snapshots, AFileNearThePathLimitIsRestoredNotDeleted) {
    testing::DeepTreeCleanup cleanup{profile.path};
    const size_t room = PATH_MAX - 1 - profile.path.native().size() - 1;
    const std::string longest = path_of_length("BepInEx/plugins/Deep", room);
    testing::write_deep_file(profile.path, longest, "deep v1");
    FixedClock clock(2025, 3, 5, 18, 0, 0);
    auto s = take("", false);
    ASSERT_TRUE(s.ok()) << s.error().full();
    testing::DeepTreeCleanup snapshot_cleanup{s->path};
    ASSERT_GT((s->path / longest).native().size(), static_cast<size_t>(PATH_MAX));
    EXPECT_EQ(s->files, 5u);

    // Unchanged, it is the snapshot's: not deleted, and nothing to restore.
    clock.set(2025, 3, 5, 18, 1, 0);
    auto undo = restore_snapshot(dir, profile, *s, no_progress(), make_cancel_flag());
    ASSERT_TRUE(undo.ok()) << undo.error().full();
    EXPECT_FALSE(undo.value());
    EXPECT_EQ(read_text(profile.path / longest), "deep v1");

    // Changed, it is written back from the snapshot's copy, linked again.
    fs::remove(profile.path / longest);
    write_text(profile.path / longest, "deep v2");
    clock.set(2025, 3, 5, 18, 2, 0);
    auto again = restore_snapshot(dir, profile, *s, no_progress(), make_cancel_flag());
    ASSERT_TRUE(again.ok()) << again.error().full();
    ASSERT_TRUE(again.value());
    testing::DeepTreeCleanup again_cleanup{again.value()->path};
    EXPECT_EQ(read_text(profile.path / longest), "deep v1");
    struct stat in_snapshot;
    auto snap_dir = open_dir_in_profile(s->path, fs::path(longest).parent_path(), false);
    ASSERT_TRUE(snap_dir.ok());
    ASSERT_EQ(::fstatat(snap_dir->get(), fs::path(longest).filename().c_str(), &in_snapshot, 0), 0);
    EXPECT_EQ(inode_of(profile.path / longest), in_snapshot.st_ino);
}

// A profile whose BepInEx folder is a link (to a folder on this file system
// or on another one): the restore writes and deletes through that link as the
// listing reads through it, and the link stays a link. A link below it is
// refused before the undo snapshot.
TEST_F(Snapshots, RestoreThroughTheProfilesLinkedBepInExFolder) {
    struct Case {
        const char* name;
        fs::path parent;
    };
    std::vector<Case> cases = {{"same file system", home.root()}};
    char tmpl[] = "/dev/shm/vorda-test-XXXXXX";
    struct stat shm, here;
    if (::stat("/dev/shm", &shm) == 0 && ::stat(home.root().c_str(), &here) == 0 && shm.st_dev != here.st_dev &&
        ::mkdtemp(tmpl))
        cases.push_back({"other file system", tmpl});
    int minute = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        profile.id = fmt::format("0a0b0d{:02}", minute);
        dir = snapshots_dir(profile.id);
        const fs::path real = c.parent / "real-bepinex";
        fs::remove_all(profile.path);
        fs::create_directories(profile.path);
        write_text(profile.path / "winhttp.dll", "w");
        write_text(real / "plugins/Mod/Mod.dll", "mod");
        write_text(real / "config/mod.cfg", "cfg v1");
        fs::create_directory_symlink(real, profile.path / "BepInEx");
        FixedClock clock(2025, 3, 6, 18, minute++, 0);
        Snapshot s = take("", false).value();
        EXPECT_EQ(s.files, 3u);

        write_text(real / "config/mod.cfg", "cfg v2");
        write_text(real / "plugins/New/New.dll", "new");
        fs::remove(real / "plugins/Mod/Mod.dll");
        clock.set(2025, 3, 6, 18, minute++, 0);
        auto undo = restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag());
        ASSERT_TRUE(undo.ok()) << undo.error().full();
        ASSERT_TRUE(undo.value());
        EXPECT_TRUE(fs::is_symlink(profile.path / "BepInEx"));
        EXPECT_EQ(read_text(real / "config/mod.cfg"), "cfg v1");
        EXPECT_EQ(read_text(real / "plugins/Mod/Mod.dll"), "mod");
        EXPECT_FALSE(fs::exists(real / "plugins/New"));
        EXPECT_FALSE(fs::exists(profile.path / kStagingDirName));
        EXPECT_EQ(read_text(undo.value()->path / "BepInEx/config/mod.cfg"), "cfg v2");

        // A link deeper inside: refused, and nothing is added.
        const fs::path elsewhere = c.parent / "elsewhere";
        fs::create_directories(elsewhere);
        fs::rename(real / "config", c.parent / "moved-config");
        fs::create_directory_symlink(elsewhere, real / "config");
        const size_t count = list_snapshots(dir).size();
        clock.set(2025, 3, 6, 18, minute++, 0);
        auto refused = restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag());
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().full(), "Refusing to write through a symbolic link: " + (profile.path / "BepInEx/config").string());
        EXPECT_TRUE(fs::is_empty(elsewhere));
        EXPECT_EQ(list_snapshots(dir).size(), count);
        EXPECT_FALSE(fs::exists(profile.path / kStagingDirName));
        fs::remove(profile.path / "BepInEx");
    }
    if (cases.size() > 1) fs::remove_all(tmpl);
}

// The config editor's backups are the user's own and stay out of the modpack:
// no snapshot takes them, and a restore neither deletes nor brings one back.
// A restore that finds the profile as the snapshot holds it changes nothing
// and adds no undo snapshot, however often it is asked.
TEST_F(Snapshots, EditorBackupsStayOutAndARestoreWithNothingToDoAddsNoSnapshot) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    const fs::path config = profile.path / "BepInEx/config";
    write_text(config / "mod.cfg.bak-20250305-180000", "cfg v0");
    Snapshot s = take("", false).value();
    EXPECT_EQ(s.files, 4u);
    EXPECT_FALSE(fs::exists(s.path / "BepInEx/config/mod.cfg.bak-20250305-180000"));
    // Backups made after it, and one from before that the user removed.
    fs::remove(config / "mod.cfg.bak-20250305-180000");
    write_text(config / "mod.cfg.bak-20250305-180500", "cfg v1");
    write_text(config / "Sub/x.json.bak-20250305-180500-2", "{}");

    for (int i = 0; i < 3; ++i) {
        clock.set(2025, 3, 5, 18, 6, i);
        auto r = restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag());
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_FALSE(r.value()) << "undo snapshot " << r.value()->id;
    }
    EXPECT_EQ(list_snapshots(dir).size(), 1u);
    EXPECT_FALSE(fs::exists(profile.path / kStagingDirName));
    EXPECT_EQ(nothing_to_restore_text(s), "Nothing to restore: the profile already matches snapshot 20250305-180407");
    set_ui_language(UiLanguage::Hungarian);
    EXPECT_EQ(nothing_to_restore_text(s), "Nincs mit visszaállítani: a profil már megegyezik a(z) 20250305-180407 pillanatképpel");
    set_ui_language(UiLanguage::English);

    // One change: restored, with an undo snapshot of the profile's files only.
    write_text(config / "mod.cfg", "cfg v2");
    clock.set(2025, 3, 5, 18, 7, 0);
    auto r = restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag());
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_TRUE(r.value());
    EXPECT_EQ(r.value()->files, 4u);
    EXPECT_EQ(read_text(config / "mod.cfg"), "cfg v1");
    EXPECT_EQ(read_text(config / "mod.cfg.bak-20250305-180500"), "cfg v1");
    EXPECT_EQ(read_text(config / "Sub/x.json.bak-20250305-180500-2"), "{}");
    EXPECT_FALSE(fs::exists(config / "mod.cfg.bak-20250305-180000"));
    EXPECT_FALSE(fs::exists(r.value()->path / "BepInEx/config/mod.cfg.bak-20250305-180500"));
}

TEST_F(Snapshots, UndoLabelFollowsTheInterfaceLanguage) {
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    Snapshot s = take("", false).value();
    write_text(profile.path / "BepInEx/config/mod.cfg", "cfg v2");
    set_ui_language(UiLanguage::Hungarian);
    clock.set(2025, 3, 5, 18, 4, 8);
    auto undo = restore_snapshot(dir, profile, s, no_progress(), make_cancel_flag());
    set_ui_language(UiLanguage::English);
    ASSERT_TRUE(undo.ok()) << undo.error().full();
    ASSERT_TRUE(undo.value());
    EXPECT_EQ(undo.value()->label, "a(z) 20250305-180407 visszaállítása előtt");
}

}  // namespace
}  // namespace vorda
