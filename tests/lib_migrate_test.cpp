/*
 * Checks the move of a user's settings, data and cache folders from a former program name to the
 * current one, on real temporary folders. Most tests build a former and a current set of folders,
 * call migrate_legacy_dirs() and compare both the returned messages and what is on disk, since a
 * failed step must leave the old data usable. After the folders, profile paths stored in
 * config.json are rewritten under its lock. The last test runs the whole start-up, which finds its
 * folders through environment variables and keeps its messages for the life of the process.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/migrate.hpp"
#include "lib/state_file.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::read_text;
using vorda::testing::ScopedEnv;
using vorda::testing::TempDir;
using vorda::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is reported itself and not the file it leads to. The mask drops
// the file type and keeps the permission bits; 0 means that the path could not be examined.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Builds the three folders without creating them, so each test decides which of them exist. That
// choice is what steers the migration.
ProjectDirs dirs_under(const fs::path& base, const std::string& name) {
    return {base / "config" / name, base / "data" / name, base / "cache" / name};
}

std::vector<std::string> texts(const std::vector<MigrationMessage>& m) {
    std::vector<std::string> out;
    for (const auto& x : m) out.push_back(x.text);
    return out;
}

// A folder on another file system than the temporary folder, when there is one.
std::optional<fs::path> other_filesystem(const fs::path& than) {
    struct stat a {}, b {};
    // Different device numbers mean that a rename between the two folders fails, which is how the
    // copying path is reached. With /dev/shm absent or on the same device there is nothing to
    // test, and the callers skip.
    if (::stat(than.c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) return std::nullopt;
    if (::access("/dev/shm", W_OK) != 0) return std::nullopt;
    return fs::path("/dev/shm");
}

// A temporary folder on /dev/shm.
struct ShmDir {
    fs::path path;
    explicit ShmDir(const fs::path& base) {
        std::string tmpl = (base / "vorda-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the X characters, so it needs the string's own
        // writable buffer. When it fails, `path` stays empty and the destructor removes nothing.
        if (::mkdtemp(tmpl.data())) path = tmpl;
    }
    ~ShmDir() {
        std::error_code ec;
        // The overload with an error code does not throw on a file that cannot be removed, as an
        // exception leaving a destructor would end the test program.
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

TEST(Migration, NothingToDoTouchesNothing) {
    TempDir t;
    auto former = dirs_under(t / "u", "brevik"), current = dirs_under(t / "u", "vorda");
    write_text(current.config / "config.json", R"({"profiles":[{"path":"/elsewhere/p"}],"version":2})");
    // The stored path lies outside the former data folder, so nothing needs rewriting. The
    // modification time is compared as well, because a file written again with the same bytes
    // would pass the comparison of text.
    auto before = fs::last_write_time(current.config / "config.json");
    auto msgs = migrate_legacy_dirs(former, current);
    EXPECT_TRUE(msgs.empty());
    EXPECT_EQ(read_text(current.config / "config.json"), R"({"profiles":[{"path":"/elsewhere/p"}],"version":2})");
    EXPECT_EQ(fs::last_write_time(current.config / "config.json"), before);
}

TEST(Migration, RenamesAndReportsBothExisting) {
    TempDir t;
    auto former = dirs_under(t / "u", "brevik"), current = dirs_under(t / "u", "vorda");
    write_text(former.config / "config.json", "{}");
    write_text(former.data / "profiles" / "a" / "x", "1");
    write_text(current.data / "keep.txt", "mine");
    write_text(former.cache / "vorda.log", "old log");
    fs::create_directories(current.cache);  // empty: taken over
    // One call covers three situations, and the messages come in the order settings, data, cache.
    // The new settings folder is absent, so the old one is renamed. Both data folders hold files,
    // so neither is touched and a problem is reported. The new cache folder exists but is empty,
    // which does not count as a conflict.
    auto msgs = migrate_legacy_dirs(former, current);
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_EQ(msgs[0].kind, MigrationMessage::Kind::Info);
    EXPECT_EQ(msgs[0].text, fmt::format("Migration (settings, renamed): {} → {}", former.config.string(), current.config.string()));
    EXPECT_EQ(msgs[1].kind, MigrationMessage::Kind::Problem);
    EXPECT_EQ(msgs[1].text,
              fmt::format("Migration (data): both the old and the new folder exist, not moving anything. Using the new folder: {}; "
                          "the old one is unchanged: {}",
                          current.data.string(), former.data.string()));
    EXPECT_EQ(msgs[2].text, fmt::format("Migration (cache, renamed): {} → {}", former.cache.string(), current.cache.string()));
    EXPECT_TRUE(fs::exists(current.config / "config.json"));
    EXPECT_FALSE(fs::exists(former.config));
    EXPECT_EQ(read_text(former.data / "profiles" / "a" / "x"), "1");
    EXPECT_EQ(read_text(current.data / "keep.txt"), "mine");
    EXPECT_EQ(read_text(current.cache / "vorda.log"), "old log");
}

TEST(Migration, CopiesAcrossFileSystems) {
    TempDir t;
    auto shm_base = other_filesystem(t.path());
    if (!shm_base) GTEST_SKIP() << "no second file system";
    ShmDir shm(*shm_base);
    ASSERT_FALSE(shm.path.empty());
    // The former folders are on /dev/shm and the current ones in the temporary folder, so a plain
    // rename is impossible and the files have to be copied before the old folder is deleted.
    auto former = dirs_under(shm.path, "brevik"), current = dirs_under(t / "u", "vorda");
    write_text(former.config / "config.json", "{\"token\":\"s\"}");
    write_text(former.config / "credentials.json", "{}");
    write_text(former.config / "notes.txt", "n");
    fs::permissions(former.config / "config.json", fs::perms(0600));
    // This mode is wider than a file of credentials should have. The copy must narrow it to 0600,
    // whereas the 0640 of notes.txt has to survive unchanged.
    fs::permissions(former.config / "credentials.json", fs::perms(0644));
    fs::permissions(former.config / "notes.txt", fs::perms(0640));
    fs::permissions(former.config, fs::perms(0700));
    fs::create_symlink("notes.txt", former.config / "link");
    // Leftover of an interrupted run.
    fs::path tmp = current.config;
    // The suffix is added to the last part of the path, giving "vorda.migrating" beside the target
    // folder. What an earlier run left there must neither stop this run nor end up in the new
    // folder, so `stale` is looked for in both places afterwards.
    tmp += ".migrating";
    write_text(tmp / "stale", "x");

    auto msgs = migrate_legacy_dirs(former, current);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, fmt::format("Migration (settings, copied, old deleted): {} → {}", former.config.string(), current.config.string()));
    EXPECT_FALSE(fs::exists(former.config));
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_FALSE(fs::exists(current.config / "stale"));
    EXPECT_EQ(read_text(current.config / "config.json"), "{\"token\":\"s\"}");
    EXPECT_EQ(mode_of(current.config / "config.json"), 0600u);
    EXPECT_EQ(mode_of(current.config / "credentials.json"), 0600u);
    EXPECT_EQ(mode_of(current.config / "notes.txt"), 0640u);
    EXPECT_EQ(mode_of(current.config), 0700u);
    // The link is copied as a link with its relative text. Following it would have put a second
    // copy of the notes in its place.
    EXPECT_EQ(fs::read_symlink(current.config / "link"), fs::path("notes.txt"));
}

TEST(Migration, FailedCopyLeavesOldFolderComplete) {
    TempDir t;
    auto shm_base = other_filesystem(t.path());
    if (!shm_base) GTEST_SKIP() << "no second file system";
    ShmDir shm(*shm_base);
    auto former = dirs_under(shm.path, "brevik"), current = dirs_under(t / "u", "vorda");
    write_text(former.data / "a.txt", "a");
    // A named pipe has no contents to copy, so it makes the copy fail after the rename has already
    // failed.
    ASSERT_EQ(::mkfifo((former.data / "pipe").c_str(), 0600), 0);
    auto msgs = migrate_legacy_dirs(former, current);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].kind, MigrationMessage::Kind::Problem);
    // The message gives the reason for the rename and for the copy, one after the other. Just the
    // start is compared, together with the closing remark that the old folder is unchanged.
    std::string prefix = fmt::format("Migration (data): {} cannot be moved to {}: rename: Invalid cross-device link; copy: Cannot copy: ",
                                     former.data.string(), current.data.string());
    EXPECT_EQ(msgs[0].text.substr(0, prefix.size()), prefix) << msgs[0].text;
    EXPECT_NE(msgs[0].text.find(". The old folder is unchanged."), std::string::npos);
    fs::path tmp = current.data;
    tmp += ".migrating";
    EXPECT_FALSE(fs::exists(tmp));
    // No half-made target may remain. If it did, the next start would find both folders, refuse to
    // move anything and use the incomplete new one.
    EXPECT_FALSE(fs::exists(current.data));
    EXPECT_EQ(read_text(former.data / "a.txt"), "a");
}

TEST(Migration, RewritesProfilePathsAndMovesHashCaches) {
    TempDir t;
    auto former = dirs_under(t / "u", "brevik"), current = dirs_under(t / "u", "vorda");
    fs::create_directories(former.data / "profiles" / "abc");
    // Four stored paths test when a path is rewritten. `abc` lies under the old profiles folder
    // and exists in the new place, so it changes. The profiles folder itself is not a profile, and
    // `gone` has no folder in the new place, so both stay. `profilesX` merely begins with the same
    // letters: comparing text instead of whole path parts would catch it by mistake, although its
    // folder moves along too.
    const std::string old_abc = (former.data / "profiles" / "abc").string();
    const std::string old_root = (former.data / "profiles").string();
    const std::string old_missing = (former.data / "profiles" / "gone").string();
    const std::string prefix_only = (former.data / "profilesX" / "abc").string();
    fs::create_directories(former.data / "profilesX" / "abc");
    // Doubled braces are fmt's way to write a single one. The last two list entries, a string and
    // an object whose path is a number, are not valid profiles and must pass through the rewrite
    // unharmed.
    std::string config = fmt::format(
        R"({{"version":2,"zoom":1.15,"active_profile":null,"profiles":[{{"path":"{}","name":"A","id":"1"}},{{"path":"{}"}},{{"path":"{}"}},{{"path":"{}"}},"x",{{"path":5}}]}})",
        old_abc, old_root, old_missing, prefix_only);
    write_text(current.config / "config.json", config);
    fs::permissions(current.config / "config.json", fs::perms(0644));
    // The caches named after a profile's path follow the path.
    write_text(current.cache / hash_cache_file_name(old_abc), "{\"cache\":1}");
    write_text(current.cache / plugin_index_cache_file_name(old_abc), "plugins");

    auto msgs = migrate_legacy_dirs(former, current);
    fs::path new_abc = current.data / "profiles" / "abc";
    ASSERT_EQ(msgs.size(), 2u) << ::testing::PrintToString(texts(msgs));
    EXPECT_EQ(msgs[0].text, fmt::format("Migration (data, renamed): {} → {}", former.data.string(), current.data.string()));
    EXPECT_EQ(msgs[1].text, fmt::format("Migration: profile path rewritten: {} → {}", old_abc, new_abc.string()));
    // The file was given mode 0644 above; rewriting it narrows the mode to 0600.
    EXPECT_EQ(mode_of(current.config / "config.json"), 0600u);
    // The rewritten file is indented and has its keys sorted, so `id` now comes before `name` and
    // `path`, while the list keeps its order. Values that the migration does not deal with, such
    // as the zoom of 1.15, come through unchanged.
    std::string expected = fmt::format(
        "{{\n  \"active_profile\": null,\n  \"profiles\": [\n    {{\n      \"id\": \"1\",\n      \"name\": \"A\",\n      \"path\": \"{}\"\n    }},\n"
        "    {{\n      \"path\": \"{}\"\n    }},\n    {{\n      \"path\": \"{}\"\n    }},\n    {{\n      \"path\": \"{}\"\n    }},\n    \"x\",\n"
        "    {{\n      \"path\": 5\n    }}\n  ],\n  \"version\": 2,\n  \"zoom\": 1.15\n}}",
        new_abc.string(), old_root, old_missing, prefix_only);
    EXPECT_EQ(read_text(current.config / "config.json"), expected);
    EXPECT_FALSE(fs::exists(current.cache / hash_cache_file_name(old_abc)));
    EXPECT_EQ(read_text(current.cache / hash_cache_file_name(new_abc)), "{\"cache\":1}");
    EXPECT_FALSE(fs::exists(current.cache / plugin_index_cache_file_name(old_abc)));
    EXPECT_EQ(read_text(current.cache / plugin_index_cache_file_name(new_abc)), "plugins");
}

TEST(Migration, BadConfigIsLeftAlone) {
    TempDir t;
    auto former = dirs_under(t / "u", "brevik"), current = dirs_under(t / "u", "vorda");
    fs::create_directories(current.data / "profiles" / "abc");
    write_text(current.config / "config.json", "{not json");
    // Text that is not JSON gives no message at all, while the invalid UTF-8 below is reported as
    // a problem. In both cases the file must keep its exact bytes, because writing it anew would
    // destroy what the user could still repair.
    EXPECT_TRUE(migrate_legacy_dirs(former, current).empty());
    EXPECT_EQ(read_text(current.config / "config.json"), "{not json");

    write_text(current.config / "config.json", "{\"profiles\":[{\"path\":\"\xff\"}]}");
    auto msgs = migrate_legacy_dirs(former, current);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].kind, MigrationMessage::Kind::Problem);
    EXPECT_EQ(msgs[0].text, fmt::format("Migration: cannot rewrite profile paths: Cannot read: {}: stream did not contain valid UTF-8",
                                        (current.config / "config.json").string()));
    EXPECT_EQ(read_text(current.config / "config.json"), "{\"profiles\":[{\"path\":\"\xff\"}]}");
}

// Another program holding config.lock never keeps a start at the door: a
// start with no path to rewrite does not ask for the lock; one with a path
// to rewrite waits a bounded time (told to the listener a program sets),
// then leaves the rewrite, with a problem saying so, for the next start.
TEST(Migration, AnotherProgramsConfigLockNeverHoldsTheStart) {
    using namespace std::chrono_literals;
    // The 6s have to outlast kMigrationLockWait, so that the third row runs into its limit. The
    // second row does wait, but 300ms is too short for the listener to be told. In the first row
    // the lock is held just as long as in the third, and the start must not notice it.
    struct Row {
        const char* what;
        bool path_to_rewrite;
        std::chrono::milliseconds held;  // how long the other program keeps the lock
        bool rewritten;
        bool told_to_wait;
    } rows[] = {
        {"nothing to rewrite", false, 6s, false, false},
        {"a path to rewrite, the lock let go soon", true, 300ms, true, false},
        {"a path to rewrite, the lock kept past the wait", true, 6s, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        TempDir t;
        auto former = dirs_under(t / "u", "brevik"), current = dirs_under(t / "u", "vorda");
        fs::create_directories(current.data / "profiles" / "abc");
        // The first choice lies under the former data folder and its counterpart was created just
        // above, so it qualifies for rewriting. The other lies outside and never does.
        const std::string path = r.path_to_rewrite ? (former.data / "profiles" / "abc").string() : "/elsewhere/p";
        const std::string config = fmt::format(R"({{"profiles":[{{"path":"{}"}}],"version":2}})", path);
        const fs::path file = current.config / "config.json";
        write_text(file, config);

        std::vector<std::string> told;
        // The listener refers to `told`, which lives for one round of the loop, so it is cleared
        // again before the round ends.
        set_state_lock_wait_listener([&](const std::string& name) { told.push_back(name); });
        auto held = lock_state_file(state_lock_path(file));
        ASSERT_TRUE(held.ok());
        // The other program lets go after `held`, or once this start is over.
        std::atomic<bool> over{false};
        // The thread takes over the lock, which is already held before it starts, so the migration
        // cannot get in first. The deadline is also fixed here, when the capture is made, and not
        // when the thread begins to run.
        std::thread other([lock = std::move(held).value(), until = std::chrono::steady_clock::now() + r.held,
                           &over]() mutable {
            while (!over && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            // Assigning an empty lock lets go of the held one; the lambda is `mutable` so that its
            // captured lock can be changed.
            lock = StateFileLock();
        });
        const auto started = std::chrono::steady_clock::now();
        auto msgs = migrate_legacy_dirs(former, current);
        const auto took = std::chrono::steady_clock::now() - started;
        // Ends the other thread's wait early, so the 6s rows do not take their full time. The join
        // makes sure that the lock is free before the migration is run again further down, and
        // that `over` outlives the thread.
        over = true;
        other.join();
        set_state_lock_wait_listener({});

        // The extra second allows for the work itself. Without a path to rewrite, one second is
        // the whole allowance, far below the 6s for which the lock may be held.
        EXPECT_LT(took, r.path_to_rewrite ? kMigrationLockWait + 1s : 1s);
        EXPECT_EQ(told, r.told_to_wait ? std::vector<std::string>{"config.json"} : std::vector<std::string>{});
        if (!r.path_to_rewrite) {
            EXPECT_TRUE(msgs.empty()) << ::testing::PrintToString(texts(msgs));
            EXPECT_EQ(read_text(file), config);
            continue;
        }
        const std::string new_abc = (current.data / "profiles" / "abc").string();
        if (r.rewritten) {
            // The former folders do not exist in this test, so there are no messages about moved
            // folders and the rewrite is the single one.
            ASSERT_EQ(texts(msgs), std::vector<std::string>{
                                       fmt::format("Migration: profile path rewritten: {} → {}", path, new_abc)});
            EXPECT_NE(read_text(file).find(new_abc), std::string::npos);
            continue;
        }
        ASSERT_EQ(msgs.size(), 1u) << ::testing::PrintToString(texts(msgs));
        EXPECT_EQ(msgs[0].kind, MigrationMessage::Kind::Problem);
        // rfind with position 0 asks whether the text starts with this prefix; what follows
        // "Cannot lock: " is left open.
        EXPECT_EQ(msgs[0].text.rfind("Migration: cannot rewrite profile paths: another vorda program is changing "
                                     "config.json; the paths are rewritten at the next start: Cannot lock: ",
                                     0),
                  0u)
            << msgs[0].text;
        EXPECT_EQ(read_text(file), config) << "left for the next start";
        // Which does rewrite it.
        EXPECT_EQ(texts(migrate_legacy_dirs(former, current)),
                  std::vector<std::string>{fmt::format("Migration: profile path rewritten: {} → {}", path, new_abc)});
    }
}

// The kept list and the log's started flag live for the whole process, so one
// test runs the start-up in order.
TEST(Migration, StartupRunKeepsFirstMessagesAndStartsLog) {
    TempDir t;
    ScopedEnv home("HOME", (t / "user").string());
    // VORDA_HOME has to be out of the way for the first half, because setting it turns the
    // migration off. The XDG variables then place each kind of folder inside the temporary one, so
    // the user's real folders are not touched.
    ScopedEnv vh("VORDA_HOME", std::nullopt);
    ScopedEnv xc("XDG_CONFIG_HOME", (t / "xdg" / "config").string());
    ScopedEnv xd("XDG_DATA_HOME", (t / "xdg" / "data").string());
    ScopedEnv xk("XDG_CACHE_HOME", (t / "xdg" / "cache").string());
    // This holds only while nothing in the process has run the start-up migration before, so
    // another test that calls run_startup_migration() would disturb it.
    EXPECT_TRUE(startup_migration_messages().empty());
    write_text(t / "xdg" / "config" / "brevik" / "config.json", "{}");

    run_startup_migration();
    auto kept = startup_migration_messages();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].text.rfind("Migration (settings, renamed): ", 0), 0u);
    EXPECT_TRUE(fs::exists(t / "xdg" / "config" / "vorda" / "config.json"));
    std::string log = read_text(t / "xdg" / "cache" / "vorda" / "vorda.log");
    auto first_nl = log.find('\n');
    // Each log line starts with 19 characters that are skipped here. The second line begins one
    // past the newline, so its text starts at first_nl + 1 + 19, which is the 20 below. Comparing
    // to the end of the log also proves that nothing follows the migration message.
    EXPECT_EQ(log.substr(19, first_nl - 19), " ==== vorda 1.2.0 starting (linux x86_64)");
    EXPECT_EQ(log.substr(first_nl + 20), " " + kept[0].text + "\n");

    // With VORDA_HOME nothing is migrated, and the kept list stays as it was.
    write_text(t / "xdg" / "data" / "brevik" / "x", "1");
    // The old data folder made above would be moved by an ordinary start, so finding `x` still in
    // place shows that the variable switched the migration off.
    ScopedEnv vh2("VORDA_HOME", (t / "vh").string());
    run_startup_migration();
    EXPECT_TRUE(fs::exists(t / "xdg" / "data" / "brevik" / "x"));
    EXPECT_EQ(texts(startup_migration_messages()), texts(kept));
    // The log now lies under VORDA_HOME and holds the starting line alone; the message kept from
    // the first run is not written a second time.
    EXPECT_EQ(read_text(t / "vh" / "cache" / "vorda.log").substr(19), " ==== vorda 1.2.0 starting (linux x86_64)\n");
}
