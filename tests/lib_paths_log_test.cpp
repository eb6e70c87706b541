/*
 * Checks how folders are derived from the environment, how paths are compared by their components,
 * and how the log file is started, trimmed and rotated. Scoped guards hold a variable for one
 * block and then restore it, so cases can nest and follow one another within a test. The hash
 * cache, symlink and log tests work on real files inside a temporary home. The log test builds on
 * the state its earlier steps left, so those steps cannot be reordered.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/pathutil.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::read_text;
using vorda::testing::ScopedEnv;
using vorda::testing::TempDir;
using vorda::testing::TempHome;
using vorda::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Clears every variable the folder rules read.
struct CleanEnv {
    // A variable given std::nullopt is unset while the struct lives, so a value from the
    // developer's own shell cannot change the expected paths.
    ScopedEnv home{"VORDA_HOME", std::nullopt};
    ScopedEnv gale{"VORDA_GALE_DIR", std::nullopt};
    ScopedEnv xc{"XDG_CONFIG_HOME", std::nullopt};
    ScopedEnv xd{"XDG_DATA_HOME", std::nullopt};
    ScopedEnv xk{"XDG_CACHE_HOME", std::nullopt};
    // HOME gets a fixed value instead, because the default folders are built under it and the
    // tests spell them out, such as /home/u/.config/vorda.
    ScopedEnv user{"HOME", std::string("/home/u")};
};

}  // namespace

TEST(Paths, VordaHomeOverride) {
    CleanEnv env;
    {
        // This guard overlies the unset value held by env, so it sits in an inner block and ends
        // first. The override itself becomes the config folder; data and cache are subfolders of
        // it.
        ScopedEnv h("VORDA_HOME", std::string("/srv/v"));
        EXPECT_EQ(config_dir(), fs::path("/srv/v"));
        EXPECT_EQ(data_dir(), fs::path("/srv/v/data"));
        EXPECT_EQ(cache_dir(), fs::path("/srv/v/cache"));
        EXPECT_TRUE(home_override_set());
        // Gale's folder ignores it.
        EXPECT_EQ(gale_dir(), fs::path("/home/u/.local/share/com.kesomannen.gale"));
    }
    {
        // A relative override is used as written, neither rejected nor resolved against the
        // working directory.
        ScopedEnv h("VORDA_HOME", std::string("state"));
        EXPECT_EQ(config_dir(), fs::path("state"));
        EXPECT_EQ(data_dir(), fs::path("state/data"));
        EXPECT_EQ(cache_dir(), fs::path("state/cache"));
    }
    {
        // Set but empty counts as unset, so the lookup falls through to HOME.
        ScopedEnv h("VORDA_HOME", std::string(""));
        EXPECT_FALSE(home_override_set());
        EXPECT_EQ(config_dir(), fs::path("/home/u/.config/vorda"));
    }
}

TEST(Paths, XdgRules) {
    CleanEnv env;
    EXPECT_EQ(config_dir(), fs::path("/home/u/.config/vorda"));
    EXPECT_EQ(data_dir(), fs::path("/home/u/.local/share/vorda"));
    EXPECT_EQ(cache_dir(), fs::path("/home/u/.cache/vorda"));
    {
        ScopedEnv a("XDG_CONFIG_HOME", std::string("/x/conf"));
        ScopedEnv b("XDG_DATA_HOME", std::string("/x/data"));
        ScopedEnv c("XDG_CACHE_HOME", std::string("/x/cache"));
        // The project name is appended to each XDG base; gale_dir() follows XDG_DATA_HOME as well.
        auto d = project_dirs("brevik");
        EXPECT_EQ(d.config, fs::path("/x/conf/brevik"));
        EXPECT_EQ(d.data, fs::path("/x/data/brevik"));
        EXPECT_EQ(d.cache, fs::path("/x/cache/brevik"));
        EXPECT_EQ(gale_dir(), fs::path("/x/data/com.kesomannen.gale"));
    }
    {
        // A relative XDG value is ignored and the default under HOME applies, unlike a relative
        // VORDA_HOME or HOME, which are taken as they are.
        ScopedEnv a("XDG_CONFIG_HOME", std::string("relative/conf"));
        EXPECT_EQ(config_dir(), fs::path("/home/u/.config/vorda"));
        // Overlies the guard above on the same variable. Destruction runs in reverse, so the
        // relative value returns first and then the unset state.
        ScopedEnv b("XDG_CONFIG_HOME", std::string(""));
        EXPECT_EQ(config_dir(), fs::path("/home/u/.config/vorda"));
    }
    {
        ScopedEnv h("HOME", std::string("rel"));
        EXPECT_EQ(config_dir(), fs::path("rel/.config/vorda"));
    }
}

TEST(Paths, HomeFromUserDatabase) {
    CleanEnv env;
    // With HOME empty, the home folder has to come from the user database.
    ScopedEnv h("HOME", std::string(""));
    passwd* pw = ::getpwuid(::getuid());
    // A process can run under a user id with no entry, as in some containers; then there is
    // nothing to compare with.
    if (!pw || !pw->pw_dir || !*pw->pw_dir) GTEST_SKIP() << "no home in the user database";
    EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
    EXPECT_EQ(config_dir(), fs::path(pw->pw_dir) / ".config" / "vorda");
}

TEST(Paths, GaleOverride) {
    CleanEnv env;
    ScopedEnv g("VORDA_GALE_DIR", std::string("/g"));
    ScopedEnv h("VORDA_HOME", std::string("/srv/v"));
    EXPECT_EQ(gale_dir(), fs::path("/g"));
    EXPECT_EQ(gale_profiles_dir(), fs::path("/g/lethal-company/profiles"));
}

TEST(Paths, HashCacheNames) {
    TempHome home;
    // Pins the exact name for a given path text: if the derivation changed, cache files already on
    // disk would no longer be found.
    EXPECT_EQ(hash_cache_file_name("abc"), "hashcache-ba7816bf8f01cfea.json");
    EXPECT_NE(hash_cache_file_name("/p/abc"), hash_cache_file_name("abc"));
    // The path is hashed as spelled, so a trailing slash gives another cache; callers must pass
    // the same spelling each time.
    EXPECT_NE(hash_cache_file_name("/p/abc/"), hash_cache_file_name("/p/abc"));
    EXPECT_EQ(hash_cache_path("abc"), home.cache() / "hashcache-ba7816bf8f01cfea.json");
    // Deleting a cache that does not exist is a success.
    EXPECT_TRUE(delete_hash_cache("abc").ok());
    write_text(hash_cache_path("abc"), "{}");
    EXPECT_TRUE(delete_hash_cache("abc").ok());
    EXPECT_FALSE(fs::exists(hash_cache_path("abc")));
    // An empty folder in the file's place must survive. fs::remove would delete it, so the
    // deletion has to refuse folders.
    fs::create_directories(hash_cache_path("abc"));
    auto r = delete_hash_cache("abc");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Cannot delete: " + hash_cache_path("abc").string());
    EXPECT_TRUE(fs::is_directory(hash_cache_path("abc")));
}

// The log's started flag lives for the whole process, so one test walks
// through its life in order.
TEST(PathUtil, ContainmentByComponents) {
    // One expected value drives all three functions: nothing means outside, an empty string means
    // the same folder (within but not below), and other text means below.
    struct Case {
        const char* inner;
        const char* outer;
        std::optional<std::string> rel;  // nothing: not within
    };
    const Case cases[] = {
        {"/a/b/c", "/a/b", "c"},
        {"/a//b/c/", "/a/b/", "c"},
        {"/a/b", "/a/b//", ""},
        {"/a/bc", "/a/b", std::nullopt},  // a longer name is not a child
        {"/a", "/a/b", std::nullopt},
        {"a/b", "/a", std::nullopt},
        {"/x/a/b", "/", "x/a/b"},
        {"/a/b/../c", "/a/b", "../c"},  // lexical: ".." is a name here, nothing resolved
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path_relative_within(c.inner, c.outer), c.rel) << c.inner << " in " << c.outer;
        EXPECT_EQ(path_is_within(c.inner, c.outer), c.rel.has_value()) << c.inner << " in " << c.outer;
        EXPECT_EQ(path_is_below(c.inner, c.outer), c.rel && !c.rel->empty()) << c.inner << " in " << c.outer;
    }
}

TEST(PathUtil, SpellingAndRealPath) {
    // Doubled slashes, trailing slashes and inner "." parts do not count, while a leading "./"
    // does and ".." is not resolved.
    EXPECT_TRUE(same_path_spelling("a/./b/", "a//b"));
    EXPECT_TRUE(same_path_spelling("/a/.", "/a"));
    EXPECT_FALSE(same_path_spelling("./a", "a"));
    EXPECT_FALSE(same_path_spelling("/a/b", "a/b"));
    EXPECT_FALSE(same_path_spelling("/a/../b", "/b"));

    TempHome home;
    fs::path real = home.root() / "real";
    fs::create_directories(real / "in");
    fs::create_directory_symlink(real, home.root() / "link");
    // Both sides are resolved, since the temporary folder may itself be reached through a symlink.
    EXPECT_EQ(real_path(home.root() / "link" / "in"), fs::canonical(real / "in"));
    EXPECT_EQ(real_path(home.root() / "missing"), std::nullopt);
    // The explicit length keeps the NUL inside the string. C calls would stop there and see the
    // existing /tmp, so such a path has to be refused beforehand.
    EXPECT_EQ(real_path(std::string("/tmp\0/x", 7)), std::nullopt);
}

TEST(AppLog, LifecycleRotationAndTrimming) {
    TempHome home;
    fs::path log = home.cache() / "vorda.log";
    // Dropped without creating the file. This holds only while nothing earlier in the process has
    // called start_log().
    log_line("before start");
    EXPECT_FALSE(fs::exists(log));

    start_log();
    std::string text = read_text(log);
    ASSERT_GE(text.size(), 20u);
    // The first 19 characters are the time stamp, which varies, so only two of its separators are
    // checked below. The version is literal and has to change with the program's.
    EXPECT_EQ(text.substr(19), " ==== vorda 1.2.0 starting (linux x86_64)\n");
    EXPECT_EQ(text[4], '-');
    EXPECT_EQ(text[10], ' ');

    log_line("done\n\n");
    log_line("  indented");
    // The trailing tab and ideographic space are trimmed but the inner newline stays, so this call
    // yields two lines and the second has no stamp.
    log_line("a\nb \t\u3000");
    text = read_text(log);
    // Reads text by reference, so it sees the latest contents, and expects them to end in a
    // newline. The skip drops the starting line.
    auto lines_after = [&](size_t skip) {
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t nl = text.find('\n', pos);
            out.push_back(text.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return std::vector<std::string>(out.begin() + static_cast<long>(skip), out.end());
    };
    auto lines = lines_after(1);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].substr(19), " done");
    EXPECT_EQ(lines[1].substr(19), "   indented");
    EXPECT_EQ(lines[2].substr(19), " a");
    EXPECT_EQ(lines[3], "b");

    // Exactly one byte under the limit: not rotated.
    write_text(log, std::string(2097151, 'x'));
    // Acts as a marker: a rotation would replace this content.
    write_text(home.cache() / "vorda.log.1", "older");
    log_line("next");
    EXPECT_GT(fs::file_size(log), 2097151u);
    EXPECT_EQ(read_text(home.cache() / "vorda.log.1"), "older");
    // At the limit: the log becomes vorda.log.1 (replacing it) and a fresh one starts.
    write_text(log, std::string(2097152, 'y'));
    // The size is checked before writing: 2097152 bytes already there cause the move, while
    // 2097151 let the line through and past the limit.
    log_line("fresh");
    EXPECT_EQ(fs::file_size(home.cache() / "vorda.log.1"), 2097152u);
    EXPECT_EQ(read_text(log).substr(19), " fresh\n");

    // A removed cache folder comes back.
    fs::remove_all(home.cache());
    log_line("again");
    EXPECT_EQ(read_text(log).substr(19), " again\n");

    // Whole lines from many threads.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] { for (int i = 0; i < 50; ++i) log_line(fmt::format("thread {} line {}", t, i)); });
    for (auto& th : threads) th.join();
    text = read_text(log);
    size_t count = 0;
    for (size_t pos = 0; pos < text.size();) {
        size_t nl = text.find('\n', pos);
        ASSERT_NE(nl, std::string::npos);
        std::string line = text.substr(pos, nl - pos);
        // Index 19 is the space after the stamp; writes that mixed within a line would shift it.
        EXPECT_EQ(line.size() > 20 && line[19] == ' ', true) << line;
        ++count;
        pos = nl + 1;
    }
    // The "again" line plus 4 threads times 50 lines.
    EXPECT_EQ(count, 201u);
}
