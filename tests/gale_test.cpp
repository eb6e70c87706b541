/*
 * Runs read_gale_profiles against a throwaway home whose Gale data folder is put into one state
 * after another: absent, folders only, a readable database, one with a bad row, one that cannot be
 * opened or copied, and one with rows still in the write-ahead log. Each test builds its state
 * with file calls and GaleDb, calls the reader, then checks the returned profiles and often the
 * log text. TMPDIR points into the same home, so the reader's temporary folders can be counted
 * afterwards. An unreadable database must give the folder listing and a log line; a readable one
 * without rows for the game gives an empty list.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "lib/applog.hpp"
#include "gale/gale.hpp"
#include "support/config_helpers.hpp"
#include "support/gale_db.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::GaleDb;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_text;

class Gale : public ::testing::Test {
protected:
    void SetUp() override {
        start_log();
        // TMPDIR names this folder, so it must exist before the reader runs;
        // leftover_temp_folders() would also throw while iterating a missing one.
        fs::create_directories(tmp_root());
    }
    std::string log() const { return testing::log_text(home); }
    fs::path profiles() const { return home.gale() / "lethal-company/profiles"; }
    fs::path tmp_root() const { return home.root() / "tmp"; }
    // Names left behind in the temporary folder by the reader.
    size_t leftover_temp_folders() const {
        size_t n = 0;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that adds 1 or 0.
        for (const auto& e : fs::directory_iterator(tmp_root()))
            n += e.path().filename().native().rfind("vorda-gale-", 0) == 0;
        return n;
    }
    TempHome home;
    // Must stay below home: members are built in declaration order and this initialiser calls
    // home.root().
    ScopedEnv tmpdir{"TMPDIR", (home.root() / "tmp").string()};
};

TEST_F(Gale, NoDataFolderGivesNothing) {
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(log().find("Gale"), std::string::npos);
}

TEST_F(Gale, FolderListingWithoutDatabase) {
    // Made out of order and in mixed case: a plain byte sort would put "Beta" first, so the
    // expected alpha, Beta, gamma shows that case is ignored.
    for (const char* n : {"gamma", "Beta", "alpha"}) fs::create_directories(profiles() / n);
    write_text(profiles() / "file.txt", "x");
    // The listing leaves out both the plain file and this link to a folder, so five entries give
    // three profiles.
    fs::create_directory_symlink(profiles() / "alpha", profiles() / "zlink");
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[0].name, "alpha");
    EXPECT_EQ((*r)[1].name, "Beta");
    EXPECT_EQ((*r)[2].name, "gamma");
    for (const auto& g : *r) {
        EXPECT_EQ(g.id, -1);
        EXPECT_FALSE(g.from_database);
        EXPECT_TRUE(g.mods.empty());
        EXPECT_TRUE(g.pull_before_launch);
        EXPECT_EQ(g.path, profiles() / g.name);
    }
    EXPECT_EQ(log().find("Gale"), std::string::npos);

    // A missing profiles folder is an empty success, but a file standing in its place is an error
    // that names the path.
    fs::remove_all(profiles());
    write_text(profiles(), "not a folder");
    auto bad = read_gale_profiles(home.gale());
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().short_text(), "Cannot read: " + profiles().string());
}

TEST_F(Gale, DatabaseRowsWithModsSyncAndActive) {
    fs::path a = profiles() / "A", b = profiles() / "B";
    fs::create_directories(a);
    fs::create_directories(home.root() / "real");
    fs::create_directory_symlink(home.root() / "real", b);
    GaleDb db(home.gale());
    db.set_prefs(R"({"pullBeforeLaunch":false})");
    // Of the four mod entries two are kept: the second has no "enabled" and counts as enabled. The
    // third has no fullName and 7 is no object, hence "skipped 2" in the log. The owner's name is
    // only spaces, so the trimmed displayName "Anna" is used.
    db.add_profile(1, "First", a.string(),
                   R"([{"fullName":"BepInEx-BepInExPack-5.4.2100","enabled":false},{"fullName":"A-B-1.0.0"},
                       {"enabled":true},7])",
                   R"({"owner":{"name":"   ","displayName":"  Anna  "}})");
    db.add_profile(2, "Second", b.string(), nullptr, R"({"owner":"x"})");
    // Malformed JSON in either column does not reject the row: it comes back without mods, and no
    // "skipped" line is logged for it.
    db.add_profile(3, "Gone", (profiles() / "Gone").string(), "not json", "{bad");
    // Shares the folder of row 1, so only its game can be what keeps it out of the result.
    db.add_profile(4, "OtherGame", a.string(), "[]", nullptr, "risk-of-rain-2");
    db.set_active(2);
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_EQ(r->size(), 3u);
    const GaleProfile& g1 = (*r)[0];
    EXPECT_EQ(g1.id, 1);
    EXPECT_TRUE(g1.from_database);
    ASSERT_EQ(g1.mods.size(), 2u);
    EXPECT_FALSE(g1.mods[0].enabled);
    EXPECT_TRUE(g1.mods[1].enabled);
    // The version is found although this BepInEx entry is disabled.
    EXPECT_EQ(gale_bepinex_version(g1), "5.4.2100");
    EXPECT_EQ(g1.synced_from, "Anna");
    EXPECT_FALSE(g1.pull_before_launch);
    EXPECT_FALSE(g1.active_in_gale);
    EXPECT_FALSE(g1.folder_missing);
    const GaleProfile& g2 = (*r)[1];
    EXPECT_TRUE(g2.active_in_gale);
    EXPECT_TRUE(g2.mods.empty());
    EXPECT_FALSE(g2.synced_from);
    EXPECT_FALSE(g2.folder_missing);  // a link to an existing folder counts
    const GaleProfile& g3 = (*r)[2];
    EXPECT_TRUE(g3.folder_missing);
    EXPECT_TRUE(g3.mods.empty());
    EXPECT_FALSE(gale_bepinex_version(g3));
    std::string l = log();
    EXPECT_NE(l.find("Gale profile First: skipped 2 local or unknown mods"), std::string::npos);
    EXPECT_EQ(l.find("Gale profile Gone: skipped"), std::string::npos);
    EXPECT_EQ(leftover_temp_folders(), 0u);
}

TEST_F(Gale, NoRowsForTheGameIsNotAFallback) {
    // A listing would return this folder, so the empty result shows that the database's answer was
    // taken.
    fs::create_directories(profiles() / "Folder");
    GaleDb db(home.gale(), false);
    db.add_profile(1, "Other", "/x", "[]", nullptr, "valheim");
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
}

TEST_F(Gale, MissingPrefsTableMeansPullBeforeLaunch) {
    fs::create_directories(profiles() / "A");
    GaleDb db(home.gale(), false);
    db.add_profile(1, "A", (profiles() / "A").string(), "[]");
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    // With no stored preference the value is true, the same as for profiles that come from the
    // listing.
    EXPECT_TRUE((*r)[0].pull_before_launch);
}

TEST_F(Gale, BadRowFallsBackToListingWithLogLine) {
    fs::create_directories(profiles() / "Listed");
    {
        GaleDb db(home.gale());
        // One row with a null name makes the reader give up the whole database, not just that row;
        // the profile then comes from its folder.
        db.add_profile(1, nullptr, (profiles() / "Listed").string(), "[]");
    }
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_FALSE((*r)[0].from_database);
    EXPECT_NE(log().find("Cannot read the Gale database, listing folders instead: Invalid column type Null at index: 1"),
              std::string::npos)
        << log();
    EXPECT_EQ(leftover_temp_folders(), 0u);
}

TEST_F(Gale, UnopenableDatabaseFallsBack) {
    fs::create_directories(profiles() / "Listed");
    write_text(home.gale() / "data.sqlite3", "this is not a database, just some text long enough to be read as one");
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_NE(log().find("Cannot read the Gale database, listing folders instead: "), std::string::npos);
    EXPECT_EQ(leftover_temp_folders(), 0u);
}

TEST_F(Gale, DatabaseCopyFailureFallsBackWithoutRetry) {
    fs::create_directories(profiles() / "Listed");
    fs::create_directories(home.gale());
    // A regular file by its state whose reading fails (for root as well).
    fs::create_symlink("/proc/self/mem", home.gale() / "data.sqlite3");
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_FALSE((*r)[0].from_database);
    // The line names Gale's file only, not the private copy's place.
    EXPECT_NE(log().find("listing folders instead: Cannot copy: " + (home.gale() / "data.sqlite3").string() + ": "),
              std::string::npos)
        << log();
    EXPECT_EQ(log().find("vorda-gale-"), std::string::npos) << log();
    EXPECT_EQ(leftover_temp_folders(), 0u);
}

TEST_F(Gale, WalFileIsCopiedAlong) {
    fs::create_directories(profiles() / "W");
    GaleDb db(home.gale());
    db.exec("PRAGMA journal_mode=WAL");
    // Without automatic checkpoints, and with db still open during the read, the new row stays in
    // the -wal file. A copy of data.sqlite3 alone would lack it.
    db.exec("PRAGMA wal_autocheckpoint=0");
    db.add_profile(1, "InWal", (profiles() / "W").string(), "[]");
    ASSERT_TRUE(fs::exists(home.gale() / "data.sqlite3-wal"));
    auto r = read_gale_profiles(home.gale());
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].name, "InWal");
}

}  // namespace
}  // namespace vorda
