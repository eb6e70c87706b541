/*
 * Exercises the code that keeps a list of game profiles and their folders on disk: naming,
 * creating, renaming, deleting, copying, adopting existing folders and following Gale's records.
 * Most cases work in a throwaway home from TempHome, keep the list in a local AppConfig, call a
 * library function and then compare the result with the list in memory and the files on disk.
 * Error texts are mostly compared word for word, so a change of wording in the library has to be
 * made here too. The last group goes one layer down, to the writers that take a profile root and a
 * relative path; those must refuse links on the way and leave no temporary names behind.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/applog.hpp"
#include "lib/pathutil.hpp"
#include "lib/unique_fd.hpp"
#include "lib/unfinished_folder.hpp"
#include "profiles/folders.hpp"
#include "gale/gale.hpp"
#include "lib/paths.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profile_fs.hpp"
#include "profiles/profiles.hpp"
#include "scope/scope.hpp"
#include "support/config_helpers.hpp"
#include "support/gale_db.hpp"
#include "support/file_size_limit.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::inode_of;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;
using testing::Events;
using testing::FakeGame;

// gtest builds a new fixture object for each test, so no test sees another's home. As a member,
// home is already constructed when SetUp starts the log, and log() reads back from that same home.
class Profiles : public ::testing::Test {
protected:
    void SetUp() override { start_log(); }
    std::string log() const { return testing::log_text(home); }
    // Only works out the path and creates nothing. Tests that need the folder make it themselves
    // or leave that to create_profile, and one puts a plain file there on purpose.
    fs::path profiles_dir() const { return home.data() / "profiles"; }
    TempHome home;
};

// ---- Names and ids ---------------------------------------------------------------

TEST(ProfileNames, CleaningAndLimits) {
    EXPECT_EQ(check_profile_name("  Friends  ").value(), "Friends");
    // Control characters are dropped, not turned into spaces, so the letters on both sides of the
    // newline join up.
    EXPECT_EQ(check_profile_name("a\nb").value(), "ab");
    EXPECT_EQ(check_profile_name("x\xC2\x85y").value(), "xy");  // U+0085 is a control character
    // The bytes C2 A0 are U+00A0 and E3 80 80 are U+3000. Both count as white space at the ends of
    // a name although each takes more than one byte, so trimming has to work on code points.
    EXPECT_EQ(check_profile_name("\xC2\xA0 name \xE3\x80\x80").value(), "name");
    // Emptiness is judged after cleaning: none of these inputs has a character left once white
    // space and controls are gone, and they get the same message as a name that was empty from the
    // start.
    for (const char* empty : {"", " \t ", "\x01\x02", "\x7f"})
        EXPECT_EQ(check_profile_name(empty).error().full(), "Enter a profile name.") << empty;
    // Each "\xC3\xA9" is one character in two bytes. Eighty of them make 160 bytes and still pass,
    // while the 81st is refused, which shows that the limit counts characters and not bytes.
    std::string eighty;
    for (int i = 0; i < 80; ++i) eighty += "\xC3\xA9";
    EXPECT_EQ(check_profile_name(eighty).value(), eighty);
    EXPECT_EQ(check_profile_name(eighty + "\xC3\xA9").error().full(), "The name is too long (at most 80 characters).");
    // U+009F is the last of the C1 control characters and goes; U+00A0 is the next code point and
    // stays, since this function removes controls only and leaves white space in the middle alone.
    EXPECT_EQ(remove_control_chars("a\x1f\xC2\x9f\xC2\xA0z"), "a\xC2\xA0z");
    // Bidirectional controls would show the name reversed; their neighbours stay.
    struct Case {
        const char* in;
        const char* out;
    } bidi[] = {
        {"\u202Egnp.exe", "gnp.exe"},       {"a\u202Ab\u202Bc\u202Cd\u202De", "abcde"},
        {"\u2066x\u2067y\u2068z\u2069", "xyz"}, {"\u200Eleft\u200F", "left"},
        {"\u061Cx", "x"},                   {"\u2065\u2029\u202F\u2070", "\u2065\u2029\u202F\u2070"},
    };
    // The last row holds the code points that border the removed ranges: U+2029 and U+202F around
    // U+202A to U+202E, and U+2065 and U+2070 around U+2066 to U+2069. The separator and the
    // narrow space stand in the middle of that string, where trimming cannot reach them.
    for (const auto& c : bidi) {
        auto r = check_profile_name(c.in);
        ASSERT_TRUE(r.ok()) << c.in;
        EXPECT_EQ(r.value(), c.out) << c.in;
    }
    // The order matters here too: the two direction controls go, the space is trimmed, and only
    // then is the name found to be empty.
    EXPECT_EQ(check_profile_name("\u202E\u2066 ").error().full(), "Enter a profile name.");
}

TEST(ProfileIds, HexAndUniqueAgainstFolders) {
    // Eight lowercase hex digits, over enough draws that a missing leading zero or an uppercase
    // digit would very likely show.
    for (int i = 0; i < 200; ++i) {
        std::string id = random_hex_id();
        ASSERT_EQ(id.size(), 8u);
        for (char c : id) ASSERT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
    TempHome home;
    fs::path dir = home.data() / "profiles";
    fs::create_directories(dir);
    // Taken names: a listed profile and a folder; new ids never repeat them.
    std::vector<Profile> listed{testing::profile_of("00000000")};
    // Each round turns its id into a real folder, so the set of taken names grows while the list
    // stays at one entry. Ids from earlier rounds are therefore known only from the disk, and
    // new_profile_id has to look in both places.
    for (int i = 0; i < 50; ++i) {
        std::string id = new_profile_id(listed, dir);
        EXPECT_NE(id, "00000000");
        EXPECT_FALSE(fs::exists(dir / id));
        fs::create_directory(dir / id);
    }
}

// ---- Create, rename, delete ----------------------------------------------------------

TEST_F(Profiles, CreateAddsRecordFolderAndActiveProfile) {
    // With the clock held still, the creation time can be compared with a second call to
    // local_now() below. With a running clock the two readings could fall into different seconds.
    testing::FixedClock clock(2025, 3, 5, 18, 4, 7);
    AppConfig c;
    auto id = create_profile(c, "  First ");
    ASSERT_TRUE(id.ok()) << id.error().full();
    ASSERT_EQ(c.profiles.size(), 1u);
    // This reference points into c.profiles and is used only until the next create_profile,
    // because adding a record may move the existing ones in memory.
    const Profile& p = c.profiles[0];
    EXPECT_EQ(p.id, id.value());
    EXPECT_EQ(p.name, "First");
    EXPECT_TRUE(p.kind.is_managed());
    EXPECT_EQ(p.path, profiles_dir() / id.value());
    EXPECT_TRUE(p.allow_write);
    // A new profile starts with an empty BepInEx folder, so there is no pack version to record
    // yet.
    EXPECT_FALSE(p.link || p.bepinex_pack);
    EXPECT_EQ(p.created, format_rfc3339(local_now()));
    EXPECT_TRUE(fs::is_directory(p.path / "BepInEx"));
    EXPECT_TRUE(fs::is_empty(p.path / "BepInEx"));
    EXPECT_EQ(c.active_profile, id.value());

    // Only the first profile becomes active by itself; a later one must not take over from a valid
    // choice.
    auto second = create_profile(c, "Second");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(c.active_profile, id.value());
    // An active id that names no listed profile counts as no choice at all, so the next new
    // profile becomes the active one.
    c.active_profile = "gone";
    auto third = create_profile(c, "Third");
    EXPECT_EQ(c.active_profile, third.value());

    AppConfig before = c;
    EXPECT_EQ(create_profile(c, " ").error().full(), "Enter a profile name.");
    EXPECT_EQ(c.profiles.size(), before.profiles.size());
}

TEST_F(Profiles, CreateFailsCleanlyWhenTheFolderCannotBeMade) {
    // The parent has to exist so that a plain file can take the place of the profiles folder. No
    // directory can be made below a file, which forces the failure without depending on
    // permissions.
    fs::create_directories(home.data());
    write_text(profiles_dir(), "a file in the way");
    AppConfig c;
    auto r = create_profile(c, "x");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().short_text(), "Cannot create: " + profiles_dir().string());
    // The record may only join the list once its folder exists; otherwise a failed creation would
    // leave an entry that points at nothing.
    EXPECT_TRUE(c.profiles.empty());
}

TEST_F(Profiles, Rename) {
    AppConfig c;
    std::string id = create_profile(c, "Old").value();
    EXPECT_TRUE(rename_profile(c, id, " New ").ok());
    EXPECT_EQ(c.profiles[0].name, "New");
    // Both the id and the name are wrong here, and the answer is about the name: it is checked
    // before the profile is looked up.
    EXPECT_EQ(rename_profile(c, "nope", "").error().full(), "Enter a profile name.");
    EXPECT_EQ(rename_profile(c, "nope", "x").error().full(), "No such profile: nope");
}

TEST_F(Profiles, DeleteManagedFolderAndRecord) {
    AppConfig c;
    std::string a = create_profile(c, "A").value();
    std::string b = create_profile(c, "B").value();
    // Copied out now, because once A is deleted, index 0 belongs to B.
    fs::path folder = c.profiles[0].path;
    write_text(folder / "BepInEx/plugins/x.dll", "x");
    // A link inside points outside; deleting must not follow it.
    fs::path outside = home.root() / "outside";
    write_text(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, folder / "BepInEx/link");
    // fs::canonical throws for a path that does not exist, so the cache name has to be worked out
    // while the folder is still there.
    fs::path cache_file = hash_cache_path(fs::canonical(folder));
    write_text(cache_file, "{}");

    ASSERT_TRUE(delete_profile_files(c, a, true).ok());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
    EXPECT_FALSE(fs::exists(cache_file));
    ASSERT_EQ(c.profiles.size(), 1u);
    // Deleting the active profile hands the role to one that remains. When the last one goes,
    // further down, the choice becomes unset instead of keeping a dead id.
    EXPECT_EQ(c.active_profile, b);

    // Folder already gone: only the record goes.
    fs::remove_all(c.profiles[0].path);
    ASSERT_TRUE(delete_profile_files(c, b, true).ok());
    EXPECT_TRUE(c.profiles.empty());
    EXPECT_FALSE(c.active_profile);
    // An unknown id is an error in both modes, so a second delete of the same profile is reported
    // and not taken for a success.
    EXPECT_EQ(delete_profile_files(c, b, true).error().full(), "No such profile: " + b);
    EXPECT_EQ(delete_profile_files(c, b, false).error().full(), "No such profile: " + b);
}

// The scans name their caches (the hash cache, the plugin index) after the
// stored path; a profile reached through a link leaves no cache behind, nor
// does one whose folder is gone.
TEST_F(Profiles, DeleteRemovesTheCachesOfTheStoredPath) {
    // Runs the whole case once for each cache naming function. Both have the same signature, so
    // they can share one list of function pointers.
    for (auto cache_of : {hash_cache_path, plugin_index_cache_path}) {
        SCOPED_TRACE(cache_of("x").filename().string());
        // A home of its own for each round, so cache files and folders from the first round cannot
        // affect the second. create_profile puts its folders under this home, which is why the
        // link below points into it.
        TempHome case_home;
        AppConfig c;
        std::string a = create_profile(c, "A").value();
        std::string b = create_profile(c, "B").value();
        fs::path via = case_home.root() / "via";
        fs::create_directory_symlink(case_home.data() / "profiles", via);
        // Rewrites the stored paths to run through the link while the folders stay where they are.
        // Each profile now has two spellings, the stored one and the real one.
        for (Profile& p : c.profiles) p.path = via / p.path.filename();
        // Guards the setup: if both spellings were equal, the first two cache names below would be
        // the same file and the test would prove less than it seems to.
        ASSERT_NE(fs::canonical(c.profiles[0].path), c.profiles[0].path);
        // In order: A by its stored path, A by its real path, B by its stored path. Deleting A
        // must remove the first two and leave the third, which belongs to another profile.
        std::vector<fs::path> caches = {cache_of(c.profiles[0].path), cache_of(fs::canonical(c.profiles[0].path)),
                                        cache_of(c.profiles[1].path)};
        for (const fs::path& f : caches) write_text(f, "{}");

        const fs::path folder_a = fs::canonical(c.profiles[0].path);
        ASSERT_TRUE(delete_profile_files(c, a, true).ok());
        EXPECT_FALSE(fs::exists(folder_a));
        EXPECT_FALSE(fs::exists(caches[0]));
        EXPECT_FALSE(fs::exists(caches[1]));
        EXPECT_TRUE(fs::exists(caches[2]));

        // B is now at index 0. With its real folder gone the stored path no longer resolves, so
        // the cache can only be found from the stored text itself.
        fs::remove_all(fs::canonical(c.profiles[0].path));
        ASSERT_TRUE(delete_profile_files(c, b, true).ok());
        EXPECT_FALSE(fs::exists(caches[2]));
        // The link is the user's own way to the folder and not part of a profile, so it has to
        // outlive both deletions.
        EXPECT_TRUE(fs::exists(via));
    }
}

TEST_F(Profiles, DeleteRefusals) {
    AppConfig c;
    fs::path user_folder = home.root() / "mine";
    fs::create_directories(user_folder / "BepInEx");
    // The folder and Gale entries are refused for their kind alone. This one has allow_write set,
    // which shows that permission to write into a folder does not include permission to delete it.
    c.profiles.push_back(testing::profile_of("11111111", "F", ProfileKind::folder(), user_folder, true));
    c.profiles.push_back(testing::profile_of("22222222", "G", ProfileKind::gale(3, "g"), user_folder, false));
    // The right kind in the wrong place: a managed record whose path lies outside the profiles
    // folder, as a hand-edited config could hold. The kind alone must not be enough to delete a
    // tree.
    fs::path stray = home.root() / "elsewhere";
    fs::create_directories(stray);
    c.profiles.push_back(testing::profile_of("33333333", "M", ProfileKind::managed(), stray, true));
    fs::create_directories(profiles_dir());
    // The path "profiles/." names the profiles folder itself. If it passed as lying inside that
    // folder, one delete would take every managed profile with it.
    c.profiles.push_back(testing::profile_of("44444444", "Root", ProfileKind::managed(), profiles_dir() / ".", true));
    AppConfig before = c;

    const std::string only_managed =
        "Only files of VORDA's own (managed) profiles can be deleted. Remove this profile from the list instead.";
    EXPECT_EQ(delete_profile_files(c, "11111111", true).error().full(), only_managed);
    EXPECT_EQ(delete_profile_files(c, "22222222", true).error().full(), only_managed);
    EXPECT_EQ(delete_profile_files(c, "33333333", true).error().full(),
              "The profile is not in the VORDA profiles folder, not deleting: " + stray.string());
    // Compares only the beginning of the message, so the test does not depend on how the path with
    // its trailing dot is spelled out.
    EXPECT_EQ(delete_profile_files(c, "44444444", true).error().full().rfind("The profile is not in the VORDA", 0), 0u);
    // A refusal must leave the list exactly as it was, so whole records are compared and not just
    // their number.
    EXPECT_EQ(c.profiles, before.profiles);
    EXPECT_TRUE(fs::exists(stray));
    EXPECT_TRUE(fs::exists(profiles_dir()));

    // Removing from the list keeps the folder.
    ASSERT_TRUE(delete_profile_files(c, "11111111", false).ok());
    EXPECT_TRUE(fs::exists(user_folder / "BepInEx"));
    EXPECT_EQ(c.profiles.size(), 3u);
}

TEST_F(Profiles, DeleteRefusedWhileTheGameRunsOrTheProfileIsBusy) {
    AppConfig c;
    std::string id = create_profile(c, "A").value();
    fs::path folder = c.profiles[0].path;
    {
        // Takes the lock that a running operation on this profile would hold. The block ends
        // before the next check, so that the second refusal can only come from the running game.
        auto lock = profile_lock(fs::canonical(folder));
        ASSERT_TRUE(lock.ok());
        EXPECT_EQ(delete_profile_files(c, id, true).error().full(), kProfileBusy);
    }
    {
        // Takes the variable out of the environment for this block, so that a value set by whoever
        // runs the tests cannot change the outcome.
        ScopedEnv no_ignore("VORDA_IGNORE_RUNNING_GAME", std::nullopt);
        FakeGame game;
        EXPECT_EQ(delete_profile_files(c, id, true).error().full(),
                  "The game is running – close it before deleting the profile files.");
    }
    // Both refusals have to come before the first change: the folder and the record are still
    // there.
    EXPECT_TRUE(fs::exists(folder));
    EXPECT_EQ(c.profiles.size(), 1u);
}

// ---- Path comparisons ------------------------------------------------------------

TEST(PathComparisons, SamePathCanonicalAndWithin) {
    TempHome home;
    fs::path a = home.root() / "a";
    fs::create_directories(a / "b");
    fs::create_directory_symlink(a, home.root() / "link");
    EXPECT_TRUE(same_path(a, home.root() / "link"));
    EXPECT_TRUE(same_path(a.string() + "//", a));
    // Neither of these paths exists, so there is nothing on disk to resolve, and doubled and
    // trailing slashes have to be evened out in the text alone.
    EXPECT_TRUE(same_path(home.root() / "x//y/", home.root() / "x/y"));
    EXPECT_FALSE(same_path(a, a / "b"));
    // Follows links where the path can be resolved and otherwise hands back the path it was given,
    // so callers get a usable path either way.
    EXPECT_EQ(canonical_or_given(home.root() / "link"), fs::canonical(a));
    EXPECT_EQ(canonical_or_given("/no/such/thing"), fs::path("/no/such/thing"));
    EXPECT_TRUE(real_path_is_within(a / "b", a));
    EXPECT_TRUE(real_path_is_within(a, a));
    // The text of this path does not start with a, but it resolves to a/b. The comparison is made
    // on real locations.
    EXPECT_TRUE(real_path_is_within(home.root() / "link" / "b", a));
    EXPECT_FALSE(real_path_is_within(a, a / "b"));
    // A path that cannot be resolved counts as outside even though its text begins with a. Callers
    // therefore cannot use this for a file they are about to create.
    EXPECT_FALSE(real_path_is_within(a / "missing", a));
    EXPECT_FALSE(real_path_is_within(home.root() / "ab", a));
}

TEST(PathComparisons, ManagedAreas) {
    // The second folder is matched without regard to case, and something must follow its name, if
    // only a slash: "BepInEx/core/" counts, while "BepInEx/plugins" in the next list does not. The
    // first folder has to be spelled exactly, so "bepinex/plugins/a.dll" fails.
    for (const char* yes : {"BepInEx/Plugins/a.dll", "BepInEx/core/", "BepInEx/patchers/x/y.dll", "BepInEx/MONOMOD/a"})
        EXPECT_TRUE(is_profile_managed_path(yes)) << yes;
    for (const char* no : {"BepInEx/plugins", "bepinex/plugins/a.dll", "BepInEx/config/a.cfg", "winhttp.dll"})
        EXPECT_FALSE(is_profile_managed_path(no)) << no;
}

// ---- Copies ---------------------------------------------------------------------

void make_profile_tree(const fs::path& p) {
    // Eleven files, of which a copy takes six. The five left out are other.txt, the cache file,
    // the dump and the two logs. The copy tests below check the total of 6, so a file added here
    // may change their numbers.
    write_text(p / "winhttp.dll", "w");
    write_text(p / "doorstop_config.ini", "d");
    write_text(p / "other.txt", "not copied");
    write_text(p / "BepInEx/plugins/Mod/Mod.dll", "mod");
    write_text(p / "BepInEx/plugins/Mod/Mod.dll.old", "old");
    write_text(p / "BepInEx/core/BepInEx.dll", "core");
    write_text(p / "BepInEx/config/mod.cfg", "cfg");
    write_text(p / "BepInEx/cache/c.dat", "cache");
    write_text(p / "BepInEx/dumps/d.txt", "dump");
    write_text(p / "BepInEx/LogOutput.log", "log");
    write_text(p / "BepInEx/plugins/Mod/trace.log", "log");
    // An uncommon mode, so a copy that keeps the permissions can be told from one that merely got
    // the usual default.
    fs::permissions(p / "BepInEx/config/mod.cfg", fs::perms(0640));
}

TEST_F(Profiles, CopyLinksModsCopiesTheRestAndSkipsCaches) {
    fs::path src = home.root() / "src";
    make_profile_tree(src);
    // One link below BepInEx and one at the top of the profile under a name of the mod loader's.
    // Each must be skipped with a message of its own, which is where the count of 2 at the end
    // comes from.
    fs::create_symlink(src / "other.txt", src / "BepInEx/plugins/link.txt");
    fs::create_symlink(src / "other.txt", src / ".doorstop_version");
    // The config editor's backup stays with the profile it was made in.
    write_text(src / "BepInEx/config/mod.cfg.bak-20261216-084839", "cfg before");
    AppConfig c;
    Profile source_profile = testing::profile_of("aaaaaaaa", "Source", ProfileKind::folder(), src, true);
    // Both fields are set to something other than their default, so the checks below show that
    // they were carried over from the source record.
    source_profile.bepinex_pack = "5.4.2100";
    source_profile.custom_args = "--args";
    c.profiles.push_back(source_profile);
    Events ev;
    auto id = copy_profile_by_id(c, "aaaaaaaa", " Copy ", ev.callback(), make_cancel_flag());
    ASSERT_TRUE(id.ok()) << id.error().full();
    const Profile* p = c.find_profile(id.value());
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Copy");
    EXPECT_TRUE(p->kind.is_managed());
    EXPECT_TRUE(p->allow_write);
    EXPECT_EQ(p->custom_args, "--args");
    EXPECT_EQ(p->bepinex_pack, "5.4.2100");
    fs::path dst = p->path;
    EXPECT_EQ(dst.parent_path(), profiles_dir());

    // The same inode means a hard link: mod files take no extra disk space in a copy. That works
    // only because the profile writers replace a file instead of changing it in place, which would
    // alter the source as well.
    EXPECT_EQ(inode_of(dst / "BepInEx/plugins/Mod/Mod.dll"), inode_of(src / "BepInEx/plugins/Mod/Mod.dll"));
    EXPECT_EQ(inode_of(dst / "BepInEx/core/BepInEx.dll"), inode_of(src / "BepInEx/core/BepInEx.dll"));
    EXPECT_EQ(read_text(dst / "BepInEx/plugins/Mod/Mod.dll.old"), "old");
    // The config file has to be a separate file. Settings are meant to differ between profiles,
    // and a shared inode would let an edit made in place reach both of them.
    EXPECT_NE(inode_of(dst / "BepInEx/config/mod.cfg"), inode_of(src / "BepInEx/config/mod.cfg"));
    EXPECT_EQ(read_text(dst / "BepInEx/config/mod.cfg"), "cfg");
    EXPECT_EQ(testing::file_mode(dst / "BepInEx/config/mod.cfg"), 0640u);
    EXPECT_EQ(read_text(dst / "winhttp.dll"), "w");
    EXPECT_NE(inode_of(dst / "winhttp.dll"), inode_of(src / "winhttp.dll"));
    // symlink_status looks at the name itself, so a link that was copied over would be caught even
    // if its target did not exist.
    for (const char* gone : {"other.txt", ".doorstop_version", "BepInEx/cache", "BepInEx/dumps", "BepInEx/LogOutput.log",
                             "BepInEx/plugins/Mod/trace.log", "BepInEx/plugins/link.txt",
                             "BepInEx/config/mod.cfg.bak-20261216-084839"})
        EXPECT_FALSE(fs::exists(fs::symlink_status(dst / gone))) << gone;

    EXPECT_EQ(ev.steps, (std::vector<std::string>{"Collecting files", "Copying files"}));
    // winhttp, doorstop_config, Mod.dll, Mod.dll.old, BepInEx.dll, mod.cfg
    EXPECT_EQ(ev.counts.front(), (std::pair<uint64_t, uint64_t>{0, 6}));
    EXPECT_EQ(ev.counts.back(), (std::pair<uint64_t, uint64_t>{6, 6}));
    // The three hard links are Mod.dll, Mod.dll.old and BepInEx.dll; the two loader files at the
    // top and mod.cfg are real copies.
    EXPECT_EQ(ev.messages.back(), "6 files imported (3 hardlinked, the rest copied).");
    int skipped = 0;
    for (const auto& m : ev.messages) skipped += m.rfind("Skipped (symbolic link): ", 0) == 0;
    EXPECT_EQ(skipped, 2);
}

TEST_F(Profiles, CopyCountsAndLinkedBepInExFolder) {
    fs::path real = home.root() / "real-bepinex";
    // With 120 files, progress is reported at 0, after 50, after 100 and at the end: two full
    // steps and a rest of 20. A round 100 would not show that the last report comes at the total
    // as well as at each step.
    for (int i = 0; i < 120; ++i) write_text(real / "plugins" / ("m" + std::to_string(i) + ".dll"), "x");
    fs::path src = home.root() / "src";
    fs::create_directories(src);
    // Links inside the tree are skipped, but BepInEx itself may be one. The copy then gets a real
    // folder of that name, whose mods are hard-linked to the files behind the link.
    fs::create_directory_symlink(real, src / "BepInEx");
    AppConfig c;
    Events ev;
    auto id = copy_profile(c, "Copy", src, ev.callback(), make_cancel_flag());
    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_EQ(ev.counts, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 120}, {50, 120}, {100, 120}, {120, 120}}));
    EXPECT_FALSE(fs::is_symlink(c.profiles[0].path / "BepInEx"));
    EXPECT_EQ(inode_of(c.profiles[0].path / "BepInEx/plugins/m7.dll"), inode_of(real / "plugins/m7.dll"));

    fs::path empty = home.root() / "empty";
    // With nothing to copy, the starting report and the final one are the same pair, and it must
    // be sent once, not twice.
    fs::create_directories(empty / "BepInEx");
    Events ev2;
    ASSERT_TRUE(copy_profile(c, "E", empty, ev2.callback(), make_cancel_flag()).ok());
    EXPECT_EQ(ev2.counts, (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}}));
    EXPECT_EQ(ev2.messages.back(), "0 files imported (0 hardlinked, the rest copied).");
}

TEST_F(Profiles, CopyAcrossFileSystemsCopiesEverything) {
    struct stat shm, here;
    // Hard links cannot cross file systems, so the test needs a source on another device than the
    // test home. Where /dev/shm is absent or on the same device, it is skipped instead of failing.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(home.root().c_str(), &here) != 0 || shm.st_dev == here.st_dev)
        GTEST_SKIP() << "no second file system at hand";
    // mkdtemp writes the chosen name back into its argument, so this has to be an array that can
    // be changed and not a pointer to a literal.
    char tmpl[] = "/dev/shm/vorda-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    fs::path src = fs::path(tmpl) / "src";
    make_profile_tree(src);
    AppConfig c;
    testing::Events ev;
    auto id = copy_profile(c, "Copy", src, ev.callback(), make_cancel_flag());
    // Cleans up before the assertions, since a failing ASSERT leaves the function at once. It also
    // makes the read at the end stronger: the source is gone by then.
    fs::remove_all(tmpl);
    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_EQ(ev.messages.back(), "6 files imported (0 hardlinked, the rest copied).");
    EXPECT_EQ(read_text(c.profiles[0].path / "BepInEx/plugins/Mod/Mod.dll"), "mod");
}

TEST_F(Profiles, CopyFailuresLeaveNoFolder) {
    AppConfig c;
    fs::path none = home.root() / "plain";
    fs::create_directories(none);
    EXPECT_EQ(copy_profile(c, "x", none, no_progress(), make_cancel_flag()).error().full(),
              "No BepInEx folder in this folder, not a mod profile: " + none.string());
    EXPECT_EQ(copy_profile(c, "x", home.root() / "missing", no_progress(), make_cancel_flag()).error().full(),
              "Folder does not exist: " + (home.root() / "missing").string());
    // The folder is unusable as well, yet the name is what gets reported, so names are checked
    // first.
    EXPECT_EQ(copy_profile(c, "", none, no_progress(), make_cancel_flag()).error().full(), "Enter a profile name.");
    // Accepts either a missing profiles folder or an empty one: these refusals may not leave a new
    // profile folder behind.
    EXPECT_FALSE(fs::exists(profiles_dir()) && !fs::is_empty(profiles_dir()));

    fs::path src = home.root() / "src";
    make_profile_tree(src);
    CancelFlag cancel = make_cancel_flag();
    // Raised before the call, so the cancelled path is reached every time without any timing
    // between threads.
    cancel->store(true);
    auto r = copy_profile(c, "x", src, no_progress(), cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Cancelled");
    {
        // The lock is on the source, not on the new profile. A copy must not read a tree that
        // another operation may be changing.
        auto lock = profile_lock(src);
        ASSERT_TRUE(lock.ok());
        auto busy = copy_profile(c, "x", src, no_progress(), make_cancel_flag());
        ASSERT_FALSE(busy.ok());
        EXPECT_EQ(busy.error().full(), kProfileBusy);
    }
    // fs::is_empty throws for a missing path, so the profiles folder itself has to exist by now.
    // What must be gone is the new folder inside it, after the cancelled run and the busy one
    // alike.
    EXPECT_TRUE(fs::is_empty(profiles_dir()));
    EXPECT_TRUE(c.profiles.empty());
    EXPECT_EQ(copy_profile_by_id(c, "nope", "x", no_progress(), make_cancel_flag()).error().full(),
              "No such profile: nope");
}

// A new profile's folder carries vorda's marker until config.json names the
// profile. What an import or a copy killed on the way leaves (marked, named
// by nothing) goes with the next new profile; a named one only loses its
// marker, and neither an unmarked folder nor one still being built is touched.
TEST_F(Profiles, AnUnfinishedProfileFolderIsRemovedByTheNextNewOne) {
    AppConfig c;
    auto id = create_profile(c, "Made");
    ASSERT_TRUE(id.ok()) << id.error().full();
    const fs::path made = profiles_dir() / id.value();
    // create_profile changes only the list in memory, so the marker stays until save_config has
    // written the id to disk. If the program died in between, the folder would still be recognised
    // as unfinished.
    EXPECT_TRUE(fs::exists(made / kUnfinishedMarkerName));
    ASSERT_TRUE(save_config(c).ok());
    EXPECT_FALSE(fs::exists(made / kUnfinishedMarkerName));

    // Marked as a builder that is gone leaves it: no one holds the marker.
    auto left_by_a_kill = [&](const std::string& name) {
        write_text(profiles_dir() / name / kUnfinishedMarkerName, "x");
        write_text(profiles_dir() / name / "BepInEx/plugins/Mod.dll", "mod");
    };
    left_by_a_kill("0000dead");
    // Puts the marker back on a folder that the saved config names. The next sweep has to take the
    // marker off and keep the contents.
    left_by_a_kill(id.value());  // named: killed after the save, before the marker went
    left_by_a_kill("00c0ffee");  // named only in config.json, by another program since
    write_text(profiles_dir() / "0000beef/BepInEx/plugins/Mod.dll", "not marked");
    fs::create_directories(profiles_dir() / "0000b0b0");
    // Marks the folder from this running process, unlike the plain marker files above, so it
    // stands for a build still under way. The matching remove_unfinished_folder at the end of the
    // test clears it away.
    ASSERT_TRUE(mark_folder_unfinished(profiles_dir() / "0000b0b0").ok());
    std::string stored = read_text(home.config() / "config.json");
    // Inserts a key in front of the first "name" in the saved file, so the id stands in
    // config.json but not in c. If the sweep asked only the list in memory, it would delete this
    // folder.
    write_text(home.config() / "config.json", stored.replace(stored.find("\"name\""), 0, "\"note\": \"00c0ffee\", "));

    fs::path src = home.root() / "src";
    make_profile_tree(src);
    // Any new profile sets off the sweep, and here it is a copy. The checks after it go through
    // the folders one by one: abandoned, named, named only on disk, unmarked, and still being
    // built.
    auto copied = copy_profile(c, "Copy", src, no_progress(), make_cancel_flag());
    ASSERT_TRUE(copied.ok()) << copied.error().full();
    EXPECT_FALSE(fs::exists(profiles_dir() / "0000dead"));
    EXPECT_TRUE(fs::exists(made / "BepInEx/plugins/Mod.dll"));
    EXPECT_FALSE(fs::exists(made / kUnfinishedMarkerName));
    EXPECT_TRUE(fs::exists(profiles_dir() / "00c0ffee/BepInEx/plugins/Mod.dll"));
    EXPECT_FALSE(fs::exists(profiles_dir() / "00c0ffee" / kUnfinishedMarkerName));
    EXPECT_TRUE(fs::exists(profiles_dir() / "0000beef/BepInEx/plugins/Mod.dll"));
    EXPECT_TRUE(fs::exists(profiles_dir() / "0000b0b0" / kUnfinishedMarkerName));
    // The copy's own marker is still there because the config has not been saved since.
    EXPECT_TRUE(fs::exists(profiles_dir() / copied.value() / kUnfinishedMarkerName));
    (void)remove_unfinished_folder(profiles_dir() / "0000b0b0");
}

TEST_F(Profiles, CopyOfGaleProfileTakesTheVersionFromGale) {
    fs::path gale_profile = home.gale() / "lethal-company/profiles/Friends";
    make_profile_tree(gale_profile);
    testing::GaleDb db(home.gale());
    // copy_profile gets only a folder and no record with a version in it, so the version must come
    // from the database row for that path: "BepInEx-BepInExPack-5.4.2100" yields 5.4.2100.
    db.add_profile(4, "Friends", gale_profile.string(),
                   R"([{"fullName":"BepInEx-BepInExPack-5.4.2100","enabled":true}])");
    AppConfig c;
    auto id = copy_profile(c, "Mine", gale_profile, no_progress(), make_cancel_flag());
    ASSERT_TRUE(id.ok()) << id.error().full();
    EXPECT_EQ(c.profiles[0].bepinex_pack, "5.4.2100");
}

// ---- Adding folders and importing Gale profiles ------------------------------------

GaleProfile gale_record(int64_t id, std::string name, fs::path path, bool from_db = true) {
    GaleProfile g;
    g.id = id;
    g.name = std::move(name);
    g.path = std::move(path);
    g.from_database = from_db;
    // Looked up on disk at the moment of the call, so a test has to create the folder first if the
    // record is to count as present.
    g.folder_missing = !fs::is_directory(g.path);
    return g;
}

TEST_F(Profiles, FolderWarning) {
    fs::path f = home.root() / "pick";
    EXPECT_EQ(profile_folder_warning(f), "The folder does not exist.");
    fs::create_directories(f);
    // An empty folder gives no warning, since there is nothing in it that speaks against a new
    // profile.
    EXPECT_EQ(profile_folder_warning(f), std::nullopt);
    EXPECT_EQ(profile_folder_warning("/"), "Cannot be the target folder.");
    EXPECT_EQ(profile_folder_warning(home.user_home()), "Cannot be the target folder.");
    // One unrelated file is enough for the warning. After that, either the game's executable or a
    // BepInEx folder silences it, and each is tried on its own.
    write_text(f / "notes.txt", "x");
    EXPECT_EQ(profile_folder_warning(f)->rfind("This folder does not look like a Gale profile", 0), 0u);
    write_text(f / "Lethal Company.exe", "");
    EXPECT_EQ(profile_folder_warning(f), std::nullopt);
    fs::remove(f / "Lethal Company.exe");
    fs::create_directories(home.root() / "bep");
    // A link to a folder counts as a BepInEx folder too, in line with the copy, which accepts one
    // as well.
    fs::create_directory_symlink(home.root() / "bep", f / "BepInEx");
    EXPECT_EQ(profile_folder_warning(f), std::nullopt);
}

TEST_F(Profiles, AddFolderKinds) {
    fs::path gp = home.gale() / "lethal-company/profiles";
    fs::path known = gp / "Known";
    fs::path unknown = gp / "Unknown";
    fs::path plain = home.root() / "plain";
    for (const auto& p : {known, unknown, plain}) fs::create_directories(p);
    GaleProfile k = gale_record(7, "Known In Gale", known);
    k.mods = {new_mod_ref("BepInEx", "BepInExPack", "5.4.2100")};
    std::vector<GaleProfile> gale{k};

    AppConfig c;
    auto a = add_profile_folder(c, "K", known, gale);
    ASSERT_TRUE(a.ok()) << a.error().full();
    // Valid only until the next add_profile_folder, which may move the records; the later lookups
    // therefore go by id again.
    const Profile& pk = *c.find_profile(a.value());
    EXPECT_TRUE(pk.kind.is_gale());
    EXPECT_EQ(pk.kind.gale_id, 7);
    // The name in Gale is kept apart from the profile's own name, which is the "K" passed in.
    // Following a moved profile later compares this stored Gale name.
    EXPECT_EQ(pk.kind.gale_name, "Known In Gale");
    EXPECT_EQ(pk.bepinex_pack, "5.4.2100");
    // A folder that belongs to Gale is added without write permission, while the plain folder
    // further down gets it.
    EXPECT_FALSE(pk.allow_write);
    EXPECT_EQ(pk.path, fs::canonical(known));

    auto u = add_profile_folder(c, "U", unknown, gale);
    ASSERT_TRUE(u.ok());
    const Profile& pu = *c.find_profile(u.value());
    // The folder lies where Gale keeps its profiles, but no record matches it. It is still treated
    // as Gale's, with -1 for the unknown id and the folder's own name as the Gale name.
    EXPECT_EQ(pu.kind, ProfileKind::gale(-1, "Unknown"));
    EXPECT_FALSE(pu.bepinex_pack);

    auto f = add_profile_folder(c, "P", plain, gale);
    ASSERT_TRUE(f.ok());
    EXPECT_TRUE(c.find_profile(f.value())->kind.is_folder());
    EXPECT_TRUE(c.find_profile(f.value())->allow_write);

    // Already listed: the same id, nothing added.
    size_t n = c.profiles.size();
    // The trailing slash shows that the search for a listed folder compares locations and not
    // text. The new name "again" is dropped along with the request.
    EXPECT_EQ(add_profile_folder(c, "again", plain.string() + "/", gale).value(), f.value());
    EXPECT_EQ(c.profiles.size(), n);
}

TEST_F(Profiles, AddFolderRefusals) {
    fs::path gp = home.gale() / "lethal-company/profiles";
    fs::path inside_gale = gp / "G/deeper";
    fs::create_directories(inside_gale);
    fs::path outside_profile = home.root() / "ext/Profile";
    fs::create_directories(outside_profile / "BepInEx");
    fs::path missing_profile = home.root() / "gone/Profile";
    // The first record has a real folder outside Gale's own directory, so the refusals for a part
    // or a parent of it must come from the records. The second points to a folder that does not
    // exist.
    std::vector<GaleProfile> gale{gale_record(1, "Ext", outside_profile), gale_record(2, "Gone", missing_profile)};

    const std::string own =
        "This folder is Gale's own folder or part of it and cannot be a profile. Your Gale profiles are in the \"Your "
        "Gale profiles\" list below.";
    AppConfig c;
    EXPECT_EQ(add_profile_folder(c, "x", gp, gale).error().full(), own + " (" + gp.string() + ")");
    EXPECT_EQ(add_profile_folder(c, "x", inside_gale, gale).error().full(), own + " (" + inside_gale.string() + ")");
    EXPECT_EQ(add_profile_folder(c, "x", outside_profile / "BepInEx", gale).error().full(),
              "This folder is part of a Gale profile and cannot be a separate profile. Add the Gale profile itself "
              "instead (in the \"Your Gale profiles\" list below). (" +
                  (outside_profile / "BepInEx").string() + ")");
    EXPECT_EQ(add_profile_folder(c, "x", home.root() / "ext", gale).error().full(),
              "This folder contains Gale profiles and cannot be a profile itself. Pick a specific profile folder. (" +
                  (home.root() / "ext").string() + ")");
    // A Gale profile whose folder is missing does not refuse its parent.
    fs::create_directories(home.root() / "gone");
    EXPECT_TRUE(add_profile_folder(c, "x", home.root() / "gone", gale).ok());

    EXPECT_EQ(add_profile_folder(c, "x", home.user_home(), {}).error().full(),
              "Cannot be the target folder: " + fs::canonical(home.user_home()).string());
    EXPECT_EQ(add_profile_folder(c, "x", "/", {}).error().full(), "Cannot be the target folder: /");
    // The same "/" as one line above, now with records. It contains the Gale profile under ext,
    // and that more helpful message is given before the general one about the target folder.
    EXPECT_EQ(add_profile_folder(c, "x", "/", gale).error().full().rfind("This folder contains Gale profiles", 0), 0u);
    write_text(home.root() / "file", "x");
    EXPECT_EQ(add_profile_folder(c, "x", home.root() / "file", {}).error().full(),
              "Folder does not exist: " + (home.root() / "file").string());
    // Not listed in c, so the refusal comes from where the folder lies and not from a matching
    // record.
    fs::create_directories(profiles_dir() / "deadbeef");
    EXPECT_EQ(add_profile_folder(c, "x", profiles_dir() / "deadbeef", {}).error().full(),
              "This is an VORDA profile folder – pick it from the list on the left.");
    fs::create_directories(home.data() / "snapshots/x");
    EXPECT_EQ(add_profile_folder(c, "x", home.data() / "snapshots/x", {}).error().full(),
              "Cannot be the target folder: " + fs::canonical(home.data() / "snapshots/x").string());
    // This folder was added a few lines up, so a lookup would find it. The empty name is refused
    // before that.
    EXPECT_EQ(add_profile_folder(c, "", home.root() / "gone", {}).error().full(), "Enter a profile name.");
}

TEST_F(Profiles, ListedFolderProfileBecomesGaleAndManagedStays) {
    fs::path gp = home.gale() / "lethal-company/profiles/Crew";
    fs::create_directories(gp);
    AppConfig c;
    std::string id = add_profile_folder(c, "Crew", gp, {}).value();  // no database: unknown folder
    // Without records the folder was added as a Gale one with an unknown id. Kind and permission
    // are set by hand to get a profile listed as an ordinary, writable folder.
    c.find_profile(id)->kind = ProfileKind::folder();
    c.find_profile(id)->allow_write = true;
    GaleProfile g = gale_record(9, "Crew G", gp);
    g.mods = {new_mod_ref("BepInEx", "BepInExPack", "5.4.2100")};
    // Adding the listed folder again, now with a matching record, changes the existing entry: same
    // id, but Gale kind, pack version filled in and write permission withdrawn. The log line
    // checked below tells the user why the profile became read-only.
    EXPECT_EQ(add_profile_folder(c, "whatever", gp, {g}).value(), id);
    const Profile& p = *c.find_profile(id);
    EXPECT_EQ(p.kind, ProfileKind::gale(9, "Crew G"));
    EXPECT_FALSE(p.allow_write);
    EXPECT_EQ(p.bepinex_pack, "5.4.2100");
    EXPECT_NE(log().find("Crew: the folder is a Gale profile (Crew G), now read-only"), std::string::npos);

    std::string managed = create_profile(c, "M").value();
    // A Gale record that points into a managed profile must not turn it into a read-only Gale one,
    // so the import is refused and the kind stays.
    GaleProfile at_managed = gale_record(10, "M", c.find_profile(managed)->path);
    EXPECT_EQ(import_profile(c, at_managed).error().full(),
              "This folder is already an VORDA managed profile: " + c.find_profile(managed)->path.string());
    EXPECT_TRUE(c.find_profile(managed)->kind.is_managed());
    // Importing what is already listed returns the existing id, the same as adding the folder
    // does.
    EXPECT_EQ(import_profile(c, g).value(), id);
}

TEST_F(Profiles, ImportGaleProfile) {
    fs::path gp = home.gale() / "lethal-company/profiles/Long";
    fs::create_directories(gp);
    // Ninety characters exceed the limit of 80 for profile names. The import does not fail over
    // this: the profile gets the stand-by name "Gale profile", while the full name stays in its
    // kind so it can still be matched with Gale.
    GaleProfile g = gale_record(5, std::string(90, 'n'), gp);
    g.mods = {new_mod_ref("BepInEx", "BepInExPack", "5.4.2100")};
    AppConfig c;
    auto id = import_profile(c, g);
    ASSERT_TRUE(id.ok()) << id.error().full();
    const Profile& p = *c.find_profile(id.value());
    EXPECT_EQ(p.name, "Gale profile");
    EXPECT_EQ(p.kind, ProfileKind::gale(5, std::string(90, 'n')));
    EXPECT_EQ(p.path, gp);
    EXPECT_FALSE(p.allow_write);
    EXPECT_EQ(p.bepinex_pack, "5.4.2100");

    GaleProfile listing = gale_record(5, "L", home.gale() / "lethal-company/profiles/Other", false);
    fs::create_directories(listing.path);
    // The record was built before its folder existed, so gale_record set this to true and it has
    // to be corrected by hand.
    listing.folder_missing = false;
    // An id that does not come from the database says nothing lasting about the profile, so the
    // import stores -1 in place of the 5.
    EXPECT_EQ(c.find_profile(import_profile(c, listing).value())->kind.gale_id, -1);

    GaleProfile missing = gale_record(6, "M", home.root() / "nowhere");
    EXPECT_EQ(import_profile(c, missing).error().full(), "Gale profile folder not found: " + missing.path.string());
}

TEST_F(Profiles, GaleRowsCannotPointAtProtectedFolders) {
    AppConfig c;
    for (const fs::path& bad : {fs::path("/"), home.user_home(), home.data(), home.config()}) {
        // The folders have to exist, or the import would fail because they are missing and not
        // because of where they lie.
        fs::create_directories(bad);
        GaleProfile g = gale_record(3, "Evil", bad);
        auto r = import_profile(c, g);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().full().rfind("Cannot be the target folder: ", 0), 0u) << r.error().full();
    }
    EXPECT_TRUE(c.profiles.empty());

    fs::path gp = home.gale() / "lethal-company/profiles/P";
    fs::create_directories(gp);
    std::vector<Profile> profiles{testing::profile_of("aaaaaaaa", "P", ProfileKind::gale(3, "P"), gp)};
    // The stored folder must be gone, since a profile whose folder is still there would give no
    // reason to follow a move. Id and name both match the record, so only the protected target
    // stops the change.
    fs::remove_all(gp);
    auto moved = follow_moved_gale_profiles(profiles, {gale_record(3, "P", home.user_home())});
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(profiles[0].path, gp);
}

TEST_F(Profiles, FollowMovedGaleProfiles) {
    fs::path gp = home.gale() / "lethal-company/profiles";
    fs::path old_dir = gp / "Old", new_dir = gp / "New", keep = gp / "Keep", other = gp / "Other";
    // old_dir is left out on purpose: its absence is what makes the second profile count as moved.
    for (const auto& p : {new_dir, keep, other}) fs::create_directories(p);
    // One case per entry: same folder with a new name in Gale, a folder that moved, an id now used
    // under another name, a match by name only, and a plain folder that shares its path with a
    // Gale profile.
    std::vector<Profile> profiles{
        testing::profile_of("11111111", "Renamed", ProfileKind::gale(1, "Before"), keep),
        testing::profile_of("22222222", "Moved", ProfileKind::gale(2, "Mover"), old_dir),
        testing::profile_of("33333333", "Mismatch", ProfileKind::gale(3, "Name3"), keep),
        testing::profile_of("44444444", "NoId", ProfileKind::gale(-1, "ByName"), other / "x"),
        testing::profile_of("55555555", "Folder", ProfileKind::folder(), keep),
    };
    std::vector<GaleProfile> gale{gale_record(1, "After", keep), gale_record(2, "Mover", new_dir),
                                  gale_record(3, "Different", other), gale_record(4, "ByName", other),
                                  gale_record(5, "ListingOnly", keep, false)};
    auto moved = follow_moved_gale_profiles(profiles, gale);
    // Only changes of path are reported, in the order of the list. The first profile took over the
    // new name "After" but is not among them.
    EXPECT_EQ(moved, (std::vector<std::string>{"22222222", "44444444"}));
    EXPECT_EQ(profiles[0].kind, ProfileKind::gale(1, "After"));
    EXPECT_EQ(profiles[0].path, keep);
    EXPECT_EQ(profiles[1].path, new_dir);
    // The id matches but the name does not, and ids alone are not trusted: following this record
    // would have switched the profile to some other mod set. It stays as it was, with a line in
    // the log.
    EXPECT_EQ(profiles[2].kind, ProfileKind::gale(3, "Name3"));
    EXPECT_EQ(profiles[2].path, keep);
    // Found by name, because it had no id. The real id 4 is stored now, so later lookups no longer
    // depend on the name.
    EXPECT_EQ(profiles[3].kind, ProfileKind::gale(4, "ByName"));
    EXPECT_EQ(profiles[3].path, other);
    EXPECT_TRUE(profiles[4].kind.is_folder());
    std::string l = log();
    EXPECT_NE(l.find("Gale profile #3 (Different) does not match profile Mismatch (" + keep.string() + "), skipped"),
              std::string::npos);
    EXPECT_NE(l.find("Moved: Gale profile moved " + old_dir.string() + " → " + new_dir.string()), std::string::npos);
}

TEST_F(Profiles, OpenFolderStartsTheOpener) {
    fs::path bin = home.root() / "bin";
    fs::path marker = home.root() / "opened";
    // Written aside and renamed, so the marker never exists half-written.
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"$1\" > '" + marker.string() + ".tmp' && mv '" + marker.string() +
                                     ".tmp' '" + marker.string() + "'\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    // The test's own folder comes first so that its xdg-open is found; the system folders are
    // needed for the mv in the script.
    ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(open_folder(home.root() / "none").error().full(),
              "Folder does not exist: " + (home.root() / "none").string());
    ASSERT_TRUE(open_folder(home.root()).ok());
    // open_folder does not wait for the opener, so the test polls for the marker: at most 6000
    // times 10 ms, one minute, which leaves room for a slow machine.
    for (int i = 0; i < 6000 && !fs::exists(marker); ++i) usleep(10000);
    EXPECT_EQ(read_text(marker), home.root().string() + "\n");
    // A relative folder reaches the opener as one absolute path, never as an option.
    fs::create_directories(home.root() / "-rf");
    // The script now prints the number of arguments as well and writes to another marker; the
    // first one still exists and would end the wait at once.
    write_text(bin / "xdg-open", "#!/bin/sh\necho \"$# $1\" > '" + marker.string() + ".tmp' && mv '" +
                                     marker.string() + ".tmp' '" + marker.string() + ".2'\n");
    fs::permissions(bin / "xdg-open", fs::perms(0755));
    // The working folder belongs to the whole process. It is put back right after the call and
    // before the assertion, so a failure cannot leave later tests in a folder that gets removed.
    fs::path before = fs::current_path();
    fs::current_path(home.root());
    auto rel = open_folder("-rf");
    fs::current_path(before);
    ASSERT_TRUE(rel.ok()) << rel.error().full();
    fs::path marker2 = marker.string() + ".2";
    for (int i = 0; i < 6000 && !fs::exists(marker2); ++i) usleep(10000);
    EXPECT_EQ(read_text(marker2), "1 " + (home.root() / "-rf").string() + "\n");
    // With no xdg-open anywhere in PATH, the failure to start must come back to the caller, even
    // though the opener is otherwise not waited for.
    ScopedEnv empty_path("PATH", (home.root() / "nothing").string());
    auto r = open_folder(home.root());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().short_text(), "Cannot launch: xdg-open");
}

TEST_F(Profiles, OpenFolderNeverRunsAnOpenerFromTheWorkingFolder) {
    fs::path here = home.root() / "here";
    fs::path marker = home.root() / "ran";
    write_text(here / "xdg-open", "#!/bin/sh\ntouch '" + marker.string() + "'\n");
    fs::permissions(here / "xdg-open", fs::perms(0755));
    fs::path before = fs::current_path();
    fs::current_path(here);
    // An empty entry in PATH traditionally means the working folder, so ":" and "::" say the same
    // as ".". The working folder holds an executable xdg-open, and the call has to fail all the
    // same.
    for (const std::string& path : {std::string("."), std::string(":"), std::string("::"), std::string("here")}) {
        ScopedEnv env("PATH", path);
        auto r = open_folder(home.root());
        EXPECT_FALSE(r.ok()) << path;
    }
    fs::current_path(before);
    // An opener would run on its own, so its absence cannot be seen at once. The pause gives one
    // that was started by mistake time to create the marker.
    usleep(100000);
    EXPECT_FALSE(fs::exists(marker));
}

// ---- Writing inside a profile ----------------------------------------------------

TEST(ProfileFs, RefusesSymbolicLinksOutOfTheProfile) {
    TempHome home;
    fs::path profile = home.root() / "p";
    fs::path outside = home.root() / "outside";
    fs::create_directories(profile / "BepInEx");
    fs::create_directories(outside);
    // The link sits in the middle of the paths used below, not at their end. Following it would
    // put files outside the profile although the relative path looks harmless.
    fs::create_directory_symlink(outside, profile / "BepInEx/plugins");

    auto w = write_file_in_profile(profile, "BepInEx/plugins/Mod/a.dll", "x");
    ASSERT_FALSE(w.ok());
    // The message names the link, not the file that was asked for, so the user can see which part
    // of the path is to blame.
    EXPECT_EQ(w.error().full(), "Refusing to write through a symbolic link: " + (profile / "BepInEx/plugins").string());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(create_dirs_in_profile(profile, "BepInEx/plugins/x").ok());
    EXPECT_FALSE(remove_file_in_profile(profile, "BepInEx/plugins/a").ok());
    EXPECT_FALSE(copy_into_profile(profile / "BepInEx", profile, "BepInEx/plugins/y").ok());
    // "BepInEx/./x" would stay inside the profile and is refused all the same: the rule is about
    // the form of the path, which may hold neither dot parts nor a leading slash.
    for (const char* bad : {"../x", "/etc/x", "BepInEx/../../x", "BepInEx/./x"}) {
        auto r = write_file_in_profile(profile, bad, "x");
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().full().rfind("Refusing a path outside the profile: ", 0), 0u);
    }
}

TEST(ProfileFs, AFailedWriteNamesTheFileAndLeavesNoTemporary) {
    TempHome home;
    fs::path profile = home.root() / "p";
    fs::path big = home.root() / "big.dll";
    write_text(big, std::string(65536, 'b'));
    fs::create_directories(profile / "BepInEx/config");
    // The big source file has to be written before this, since the limit would stop that too. Both
    // writes below want 65536 bytes where 4096 are allowed, so they fail partway, when a temporary
    // file may already exist.
    testing::FileSizeLimit limit(4096);
    auto written = write_file_in_profile(profile, "BepInEx/config/big.cfg", std::string(65536, 'c'));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().full(), "Cannot write: " + (profile / "BepInEx/config/big.cfg").string() + ": File too large");
    auto copied = copy_into_profile(big, profile, "BepInEx/plugins/big.dll");
    ASSERT_FALSE(copied.ok());
    EXPECT_EQ(copied.error().full(), "Cannot write: " + (profile / "BepInEx/plugins/big.dll").string() + ": File too large");
    // The copy had to create the plugins folder first, and that may stay; what must not stay is a
    // partly written file in either folder.
    for (const char* dir : {"BepInEx/config", "BepInEx/plugins"})
        EXPECT_TRUE(fs::is_empty(profile / dir)) << dir;
}

// A copy from an open file is the whole file, whatever was read from it before.
TEST(ProfileFs, ACopyFromAnOpenFileIsWholeAfterEarlierReads) {
    TempHome home;
    fs::path profile = home.root() / "p";
    fs::create_directories(profile);
    fs::path source = home.root() / "src.dll";
    write_text(source, "0123456789");
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    char head[4];
    // Moves the file's read position to 4. A copy that simply went on from there would hold
    // "456789", so the position must be reset or ignored.
    ASSERT_EQ(::read(fd.get(), head, sizeof head), 4);
    ASSERT_TRUE(copy_into_profile_from(fd.get(), profile, "BepInEx/plugins/src.dll").ok());
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/src.dll"), "0123456789");
}

TEST(ProfileFs, WritersReplaceFilesInsteadOfWritingThroughHardLinks) {
    TempHome home;
    fs::path profile = home.root() / "p";
    fs::path shared = home.root() / "shared.dll";
    write_text(shared, "original");
    fs::create_directories(profile / "BepInEx/plugins");
    fs::create_hard_link(shared, profile / "BepInEx/plugins/a.dll");

    // Writing into the existing file would change shared.dll as well, because both names lead to
    // the same inode. The new content has to go into a new file that takes over the name.
    ASSERT_TRUE(write_file_in_profile(profile, "BepInEx/plugins/a.dll", "new", 0644).ok());
    EXPECT_EQ(read_text(profile / "BepInEx/plugins/a.dll"), "new");
    EXPECT_EQ(read_text(shared), "original");
    // Only the owner's bits are compared, as the umask of whoever runs the tests may take away
    // some of the others.
    EXPECT_EQ(testing::file_mode(profile / "BepInEx/plugins/a.dll") & 0700u, 0600u);

    // A link at the final name is replaced, never followed.
    fs::create_symlink(shared, profile / "BepInEx/plugins/l.dll");
    ASSERT_TRUE(write_file_in_profile(profile, "BepInEx/plugins/l.dll", "repl").ok());
    EXPECT_FALSE(fs::is_symlink(profile / "BepInEx/plugins/l.dll"));
    EXPECT_EQ(read_text(shared), "original");

    fs::permissions(shared, fs::perms(0640));
    ASSERT_TRUE(copy_into_profile(shared, profile, "BepInEx/config/c.cfg").ok());
    // Here the full mode is compared: a copy takes over the source's permissions exactly.
    EXPECT_EQ(testing::file_mode(profile / "BepInEx/config/c.cfg"), 0640u);
    // The name is already taken by the file written above, and a plain link call would fail on
    // that, so the new link has to replace it.
    ASSERT_TRUE(link_into_profile(shared, profile, "BepInEx/plugins/a.dll").ok());
    EXPECT_EQ(inode_of(profile / "BepInEx/plugins/a.dll"), inode_of(shared));
    // Linking the same file again leaves no temporary name behind.
    ASSERT_TRUE(link_into_profile(shared, profile, "BepInEx/plugins/a.dll").ok());
    // POSIX rename does nothing when both names already lead to the same file, and then the old
    // name stays. A link made under a temporary name must therefore be removed separately in this
    // case.
    for (const auto& e : fs::directory_iterator(profile / "BepInEx/plugins"))
        EXPECT_EQ(e.path().filename().native().rfind(".vorda-", 0), std::string::npos) << e.path();

    {
        // The writer goes out of scope without being finished. Half a file must then appear
        // neither under the final name nor under a temporary one.
        auto writer = open_in_profile_for_create(profile, "BepInEx/config/pending.cfg");
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(writer->write("half").ok());
    }
    EXPECT_FALSE(fs::exists(profile / "BepInEx/config/pending.cfg"));
    size_t leftovers = 0;
    for (const auto& e : fs::directory_iterator(profile / "BepInEx/config"))
        leftovers += e.path().filename().native().rfind(".vorda-", 0) == 0;
    EXPECT_EQ(leftovers, 0u);

    write_text(home.root() / "staged", "s");
    // Moves a file in from outside the profile and creates the missing patchers folder on the way.
    ASSERT_TRUE(rename_into_profile(home.root() / "staged", profile, "BepInEx/patchers/p.dll").ok());
    EXPECT_EQ(read_text(profile / "BepInEx/patchers/p.dll"), "s");
    ASSERT_TRUE(remove_file_in_profile(profile, "BepInEx/patchers/p.dll").ok());
    // A missing file is reported as its own kind of error, so callers can tell "already gone" from
    // a real failure.
    EXPECT_EQ(remove_file_in_profile(profile, "BepInEx/patchers/p.dll").error().io_kind(), IoKind::NotFound);
}

}  // namespace
}  // namespace vorda
