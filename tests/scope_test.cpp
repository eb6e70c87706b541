/*
 * Tests which files belong to a profile and who may work on it. Glob patterns are compiled and
 * gathered into sets that say what stays out of the managed area and out of copies. Paths from a
 * manifest pass a separate check of form, place and length, which minds case where the globs
 * ignore it. A lock file for each profile folder keeps two holders apart, within one process and
 * between several.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <string>
#include <filesystem>

#include "lib/fsutil.hpp"
#include "scope/scope.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::TempHome;
using vorda::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Returns a value, so it cannot use ASSERT. After a failure it hands back an empty set, and the
// caller's test goes on with that.
GlobSet must(Result<GlobSet> r) {
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    return r.ok() ? std::move(r).value() : GlobSet();
}

// A pattern that does not compile is recorded as a failure besides answering false, so a row
// expecting no match cannot pass by accident.
bool glob(std::string_view pattern, std::string_view path) {
    auto p = GlobPattern::compile(pattern);
    EXPECT_TRUE(p.ok()) << pattern;
    return p.ok() && p->matches(path);
}

// Goes through the list builder and not GlobPattern, so the text includes the wrapper around the
// parser's reason. An unexpected success gives "<ok>", which equals none of the expected messages.
std::string compile_error(std::string_view pattern) {
    auto r = pattern_list_glob_set({std::string(pattern)});
    return r.ok() ? "<ok>" : r.error().full();
}

}  // namespace

TEST(ManagedArea, DefaultExclusions) {
    GlobSet set = must(managed_area_glob_set({}));
    // With no extra patterns given, only the six built-in ones are in the set.
    EXPECT_EQ(set.size(), 6u);
    for (const char* p : {"BepInEx/cache/x/y.bin", "BepInEx/dumps/a", "BepInEx/LogOutput.log", "BepInEx/LogOutput.log.1",
                          "BepInEx/plugins/Foo/bar.log", "BepInEx/x.log", "BepInEx/plugins/Foo.dll.old", "winhttp.dll.old",
                          "bepinex/Cache/x", "BEPINEX/a.LOG",
                          // The config editor's backups, also of a file in a folder and after a second save in one second.
                          "BepInEx/config/Acme.Big_Mod.cfg.bak-20261216-084839", "BepInEx/config/Sub/x.json.bak-20261216-084839-2"})
        EXPECT_TRUE(set.is_match(p)) << p;
    // Near misses: the cache folder itself, since only what lies in it is excluded; a .bak without
    // a date and time stamp; a stamped backup outside the config folder.
    for (const char* p : {"BepInEx/plugins/Foo.dll", "BepInEx/config/x.cfg", "BepInEx/cache", "BepInEx/plugins/LogOutput.txt",
                          "BepInEx/config/x.cfg.bak", "BepInEx/config/x.cfg.bak-old", "BepInEx/plugins/x.dll.bak-20261216-084839"})
        EXPECT_FALSE(set.is_match(p)) << p;
}

TEST(ManagedArea, CopyScopeKeepsDisabledMods) {
    GlobSet set = must(copy_scope_glob_set());
    // One fewer than the managed area's six. A .dll.old is excluded there but kept here.
    EXPECT_EQ(set.size(), 5u);
    EXPECT_FALSE(set.is_match("BepInEx/plugins/Foo.dll.old"));
    // The config editor's backups stay beside their files, out of snapshots
    // and copies, as they stay out of the modpack.
    EXPECT_TRUE(set.is_match("BepInEx/config/x.cfg.bak-20261216-084839"));
    EXPECT_TRUE(set.is_match("BepInEx/config/Sub/x.json.bak-20261216-084839-2"));
    EXPECT_FALSE(set.is_match("BepInEx/config/x.cfg.bak"));
    EXPECT_TRUE(set.is_match("BepInEx/cache/x"));
    // Extra patterns are added to the built-in ones and cover no more than they say.
    GlobSet extra = must(managed_area_glob_set({"BepInEx/config/Mine/**"}));
    EXPECT_TRUE(extra.is_match("BepInEx/config/Mine/a.cfg"));
    EXPECT_FALSE(extra.is_match("BepInEx/config/Other.cfg"));
}

TEST(PatternList, CommentsBlanksAndBackslashes) {
    // Two comments and a blank leave one pattern, which is trimmed and has its backslash turned
    // into a slash: config/a*.cfg. A # begins a comment only at the start of the trimmed text, so
    // a#b below is a pattern.
    GlobSet set = must(pattern_list_glob_set({"  # note", "", "  config\\a*.cfg  ", "#"}));
    ASSERT_EQ(set.size(), 1u);
    EXPECT_TRUE(set.is_match("config/ab.cfg"));
    EXPECT_FALSE(set.is_match("config/a/b.cfg"));
    GlobSet hash = must(pattern_list_glob_set({"a#b"}));
    EXPECT_TRUE(hash.is_match("a#b"));
}

TEST(Glob, Syntax) {
    struct Case { const char* pattern; const char* path; bool match; };
    const Case cases[] = {
        {"?", "a", true}, {"?", "/", false}, {"a?c", "abc", true}, {"a?c", "a/c", false},
        {"*.dll", "x.dll", true}, {"*.dll", "d/x.dll", false},
        {"**", "a/b/c", true}, {"**", "", true},
        {"**/x", "x", true}, {"**/x", "a/b/x", true}, {"**/x", "ax", false},
        {"a/**", "a/b/c", true}, {"a/**", "a", false}, {"a/**", "ab/c", false},
        {"a/**/b", "a/b", true}, {"a/**/b", "a/x/y/b", true}, {"a/**/b", "a/xb", false},
        {"a**b", "axxb", true}, {"a**b", "ax/b", false},
        {"[abc]x", "bx", true}, {"[abc]x", "dx", false}, {"[a-c]", "B", true},
        {"[!abc]", "d", true}, {"[!abc]", "a", false}, {"[!abc]", "/", false},
        {"[]]", "]", true}, {"[a-]", "-", true}, {"[*]", "*", true}, {"[*]", "x", false},
        {"{a,b}.cfg", "b.cfg", true}, {"{a,b}.cfg", "c.cfg", false}, {"{,a}", "a", true}, {"{,a}", "", false},
        {"x{*.dll,*.txt}", "xfoo.txt", true}, {"x,y", "x,y", true},
        {"Árvíz", "árvíz", true}, {"é?", "ÉÁ", true},
    };
    for (const auto& c : cases) EXPECT_EQ(glob(c.pattern, c.path), c.match) << c.pattern << " ~ " << c.path;
}

TEST(Glob, Errors) {
    EXPECT_EQ(compile_error("[abc"),
              "Invalid pattern [abc: error parsing glob '[abc': unclosed character class; missing ']'");
    EXPECT_EQ(compile_error("[z-a]"), "Invalid pattern [z-a]: error parsing glob '[z-a]': invalid range; 'z' > 'a'");
    EXPECT_EQ(compile_error("a}"),
              "Invalid pattern a}: error parsing glob 'a}': unopened alternate group; missing '{' (maybe escape '}' with '[}]'?)");
    EXPECT_EQ(compile_error("{a"),
              "Invalid pattern {a: error parsing glob '{a': unclosed alternate group; missing '}' (maybe escape '{' with '[{]'?)");
    // Refused although the braces balance: a group may not contain another.
    EXPECT_EQ(compile_error("{a,{b}}"),
              "Invalid pattern {a,{b}}: error parsing glob '{a,{b}}': nested alternate groups are not allowed");
    // The first bad pattern stops the build; the prepared text is shown.
    auto r = pattern_list_glob_set({"ok/*", "  bad\\[x  ", "{"});
    ASSERT_FALSE(r.ok());
    // The backslash in the given text shows as a slash and the blanks are gone. The third pattern
    // is bad too but is not mentioned.
    EXPECT_EQ(r.error().full(), "Invalid pattern bad/[x: error parsing glob 'bad/[x': unclosed character class; missing ']'");
}

TEST(Glob, HostilePatternsStayLinear) {
    // Patterns that make backtracking matchers explode: a backtracking matcher
    // would need on the order of 5000^30 steps for the first one and never
    // finish; following all positions at once it is a few million steps.
    std::string pattern;
    // The path holds no b, so the match must fail, and only after every way to place the thirty
    // a's is ruled out. The test sets no time limit; a matcher that explodes shows as a test that
    // does not end.
    for (int i = 0; i < 30; ++i) pattern += "*a";
    pattern += "*b";
    std::string path(5000, 'a');
    EXPECT_FALSE(glob(pattern, path));
    // Of these 201 choices, *1*, *9*, *19*, *99* and *199* fit the path, whose only digits are 199
    // near its end.
    std::string many = "{";
    for (int i = 0; i < 200; ++i) many += fmt::format("*{}*,", i);
    many += "x}";
    EXPECT_TRUE(glob(many, std::string(3000, 'q') + "199" + "q"));
}

TEST(Glob, OneThreadMatchesManyPatternsAndPathsInTurn) {
    // The matcher keeps its buffers between calls; patterns of different
    // sizes used in turn must not see each other's state.
    auto set = managed_area_glob_set({"BepInEx/config/{a,b,c,d,e,f,g,h}*/**", "x"});
    ASSERT_TRUE(set.ok());
    // Each round goes from the long group to the one-letter pattern and back. The path with gamma
    // matches through g*, zeta starts with no listed letter, and xx must fail although x matched
    // just before.
    for (int round = 0; round < 3; ++round) {
        EXPECT_TRUE(set->is_match("BepInEx/config/gamma/x.cfg"));
        EXPECT_FALSE(set->is_match("BepInEx/config/zeta/x.cfg"));
        EXPECT_TRUE(set->is_match("x"));
        EXPECT_FALSE(set->is_match("xx"));
        EXPECT_TRUE(set->is_match("BepInEx/LogOutput.log"));
        EXPECT_TRUE(set->is_match("BEPINEX/\u00c9/a.OLD"));
        EXPECT_FALSE(set->is_match("BepInEx/plugins/a.dll"));
    }
}

TEST(Glob, SetsAnswerAsTheirPatternsAutomata) {
    // A set checks a pattern's fixed beginning and end before running its
    // automaton; for every pattern and path it must say what the automaton
    // says. The patterns put literals at either end, on both sides of
    // wildcards that can match nothing, in other cases and in characters
    // whose folded form is ASCII (the Kelvin sign, the long s).
    const char* patterns[] = {
        "BepInEx/cache/**", "BepInEx/LogOutput*", "BepInEx/**/*.log", "**/*.old", "**",
        "exact.txt", "EXACT.TXT", "", "ab*ba", "a*", "*a", "a?", "?a", "a**", "**a", "a/**/b", "**/x/**",
        "[ab]c", "c[ab]", "x{a,bc}y", "x{}y", "{a,b}", "a,b", "\u212a*", "*\u017f", "\u00e9t\u00e9/*",
        "\xff*", "*\xc3", "BepInEx/plugins/*/*.dll", "*.{dll,pdb}",
    };
    // The bytes \xff and a lone \xc3 are not valid UTF-8. \xc3 is also the first byte of both É
    // and é, so comparing bytes and comparing characters could give different answers on these
    // paths.
    const char* paths[] = {
        "", "a", "aa", "ab", "aba", "abba", "abxba", "a/b", "a/x/b", "x", "x/x/x", "ac", "ca", "cc",
        "xay", "xbcy", "xy", "xby", "a,b", "b", "exact.txt", "Exact.Txt", "exact.txt/", "exact.tx",
        "k", "K", "kelvin", "\u212aelvin", "gas", "ga\u017f", "GAS", "\u00c9T\u00c9/x", "\u00e9t\u00e9/",
        "\xff", "\xffz", "z\xc3", "\xc3", "BepInEx/cache/x.bin", "bepinex/CACHE/", "BepInEx/cache",
        "BepInEx/LogOutput.log", "BepInEx/LogOutput/x", "BepInEx/plugins/A/a.dll", "BepInEx/plugins/A/b/a.dll",
        "BepInEx/plugins/a.old", "BEPINEX/\u00c9/a.OLD", "x.pdb", "d/x.DLL",
    };
    int matched = 0;
    for (const char* pt : patterns) {
        auto one = GlobPattern::compile(pt);
        ASSERT_TRUE(one.ok()) << pt;
        // The set holds a single pattern, so its answer cannot come from another one.
        GlobSet set;
        set.push(*one);
        for (const char* pa : paths) {
            bool plain = one->matches(pa);
            EXPECT_EQ(set.is_match(pa), plain) << pt << " ~ " << pa;
            matched += plain;
        }
    }
    // The table is only worth something if both answers occur often.
    EXPECT_GT(matched, 60);
    // There are 30 patterns and 48 paths, so 1440 pairs. A matcher that gave the same answer
    // everywhere would agree with its set on all of them, and only these bounds would show it.
    EXPECT_LT(matched, 400);
    // Folding reaches across ASCII and the rest in both directions.
    EXPECT_TRUE(glob("\u212a*", "kelvin"));
    EXPECT_TRUE(glob("k*", "\u212aelvin"));
    EXPECT_TRUE(glob("*\u017f", "GAS"));
}

TEST(ManifestPath, Rules) {
    // COM0 and auxiliary only resemble reserved Windows device names and are accepted. So are
    // characters that Windows does not allow in file names, such as * and ?.
    for (const char* ok : {"BepInEx/plugins/a.dll", "winhttp.dll", ".doorstop_version", "doorstop_config.ini",
                           "BepInEx/plugins/.hidden", "BepInEx/COM0.txt", "BepInEx/auxiliary", "BepInEx/console.log",
                           "BepInEx/a*b?<c>|\"d"})
        EXPECT_TRUE(check_manifest_path(ok).ok()) << ok;
    // Device names are refused in upper or lower case and with an extension, even after a space as
    // in "CON .txt", and so is LPT with a superscript two. A part that ends in a dot or a space is
    // refused as well.
    const char* invalid[] = {"", "/BepInEx/a", "BepInEx\\a", "C:/a", "BepInEx/plugins/", "BepInEx//a", "BepInEx/./a",
                             "BepInEx/../a", "../a", "BepInEx/a.", "BepInEx/a ", "BepInEx/plugins/con.txt", "BepInEx/Aux",
                             "BepInEx/nul.tar.gz", "BepInEx/CON .txt", "BepInEx/com1.dll", "BepInEx/LPT\u00b2",
                             "BepInEx/conin$"};
    for (const char* bad : invalid) {
        auto r = check_manifest_path(bad);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error().full(), std::string("Invalid path in the manifest: ") + bad);
    }
    // The length is given because a plain C string would end at the NUL: 8 bytes of "BepInEx/",
    // then a, NUL and b make 11.
    auto nul = check_manifest_path(std::string_view("BepInEx/a\0b", 11));
    EXPECT_FALSE(nul.ok());
    // These are well formed but in the wrong place, which has its own message. Case matters here,
    // so bepinex/a and Winhttp.dll are outside, and so is the bare folder name BepInEx.
    for (const char* out : {"BepInEx", "bepinex/a", "Winhttp.dll", "doorstop_config.ini.bak", "mods/a.dll"}) {
        auto r = check_manifest_path(out);
        ASSERT_FALSE(r.ok()) << out;
        EXPECT_EQ(r.error().full(), std::string("The manifest contains a file outside the managed area: ") + out);
    }
}

namespace {

// "BepInEx/" then folders of about `part` bytes, `total` bytes in all.
std::string path_of_length(size_t total, size_t part = 200) {
    std::string p = "BepInEx/";
    size_t run = 0;
    while (p.size() < total) {
        // A slash goes in after each run of part bytes, unless it would be the last byte, since a
        // path ending in a slash is refused for another reason. The default of 200 keeps each
        // folder name below NAME_MAX, so only the total length is tested. A total below 8 still
        // gives "BepInEx/".
        if (run >= part && p.size() + 1 < total) {
            p.push_back('/');
            run = 0;
        } else {
            p.push_back('a');
            ++run;
        }
    }
    return p;
}

}  // namespace

TEST(ManifestPath, LengthLimitsOfTheProfileReaders) {
    // A folder of 50 bytes leaves PATH_MAX less the folder, its "/" and the NUL.
    const fs::path folder = "/" + std::string(49, 'f');
    // With a PATH_MAX of 4096 this is 4096 - 1 - 50 - 1 = 4044 bytes.
    const size_t below_folder = PATH_MAX - 1 - folder.native().size() - 1;
    // An empty folder means that the path is measured alone, up to PATH_MAX - 1 bytes. A folder
    // that already ends in a slash does not pay for another one, so below_folder still fits there.
    // NAME_MAX holds for each part by itself, folder or file, however short the whole path is.
    struct Case {
        std::string path;
        fs::path folder;
        bool ok;
    } cases[] = {
        {path_of_length(PATH_MAX - 1), {}, true},
        {path_of_length(PATH_MAX), {}, false},
        {path_of_length(6016), {}, false},
        {path_of_length(below_folder - 1), folder, true},
        {path_of_length(below_folder), folder, true},
        {path_of_length(below_folder + 1), folder, false},
        {path_of_length(below_folder), folder.native() + "/", true},
        {path_of_length(below_folder + 1), folder.native() + "//", false},
        {"BepInEx/" + std::string(NAME_MAX, 'c'), folder, true},
        {"BepInEx/" + std::string(NAME_MAX + 1, 'c'), {}, false},
        {"BepInEx/" + std::string(NAME_MAX + 1, 'c') + "/a.dll", folder, false},
        {"BepInEx/" + std::string(NAME_MAX, 'c') + "/" + std::string(NAME_MAX, 'd'), {}, true},
        // A folder that takes up the whole budget leaves room for nothing.
        {"BepInEx/a", "/" + std::string(PATH_MAX, 'f'), false},
    };
    for (const auto& c : cases) {
        auto r = check_manifest_path(c.path, c.folder);
        EXPECT_EQ(r.ok(), c.ok) << c.path.size() << " below " << c.folder;
        // The bare length test has to agree with the full check on every row; all these paths are
        // valid in every other respect, so length alone decides.
        EXPECT_EQ(manifest_path_fits(c.path, c.folder), c.ok) << c.path.size();
        if (!c.ok && !r.ok()) {
            EXPECT_EQ(r.error().full(), "Invalid path in the manifest (too long): " + c.path) << c.path.size();
        }
    }
    // The other rules still hold for a path that fits.
    auto bad = check_manifest_path("BepInEx/a./b", folder);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "Invalid path in the manifest: BepInEx/a./b");
}

TEST(ProfileLockTest, SecondHolderIsRefusedUntilRelease) {
    TempHome home;
    fs::path profile = home.data() / "profiles" / "abcd1234";
    fs::create_directories(profile);
    auto first = profile_lock(profile);
    ASSERT_TRUE(first.ok()) << first.error().full();
    // The first holder is this same process, so the lock has to refuse a second call within one
    // program too.
    auto second = profile_lock(profile);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().full(), kProfileBusy);
    // Another profile is independent.
    fs::create_directories(home.data() / "profiles" / "other");
    // The returned lock is a temporary and is released at the end of this statement.
    EXPECT_TRUE(profile_lock(home.data() / "profiles" / "other").ok());
    {
        // The move hands the hold over: the profile stays busy while moved lives and is free after
        // the block, although first still exists.
        ProfileLock moved = std::move(first.value());
        EXPECT_FALSE(profile_lock(profile).ok());
    }
    EXPECT_TRUE(profile_lock(profile).ok());
}

TEST(ProfileLockTest, SpellingsShareOneLockFile) {
    TempHome home;
    fs::path profile = home.root() / "real";
    fs::create_directories(profile);
    fs::create_symlink(profile, home.root() / "alias");
    auto held = profile_lock(home.root() / "alias");
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(profile_lock(profile).ok());
    // The working folder belongs to the whole process, so it is put back before the result is
    // checked and before the temporary home goes away.
    fs::path old = fs::current_path();
    fs::current_path(home.root());
    auto rel = profile_lock("real");
    fs::current_path(old);
    EXPECT_FALSE(rel.ok());

    // The file is named after the canonical path's digest and stays in place.
    std::string key = to_hex(sha256_digest(fs::canonical(profile).string())).substr(0, 16);
    fs::path file = home.cache() / "locks" / (key + ".lock");
    ASSERT_TRUE(fs::exists(file));
    // A lock taken through a second descriptor of that file blocks us too.
    held = Error("dropped");
    // Opened without O_CREAT, so this works only if the release left the file on disk. A flock
    // belongs to the open file description, which is why this one conflicts with profile_lock even
    // inside one process.
    int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(profile_lock(profile).ok());
    ::close(fd);
    EXPECT_TRUE(profile_lock(profile).ok());
}

TEST(ProfileLockTest, MissingFolderUsesPathTextAndCrashReleases) {
    TempHome home;
    fs::path missing = home.root() / "not-yet";
    // No cache folder exists yet, so taking the lock has to create it along with the locks folder.
    ASSERT_FALSE(fs::exists(home.cache()));
    ASSERT_TRUE(profile_lock(missing).ok());
    // A folder that does not exist has no canonical path, so the digest is taken of the path text
    // as given.
    std::string key = to_hex(sha256_digest(missing.string())).substr(0, 16);
    EXPECT_TRUE(fs::exists(home.cache() / "locks" / (key + ".lock")));

    // A holder in another process that dies frees the lock.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t child = ::fork();
    // The byte is sent only after the attempt, so the parent's read returns once the child has the
    // lock or was refused. The child then pauses with held still alive.
    if (child == 0) {
        auto held = profile_lock(missing);
        char c = held.ok() ? '1' : '0';
        (void)::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    EXPECT_EQ(c, '1');
    EXPECT_FALSE(profile_lock(missing).ok());
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
    // waitpid has returned, so the child is gone and the kernel has closed its descriptors, which
    // ends its flock. The lock file itself needs no tidying up.
    EXPECT_TRUE(profile_lock(missing).ok());
}

TEST(ProfileLockTest, UnusableCacheFolderIsReported) {
    TempHome home;
    // With a plain file at this path the locks folder below it cannot be made. The message names
    // that folder and not the lock file.
    write_text(home.cache(), "a file where the cache folder should be");
    auto r = profile_lock(home.root() / "p");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cannot create: " + (home.cache() / "locks").string());
}
