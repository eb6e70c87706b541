/*
 * Runs the two clean-up calls on real folders under a temporary home: one removes staging folders
 * and unfinished snapshot or profile folders, the other deletes a profile's BepInEx cache. The
 * tests lay out a folder tree, call the function, and compare the bytes it reports with what is
 * gone from disk. Refusals are matched by their exact text, and the files that had to survive are
 * then looked up again.
 */
#include "diagnostics/maintenance.hpp"

#include <gtest/gtest.h>

#include "lib/unfinished_folder.hpp"
#include "profiles/snapshots.hpp"
#include "scope/scope.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {
// The kind stays at its default, so a test that needs a read-only profile sets it itself. The
// fixed id matters where folders are named after it, as in the snapshot test.
Profile profile_at(const fs::path& p) {
    Profile pr;
    pr.id = "0a1b2c3d";
    pr.name = "P";
    pr.path = p;
    return pr;
}
}  // namespace

TEST(CleanTempFolders, RemovesBothStagingFoldersAndCountsBytes) {
    TempHome home;
    Profile p = profile_at(home.root() / "profile");
    fs::create_directories(p.path);
    // With no staging folder present the call succeeds with 0 bytes; it is not an error.
    auto none = clean_temp_folders(p);
    ASSERT_TRUE(none.ok());
    EXPECT_EQ(none.value(), 0u);

    // The expected total is 100 + 20 + 3 = 123 bytes: files in subfolders count, the four bytes of
    // keep.txt do not.
    write_text(p.path / ".vorda-tmp/abc.part", std::string(100, 'x'));
    write_text(p.path / ".vorda-tmp/sub/def", std::string(20, 'x'));
    write_text(p.path / ".brevik-tmp/old", std::string(3, 'x'));
    write_text(p.path / "BepInEx/keep.txt", "keep");
    // A read-only Gale profile is cleaned too.
    p.kind = ProfileKind::gale(1, "g");
    auto r = clean_temp_folders(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r.value(), 123u);
    EXPECT_FALSE(fs::exists(p.path / ".vorda-tmp"));
    EXPECT_FALSE(fs::exists(p.path / ".brevik-tmp"));
    EXPECT_TRUE(fs::exists(p.path / "BepInEx/keep.txt"));

    // held has to stay in scope: while this lock exists the clean-up returns the busy error.
    auto held = profile_lock(p.path);
    ASSERT_TRUE(held.ok());
    auto busy = clean_temp_folders(p);
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().full(), kProfileBusy);
}

// The profile's clean-up also takes what a killed snapshot or import left:
// marked folders that nothing names. Whole ones and unmarked ones stay.
TEST(CleanTempFolders, RemovesUnfinishedSnapshotAndProfileFolders) {
    TempHome home;
    Profile p = profile_at(home.data() / "profiles" / "0a1b2c3d");
    fs::create_directories(p.path / "BepInEx");
    const fs::path snaps = snapshots_dir(p.id);
    write_text(snaps / "20260101-000000" / kUnfinishedMarkerName, "x");
    write_text(snaps / "20260101-000000/BepInEx/plugins/a.dll", "a");
    write_text(snaps / "20260102-000000/BepInEx/plugins/a.dll", "unmarked");
    // A sibling of the profile's own folder, so the clean-up has to look beyond the folder it was
    // given.
    write_text(home.data() / "profiles/0000dead" / kUnfinishedMarkerName, "x");
    write_text(p.path / kUnfinishedMarkerName, "x");  // named: it only loses its marker
    auto r = clean_temp_folders(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_FALSE(fs::exists(snaps / "20260101-000000"));
    EXPECT_TRUE(fs::exists(snaps / "20260102-000000/BepInEx/plugins/a.dll"));
    EXPECT_FALSE(fs::exists(home.data() / "profiles/0000dead"));
    EXPECT_TRUE(fs::is_directory(p.path / "BepInEx"));
    EXPECT_FALSE(fs::exists(p.path / kUnfinishedMarkerName));
}

TEST(ClearBepInExCache, RefusalsAndLinks) {
    TempHome home;
    Profile p = profile_at(home.root() / "profile");
    write_text(p.path / "BepInEx/cache/chainloader_typeloader.dat", std::string(50, 'x'));
    write_text(home.root() / "outside/precious", std::string(7, 'x'));

    // Shares its path with p, so the 50 bytes counted further down also show that this refused
    // call deleted nothing.
    Profile gale = p;
    gale.kind = ProfileKind::gale(1, "g");
    {
        ScopedEnv running("VORDA_IGNORE_RUNNING_GAME", std::nullopt);  // read-only is checked first anyway
        auto r = clear_bepinex_cache(gale);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full(),
                  "This profile is read-only (Gale). Allow writing on the Profiles page, or import it as a copy.");
    }
    auto r = clear_bepinex_cache(p);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r.value(), 50u);
    EXPECT_FALSE(fs::exists(p.path / "BepInEx/cache"));

    // A cache that is a link to a folder elsewhere: only the link goes.
    fs::create_directory_symlink(home.root() / "outside", p.path / "BepInEx/cache");
    r = clear_bepinex_cache(p);
    ASSERT_TRUE(r.ok());
    // Zero, because the seven bytes behind the link are neither freed nor counted.
    EXPECT_EQ(r.value(), 0u);
    EXPECT_TRUE(fs::exists(home.root() / "outside/precious"));
    // symlink_status looks at the link itself; a plain exists follows it and would report a
    // dangling link as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(p.path / "BepInEx/cache")));

    // BepInEx itself a link: refused, nothing removed.
    Profile linked = profile_at(home.root() / "linked");
    fs::create_directories(linked.path);
    write_text(home.root() / "real-bepinex/cache/x", "x");
    fs::create_directory_symlink(home.root() / "real-bepinex", linked.path / "BepInEx");
    auto refused = clear_bepinex_cache(linked);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(),
              "Symlink inside the profile; not deleting it: " + (linked.path / "BepInEx").string());
    EXPECT_TRUE(fs::exists(home.root() / "real-bepinex/cache/x"));
}
