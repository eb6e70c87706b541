/*
 * Scans real directory trees in a temporary home and checks the file list, the progress events and
 * the hash cache file left behind. The fixture's scan() loads the cache from disk on each call, so
 * repeated scans pass hashes on only through that file; tests that need the cache object itself
 * load it and call scan_profile directly. Events from scan() gather in one log, which has to be
 * cleared before a later scan's events can be counted alone. The last tests cover hashing a single
 * file and the cache's JSON form without any scan.
 */
#include "scan/scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "scope/scope.hpp"
#include "support/deep_tree.hpp"
#include "support/mode_override.hpp"
#include "support/sync_test_util.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::ProgressLog;
using testing::without_mode_override;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Hashes the expected text in memory, apart from the scan's own file reads, so a lost, repeated or
// misplaced block shows up as a different digest.
std::string sha_of(const std::string& s) { return to_hex(sha256_digest(s)); }

// Gives each test its own home with an empty profile folder in it, so neither files nor cache
// entries carry over from one test to the next.
class ScanTest : public ::testing::Test {
protected:
    // Must stay declared before root, whose initialiser calls home.root(): members are built in
    // the order of declaration.
    TempHome home;
    fs::path root = home.root() / "profile";
    // No extra patterns are given, yet logs, the cache folder and .old files are still expected to
    // be left out of a scan.
    GlobSet excluded = managed_area_glob_set({}).value();
    ProgressLog log;

    void SetUp() override { fs::create_directories(root); }

    // The cache object lives only for this call. A second scan() therefore sees just what the
    // first one saved, as a restarted program would. The default argument is evaluated anew for
    // each call that passes no flag.
    Result<std::vector<FileEntry>> scan(CancelFlag cancel = make_cancel_flag()) {
        HashCache cache = load_hash_cache(root);
        return scan_profile(root, excluded, cache, log.callback(), cancel);
    }
    // Keeps the order of the scan, so comparing the result with a sorted list checks the sorting
    // too.
    std::vector<std::string> paths(const std::vector<FileEntry>& files) {
        std::vector<std::string> out;
        for (const auto& f : files) out.push_back(f.path);
        return out;
    }
    fs::path cache_file() { return hash_cache_path(root); }
    // The scan listed exactly these (path, content) pairs, in their order.
    template <typename Files>
    void expect_listed(const Result<std::vector<FileEntry>>& r, const Files& files) {
        // A failed ASSERT leaves only this helper, not the test that called it. Callers with
        // further checks look at HasFatalFailure() before they go on.
        ASSERT_TRUE(r.ok()) << r.error().full();
        ASSERT_EQ(r->size(), files.size());
        size_t i = 0;
        // Works for a vector of pairs and for a map alike. The pairs must already be in path
        // order, because entry i of the scan is compared with pair i.
        for (const auto& [rel, text] : files) {
            EXPECT_EQ((*r)[i].path, rel);
            EXPECT_EQ((*r)[i].sha256, sha_of(text)) << rel;
            ++i;
        }
    }
};

// With nothing to hash there is still one step, one count of 0 out of 0, and a cache file holding
// an empty object.
TEST_F(ScanTest, EmptyProfileGivesEmptyListAndEmptyCache) {
    auto r = scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(log.steps(), std::vector<std::string>{"Checking local files"});
    ASSERT_EQ(log.counts().size(), 1u);
    EXPECT_EQ(log.counts()[0].done, 0u);
    EXPECT_EQ(log.counts()[0].total, 0u);
    EXPECT_EQ(read_text(cache_file()), "{}");
}

TEST_F(ScanTest, ListsOnlyTheSyncedAreaSortedWithHashes) {
    write_text(root / "winhttp.dll", "dll");
    write_text(root / ".doorstop_version", "4");
    write_text(root / "BepInEx/core/BepInEx.dll", "core");
    // This file and b.dll below have the same content, which must give two entries with one hash,
    // not a single merged one.
    write_text(root / "BepInEx/plugins/A/a.dll", "same");
    write_text(root / "BepInEx/plugins/B/deep/b.dll", "same");
    write_text(root / "BepInEx/config/x.cfg", "cfg");
    // Never listed: other root files and folders, lower-case bepinex, exclusions.
    write_text(root / "notes.txt", "x");
    write_text(root / "other/BepInEx/x.dll", "x");
    write_text(root / "bepinex/plugins/y.dll", "x");
    write_text(root / "BepInEx/LogOutput.log", "log");
    write_text(root / "BepInEx/cache/c.dat", "c");
    write_text(root / "BepInEx/plugins/A/old.dll.old", "old");
    write_text(root / "BepInEx/plugins/A/trace.log", "log");

    auto r = scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    // The order is by bytes: the dot comes before upper-case B, and that before lower-case w.
    EXPECT_EQ(paths(*r), (std::vector<std::string>{".doorstop_version", "BepInEx/config/x.cfg",
                                                   "BepInEx/core/BepInEx.dll", "BepInEx/plugins/A/a.dll",
                                                   "BepInEx/plugins/B/deep/b.dll", "winhttp.dll"}));
    EXPECT_EQ((*r)[3].sha256, sha_of("same"));
    EXPECT_EQ((*r)[4].sha256, sha_of("same"));
    EXPECT_EQ((*r)[2].size, 4u);
    EXPECT_TRUE(log.messages().empty());
    // The Count events end at the total bytes hashed.
    auto counts = log.counts();
    ASSERT_FALSE(counts.empty());
    EXPECT_EQ(counts.front().done, 0u);
    // Only listed files add to the total, 19 bytes here; the excluded logs and the files outside
    // the synced area count for nothing.
    EXPECT_EQ(counts.front().total, 3u + 1 + 4 + 4 + 4 + 3);
    // Takes the largest done value instead of the last one, so the check does not depend on the
    // order in which counts from several threads arrive.
    uint64_t max_done = 0;
    for (auto& c : counts) max_done = std::max(max_done, c.done);
    EXPECT_EQ(max_done, counts.front().total);

    // The cache holds exactly the listed files.
    auto cached = parse_hash_cache_json(read_text(cache_file()));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->size(), 6u);
    EXPECT_EQ(cached->at("winhttp.dll").sha256, sha_of("dll"));
}

TEST_F(ScanTest, UnchangedFilesAreNotReadAgainAndTouchedOnesAre) {
    write_text(root / "BepInEx/plugins/a.dll", "aaaa");
    write_text(root / "BepInEx/plugins/b.dll", "bbbb");
    // Fixed times let the test restore the very same one after a later write. The 5 and 6
    // nanoseconds show that the part below a second is kept as well.
    testing::set_mtime(root / "BepInEx/plugins/a.dll", 1700000000, 5);
    testing::set_mtime(root / "BepInEx/plugins/b.dll", 1700000000, 6);
    ASSERT_TRUE(scan().ok());

    // Same size and time but other bytes: a scan that reads no content keeps
    // the cached hash.
    write_text(root / "BepInEx/plugins/a.dll", "AAAA");
    testing::set_mtime(root / "BepInEx/plugins/a.dll", 1700000000, 5);
    log.clear();
    auto r = scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].sha256, sha_of("aaaa"));
    ASSERT_EQ(log.counts().size(), 1u);
    // The total covers only bytes that have to be hashed, so a scan answered wholly from the cache
    // reports a single count of 0.
    EXPECT_EQ(log.counts()[0].total, 0u);

    // A new time makes it hashed again, and the cache takes the new time.
    testing::set_mtime(root / "BepInEx/plugins/a.dll", 1700000001, 0);
    r = scan();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].sha256, sha_of("AAAA"));
    auto cached = parse_hash_cache_json(read_text(cache_file()));
    // The cache stores seconds and nanoseconds as one number: 1700000001 s and 0 ns become
    // 1700000001 times 10^9.
    EXPECT_EQ(cached->at("BepInEx/plugins/a.dll").mtime_ns, 1700000001000000000ull);
    // The untouched file keeps its entry through all three scans, down to the 6 nanoseconds.
    EXPECT_EQ(cached->at("BepInEx/plugins/b.dll").mtime_ns, 1700000000000000006ull);
}

// Cached times are unsigned, so a time before 1970 has no value of its own there. It is stored as
// 0, and such an entry must not count as a match.
TEST_F(ScanTest, TimeBeforeEpochIsHashedEveryTime) {
    write_text(root / "BepInEx/plugins/a.dll", "aaaa");
    testing::set_mtime(root / "BepInEx/plugins/a.dll", -100, 0);
    ASSERT_TRUE(scan().ok());
    auto cached = parse_hash_cache_json(read_text(cache_file()));
    EXPECT_EQ(cached->at("BepInEx/plugins/a.dll").mtime_ns, 0u);
    log.clear();
    ASSERT_TRUE(scan().ok());
    // All 4 bytes are hashed again, although neither the file nor its time has changed since the
    // first scan.
    EXPECT_EQ(log.counts()[0].total, 4u);
}

TEST_F(ScanTest, APathTooLongForTheProfileIsSkippedNotAFailure) {
    // Declared before the tree is built, so that it also goes out of scope when a failed ASSERT
    // leaves the test early.
    testing::DeepTreeCleanup cleanup{root};
    write_text(root / "BepInEx/plugins/real.dll", "r");
    // 30 folders of 200 bytes: no reader can open the file by its path.
    std::string deep = "BepInEx/plugins";
    // Each round adds 201 bytes with the slash, so 30 rounds add 6030, well past Linux's PATH_MAX
    // of 4096, while each single name stays within the usual limit of 255.
    for (int i = 0; i < 30; ++i) deep += "/" + std::string(200, static_cast<char>('a' + i % 26));
    deep += "/x.dll";
    // Below PATH_MAX on their own: the first still fits below the profile's folder, the second does not.
    const size_t room = PATH_MAX - 1 - root.native().size() - 1;
    // Builds a relative path of exactly n bytes. Folders of 201 bytes, slash included, are added
    // while more than that is missing, and one last name fills the rest. For the 19-byte prefix of
    // fits and n = 1000, four folders bring it to 823, and a slash plus a name of 176 bytes make
    // 1000.
    auto of_length = [](std::string prefix, size_t n) {
        while (prefix.size() + 201 < n) prefix += "/" + std::string(200, 'z');
        return prefix + "/" + std::string(n - prefix.size() - 1, 'y');
    };
    // room is PATH_MAX less the ending null byte, the root and one slash. With PATH_MAX at 4096
    // the absolute path of fits is 4095 bytes long and can just be opened; over is one byte longer
    // and cannot.
    const std::string fits = of_length("BepInEx/config/fits", room);
    const std::string over = of_length("BepInEx/config/over", room + 1);
    ASSERT_LT(over.size(), static_cast<size_t>(PATH_MAX));
    // deep and over cannot be created through their absolute paths, for the same reason that the
    // scan cannot open them, so all three go through a helper that takes root and relative path
    // apart.
    testing::write_deep_file(root, deep, "deep");
    testing::write_deep_file(root, fits, "fits");
    testing::write_deep_file(root, over, "over");

    auto r = scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    std::vector<std::string> want = {fits, "BepInEx/plugins/real.dll"};
    std::vector<std::string> got = paths(*r);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
    EXPECT_TRUE(log.has_message("Skipped (path too long): " + deep));
    EXPECT_TRUE(log.has_message("Skipped (path too long): " + over));
}

TEST_F(ScanTest, SymbolicLinksAndUnusableNamesAreReportedAndLeftOut) {
    write_text(root / "BepInEx/plugins/real.dll", "r");
    write_text(root / "outside/secret.txt", "s");
    fs::create_symlink(root / "outside/secret.txt", root / "BepInEx/plugins/link.dll");
    fs::create_directory_symlink(root / "outside", root / "BepInEx/plugins/linkdir");
    // winhttp.dll would be listed as a regular file in the root, so this checks that root entries
    // are tested for links too, not only those below BepInEx.
    fs::create_symlink(root / "outside/secret.txt", root / "winhttp.dll");
    // Windows drops a trailing dot from a name and reserves CON even with an extension, so neither
    // of these two names could be created there as written.
    write_text(root / "BepInEx/plugins/bad.", "x");
    write_text(root / "BepInEx/plugins/CON.txt", "x");
    // The bytes FF and FE never occur in valid UTF-8.
    write_text(root / std::string("BepInEx/plugins/\xff\xfe.dll"), "x");

    auto r = scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(paths(*r), std::vector<std::string>{"BepInEx/plugins/real.dll"});
    // Messages about links name the absolute path, whereas those about Windows names give the path
    // relative to the root.
    EXPECT_TRUE(log.has_message("Kihagyva (szimbolikus link): " + (root / "BepInEx/plugins/link.dll").string()));
    EXPECT_TRUE(log.has_message("Kihagyva (szimbolikus link): " + (root / "BepInEx/plugins/linkdir").string()));
    EXPECT_TRUE(log.has_message("Kihagyva (szimbolikus link): " + (root / "winhttp.dll").string()));
    EXPECT_TRUE(log.has_message("Skipped (filename not usable on Windows): BepInEx/plugins/bad."));
    EXPECT_TRUE(log.has_message("Skipped (filename not usable on Windows): BepInEx/plugins/CON.txt"));
    // The message itself has to be valid UTF-8, so each of the two bad bytes is shown as U+FFFD,
    // encoded as EF BF BD.
    EXPECT_TRUE(log.has_message("Skipped (name is not valid UTF-8): " + (root / "BepInEx/plugins").string() +
                                "/\xEF\xBF\xBD\xEF\xBF\xBD.dll"));
    auto cached = parse_hash_cache_json(read_text(cache_file()));
    // Skipped entries leave no trace in the cache; only real.dll has one.
    EXPECT_EQ(cached->size(), 1u);
}

// Folders are read on several threads; the skip messages still come in the
// order of a one-thread depth-first walk in the file system's listing order,
// and a warm scan of the same tree reuses every hash.
TEST_F(ScanTest, WideDeepTreeIsReportedInWalkOrder) {
    std::vector<std::string> want_paths;
    for (int m = 0; m < 90; ++m) {
        fs::path mod = root / fmt::format("BepInEx/plugins/M{}", m);
        for (int d = 0; d < 3; ++d) {
            fs::path sub = mod / fmt::format("s{}", d) / "deeper";
            write_text(sub / "f.dll", fmt::format("{}-{}", m, d));
            want_paths.push_back(fmt::format("BepInEx/plugins/M{}/s{}/deeper/f.dll", m, d));
            // The two remainders spread links and bad names unevenly over the folders, so a
            // message that comes out of turn changes the sequence.
            if ((m + d) % 4 == 0) fs::create_symlink(sub / "f.dll", sub / "l.dll");
            if ((m + d) % 5 == 0) write_text(sub / "bad.", "x");
        }
        write_text(mod / "top.dll", "t");
        want_paths.push_back(fmt::format("BepInEx/plugins/M{}/top.dll", m));
    }
    // Paths were collected in number order, but M10 sorts before M2, so the expected list needs a
    // sort of its own.
    std::sort(want_paths.begin(), want_paths.end());

    // The reference: one thread, depth first, entries in listing order.
    std::vector<std::string> want_messages;
    // The link test comes first because is_directory() follows links and would walk into a linked
    // folder. A trailing dot is the only kind of unusable name in this tree, so no other name rule
    // is needed here.
    std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
        for (const auto& e : fs::directory_iterator(dir)) {
            std::string rel = e.path().lexically_relative(root).generic_string();
            if (e.is_symlink()) want_messages.push_back("Kihagyva (szimbolikus link): " + e.path().string());
            else if (e.is_directory()) walk(e.path());
            else if (rel.back() == '.') want_messages.push_back("Skipped (filename not usable on Windows): " + rel);
        }
    };
    walk(root / "BepInEx");
    // The loops make 67 links and 54 bad names, 121 messages in all. The bound keeps the order
    // check from passing on a nearly empty list.
    ASSERT_GT(want_messages.size(), 50u);

    auto cold = scan();
    ASSERT_TRUE(cold.ok()) << cold.error().full();
    EXPECT_EQ(paths(*cold), want_paths);
    EXPECT_EQ(log.messages(), want_messages);
    // Every skip is reported before the first count, which starts at nothing done.
    auto events = log.events();
    auto first_count = std::find_if(events.begin(), events.end(),
                                    [](const ProgressEvent& e) { return std::holds_alternative<ProgressCount>(e); });
    ASSERT_NE(first_count, events.end());
    EXPECT_EQ(std::get<ProgressCount>(*first_count).done, 0u);
    EXPECT_TRUE(std::none_of(first_count, events.end(),
                             [](const ProgressEvent& e) { return std::holds_alternative<ProgressMessage>(e); }));

    // Without this the warm scan's messages and counts would be added to those of the cold one.
    log.clear();
    auto warm = scan();
    ASSERT_TRUE(warm.ok()) << warm.error().full();
    EXPECT_EQ(paths(*warm), want_paths);
    for (size_t i = 0; i < warm->size(); ++i) EXPECT_EQ((*warm)[i].sha256, (*cold)[i].sha256);
    // Skips are not remembered in the cache: a warm scan walks the tree again and reports them all
    // once more, in the same order.
    EXPECT_EQ(log.messages(), want_messages);
    ASSERT_EQ(log.counts().size(), 1u);
    EXPECT_EQ(log.counts()[0].total, 0u);
}

TEST_F(ScanTest, SymlinkedBepInExIsNotWalked) {
    write_text(root / "elsewhere/plugins/x.dll", "x");
    // The target holds a file that would be listed if the link were followed. The link costs one
    // message, and the scan still succeeds with an empty list.
    fs::create_directory_symlink(root / "elsewhere", root / "BepInEx");
    auto r = scan();
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(log.messages(), std::vector<std::string>{"Kihagyva (szimbolikus link): " + (root / "BepInEx").string()});
}

TEST_F(ScanTest, CancelledScanFailsAndLeavesTheCacheFile) {
    // 40 files of 300000 bytes make 12 MB, so that plenty is left to hash when the first progress
    // arrives and the flag is set.
    for (int i = 0; i < 40; ++i) write_text(root / fmt::format("BepInEx/plugins/f{}.dll", i), std::string(300000, 'a' + i % 26));
    // The entry names a file that does not exist. A finished scan would drop it, so an unchanged
    // text shows that the cancelled one wrote nothing.
    write_text(cache_file(), "{\"keep\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + std::string(64, 'a') + "\"}}");
    std::string before = read_text(cache_file());
    auto cancel = make_cancel_flag();
    HashCache cache = load_hash_cache(root);
    auto r = scan_profile(root, excluded, cache,
                          [&](ProgressEvent e) {
                              // The opening count has done at 0 and is passed over; the flag is
                              // set from inside the callback once some bytes are hashed, so the
                              // cancel falls in the middle of the work.
                              if (auto* c = std::get_if<ProgressCount>(&e); c && c->done > 0) cancel->store(true);
                          },
                          cancel);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Cancelled");
    EXPECT_EQ(read_text(cache_file()), before);
}

TEST_F(ScanTest, UnusableCacheFileCountsAsEmptyAndIsReplaced) {
    write_text(root / "BepInEx/core/a.dll", "a");
    // Each round overwrites the good cache file that the scan of the round before has left.
    for (const char* bad : {"not json", "[]", ""}) {
        write_text(cache_file(), bad);
        HashCache cache = load_hash_cache(root);
        EXPECT_TRUE(cache.entries.empty()) << bad;
        // The path is filled in even when the content is unusable, because the scan needs it to
        // write the replacement.
        EXPECT_EQ(cache.path, cache_file());
        log.clear();
        ASSERT_TRUE(scan_profile(root, excluded, cache, log.callback(), make_cancel_flag()).ok());
        // The single byte of a.dll is hashed in every round; a total of 0 would mean that an entry
        // from an earlier round was still in use.
        EXPECT_EQ(log.counts()[0].total, 1u) << bad;
        EXPECT_TRUE(parse_hash_cache_json(read_text(cache_file())).has_value()) << bad;
    }
}

// The desktop program and vorda-cli may save one profile's cache at the same
// moment: each write stands whole, and a reader never finds a mixed file.
TEST_F(ScanTest, TwoWritersAtOnceLeaveAWholeCache) {
    // small is copied after loading, so both objects carry the same path and write to the same
    // file.
    HashCache big = load_hash_cache(root), small = big;
    // 20000 entries against 300 make two texts of very different length, so a file cut short or
    // overwritten in part would either not parse or match neither map.
    for (uint64_t i = 0; i < 20000; ++i)
        big.entries[fmt::format("BepInEx/plugins/Big-{}/Big.dll", i)] = CacheEntry{i, i + 1, std::string(64, 'b')};
    for (uint64_t i = 0; i < 300; ++i)
        small.entries[fmt::format("BepInEx/plugins/Small-{}/Small.dll", i)] = CacheEntry{i, i, std::string(64, 'c')};
    // The threads only count in atomics; the checks on these numbers are made after both have been
    // joined.
    std::atomic<int> writers_left{2}, failed_writes{0}, mixed_reads{0};
    auto writer = [&](const HashCache& cache) {
        for (int i = 0; i < 40; ++i)
            if (!write_hash_cache_file(cache)) ++failed_writes;
        --writers_left;
    };
    std::thread a(writer, std::cref(big)), b(writer, std::cref(small));
    // Reads for as long as either writer is at work, so that reads fall between and during the
    // writes.
    while (writers_left > 0) {
        auto text = read_file(cache_file());
        // Before the first write there is no file yet, which is not a mixed read.
        if (!text.ok()) continue;
        auto read = parse_hash_cache_json(*text);
        // Text that does not parse counts as mixed too. The order of the tests matters, since read
        // may only be dereferenced when it holds a map.
        if (!read || (*read != big.entries && *read != small.entries)) ++mixed_reads;
    }
    a.join();
    b.join();
    EXPECT_EQ(failed_writes, 0);
    EXPECT_EQ(mixed_reads, 0);
    auto last = parse_hash_cache_json(read_text(cache_file()));
    ASSERT_TRUE(last.has_value());
    // Either writer may come last, so both maps are accepted, but nothing in between.
    EXPECT_TRUE(*last == big.entries || *last == small.entries);
    for (const auto& e : fs::directory_iterator(cache_file().parent_path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path() << " is left beside the cache";
}

TEST_F(ScanTest, FreshScanIgnoresAStaleCache) {
    write_text(root / "BepInEx/core/a.dll", "real");
    testing::set_mtime(root / "BepInEx/core/a.dll", 1700000000, 0);
    // The entry agrees with a.dll in size and time and is wrong only in its hash, so the hash
    // returned tells whether the cache was used.
    write_text(cache_file(), "{\"BepInEx/core/a.dll\":{\"size\":4,\"mtime_ns\":1700000000000000000,\"sha256\":\"" +
                                 std::string(64, 'b') + "\"}}");
    auto stale = scan();
    ASSERT_TRUE(stale.ok());
    EXPECT_EQ((*stale)[0].sha256, std::string(64, 'b'));
    // Nothing on disk was changed in between; the real hash can only come from reading the file.
    auto fresh = scan_profile_fresh(root, excluded, log.callback(), make_cancel_flag());
    ASSERT_TRUE(fresh.ok());
    EXPECT_EQ((*fresh)[0].sha256, sha_of("real"));
}

TEST_F(ScanTest, LargeFilesHashCorrectlyAndProgressReachesTheTotalInFewSteps) {
    // Files of several mebibytes among small ones, in an order where the big
    // ones come last in the walk: every hash lands on its own path and the
    // counts, sent from several threads, end exactly at the bytes hashed.
    std::vector<std::pair<std::string, std::string>> files;
    // Two-digit numbers keep creation order and path order the same, which expect_listed relies
    // on. The sizes run from 100 to 111 bytes.
    for (int i = 0; i < 12; ++i) files.emplace_back(fmt::format("BepInEx/plugins/a/f{:02}.dll", i), std::string(100 + i, 'a' + i));
    // The 7 bytes and the 1 byte past a whole mebibyte leave a short last piece in both big files.
    files.emplace_back("BepInEx/plugins/z/big1.bin", std::string(3 * 1048576 + 7, 'x'));
    files.emplace_back("BepInEx/plugins/z/big2.bin", std::string(5 * 1048576 + 1, 'y'));
    uint64_t total = 0;
    for (const auto& [rel, text] : files) {
        write_text(root / rel, text);
        total += text.size();
    }
    expect_listed(scan(), files);
    if (HasFatalFailure()) return;
    auto counts = log.counts();
    uint64_t max_done = 0;
    for (auto& c : counts) {
        // The total is known before the first count and stays fixed, while done may never pass it.
        EXPECT_EQ(c.total, total);
        EXPECT_LE(c.done, total);
        max_done = std::max(max_done, c.done);
    }
    EXPECT_EQ(max_done, total);
    // About one event a mebibyte and one per file, not one per block read.
    EXPECT_LE(counts.size(), 1 + files.size() + total / 1048576);
}

TEST_F(ScanTest, LargeProfileEndsWithMapFileAndSortedListInStep) {
    // Enough files that the end of the scan (the cache map, its file, the
    // list sorted by path) runs side by side: the three agree after a first
    // scan, after one where nothing changed (the file is left alone), and
    // after one where files went away and others changed.
    std::map<std::string, std::string> files;
    for (int i = 0; i < 2600; ++i) {
        std::string rel = fmt::format("BepInEx/plugins/M{}/f{}.dll", i % 37, i);
        // The map is ordered by path, so it serves as the expected list without a sort.
        files[rel] = fmt::format("content {}", i);
        write_text(root / rel, files[rel]);
    }
    // One cache object goes through all three scans, unlike in scan(), so what a scan leaves in
    // memory is the input of the next one.
    HashCache cache = load_hash_cache(root);
    // Checks one scan three ways: the list against the expected files, the map in memory by its
    // size, and the file on disk against that map. The label tells in which of the three rounds a
    // failure happened.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        expect_listed(scan_profile(root, excluded, cache, log.callback(), make_cancel_flag()), files);
        if (HasFatalFailure()) return;
        EXPECT_EQ(cache.entries.size(), files.size());
        EXPECT_TRUE(cache.file_matches);
        auto on_disk = parse_hash_cache_json(read_text(cache_file()));
        ASSERT_TRUE(on_disk.has_value());
        EXPECT_TRUE(*on_disk == cache.entries);
    };
    // A file that is replaced by renaming another over it gets a different inode number, so an
    // equal number after the second scan shows that no new file took its place.
    auto inode = [&] {
        struct stat st {};
        ::stat(cache_file().c_str(), &st);
        return st.st_ino;
    };
    check("first scan");
    auto written = inode();
    check("nothing changed");
    EXPECT_EQ(inode(), written);
    for (int i = 0; i < 2600; ++i) {
        std::string rel = fmt::format("BepInEx/plugins/M{}/f{}.dll", i % 37, i);
        // Removes 520 of the 2600 files and changes 297 of the others, which leaves 2080 to be
        // listed. The expected map is altered in step with the disk.
        if (i % 5 == 0) {
            fs::remove(root / rel);
            files.erase(rel);
        } else if (i % 7 == 0) {
            // The new text is exactly as long as the old one, so the size cannot give the change
            // away.
            files[rel] = fmt::format("changed {}", i);
            write_text(root / rel, files[rel]);
            // Only the time tells the scan to hash this file again. It is set outright, so that it
            // differs from the cached one however quickly the write followed the scan.
            testing::set_mtime(root / rel, 1700000000 + i, 0);
        }
    }
    check("after changes");
}

TEST_F(ScanTest, FilesAtTheBlockEdgesHashWhole) {
    // A read shorter than a block ends a file only once its walked size is in:
    // sizes on either side of the block's edges, and one that grows after the
    // first scan to exactly a block, are hashed whole.
    const std::vector<size_t> sizes = {0, 1, kHashBlockSize - 1, kHashBlockSize, kHashBlockSize + 1,
                                       2 * kHashBlockSize, 2 * kHashBlockSize + 1};
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < sizes.size(); ++i) {
        std::string text(sizes[i], static_cast<char>('a' + i));
        // With a last byte unlike the others, a digest built from the wrong bytes at the end of
        // the file differs as well.
        if (!text.empty()) text.back() = '!';
        files.emplace_back(fmt::format("BepInEx/plugins/f{}.bin", i), text);
        write_text(root / files.back().first, text);
    }
    auto r = scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    ASSERT_EQ(r->size(), files.size());
    // The single-digit numbers f0 to f6 sort in creation order, so index i means the same file in
    // both lists.
    for (size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ((*r)[i].size, files[i].second.size()) << files[i].first;
        EXPECT_EQ((*r)[i].sha256, sha_of(files[i].second)) << files[i].first;
    }
    // File 1 was cached with a size of 1 byte. The new size no longer matches that entry, so the
    // file is read again, this time as exactly one block.
    files[1].second = std::string(kHashBlockSize, 'q');
    write_text(root / files[1].first, files[1].second);
    r = scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ((*r)[1].sha256, sha_of(files[1].second));
}

TEST_F(ScanTest, FilesNotInMemoryHashOnTheirOwnPaths) {
    // Files whose pages were dropped after reaching the disk, so that the scan
    // reads them from there and opens files ahead of their turn: each hash
    // still belongs to its own path.
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 300; ++i) {
        // Spreads the sizes between 1 and 90000 bytes in a jumbled order: i = 1 gives 7920 and i =
        // 12 gives 95028 % 90000 + 1 = 5029. The appended number ties each text to its own file.
        std::string text(static_cast<size_t>(i * 7919 % 90000 + 1), static_cast<char>('A' + i % 50));
        text += std::to_string(i);
        files.emplace_back(fmt::format("BepInEx/plugins/m{}/f{:03}.bin", i % 7, i), text);
        write_text(root / files.back().first, text);
    }
    for (const auto& [rel, text] : files) {
        // DONTNEED lets go only of pages that are already written out, so the fsync has to come
        // first. It is only advice: should the kernel keep some pages, the hashes expected below
        // are still the same.
        int fd = ::open((root / rel).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ::fsync(fd);
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
    // Files were made in turn across seven folders, so creation order is not path order.
    std::sort(files.begin(), files.end());
    expect_listed(scan(), files);
}

TEST_F(ScanTest, UnreadableFolderOrFileFailsTheScanAfterWhatCameBefore) {
    // A tree big enough that files are being hashed while folders are still
    // read. A folder that cannot be opened fails the scan with its own error
    // even when a file cannot be read too; the skips before it in walk order
    // are reported and nothing after it. A file alone that cannot be read
    // fails the scan with its error after every skip is reported. Either
    // way the cache file stays as it was.
    for (int m = 0; m < 40; ++m) {
        fs::path mod = root / fmt::format("BepInEx/plugins/M{}", m);
        // About 4 MB in 40 files gives the hashing something to do while folders are still being
        // read.
        write_text(mod / "a.bin", std::string(100000 + m, static_cast<char>('a' + m % 26)));
        write_text(mod / "b.dll", fmt::format("{}", m));
        if (m % 3 == 0) fs::create_symlink(mod / "b.dll", mod / "l.dll");
        if (m % 4 == 0) write_text(mod / "bad.", "x");
    }
    // M20 also holds an unusable name, since 20 is divisible by 4. Whether that one is reported
    // depends on the listing order, which is why the expected messages are taken from a walk of
    // the real tree.
    fs::path locked_dir = root / "BepInEx/plugins/M20/locked";
    write_text(locked_dir / "c.dll", "c");
    // In the root: queued before any folder is read, so its read fails early.
    fs::path locked_file = root / "winhttp.dll";
    write_text(locked_file, std::string(300000, 'x'));
    // The entry fits no file in the tree, so a scan that saved its cache would change this text.
    write_text(cache_file(), "{\"keep\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + std::string(64, 'a') + "\"}}");
    const std::string cache_before = read_text(cache_file());

    // The reference: one thread, depth first, entries in listing order, up to a stop.
    auto skips_until = [&](const fs::path& stop) {
        std::vector<std::string> out;
        bool stopped = false;
        std::function<void(const fs::path&)> walk = [&](const fs::path& dir) {
            for (const auto& e : fs::directory_iterator(dir)) {
                // A return leaves just one level of the recursion. The flag makes the loops
                // further up end as well, so nothing after the stop is collected.
                if (stopped) return;
                // Compared before the entry is looked into: a locked folder has no permissions at
                // this point, and a directory_iterator on it would throw.
                if (e.path() == stop) {
                    stopped = true;
                    return;
                }
                std::string rel = e.path().lexically_relative(root).generic_string();
                if (e.is_symlink()) out.push_back("Kihagyva (szimbolikus link): " + e.path().string());
                else if (e.is_directory()) walk(e.path());
                else if (rel.back() == '.') out.push_back("Skipped (filename not usable on Windows): " + rel);
            }
        };
        walk(root / "BepInEx");
        return out;
    };

    // Covers both locked, the file alone and the folder alone. failing is the path the error must
    // name, which for the first case is the folder.
    struct Case {
        bool lock_dir, lock_file;
        fs::path failing;
    } cases[] = {{true, true, locked_dir}, {false, true, locked_file}, {true, false, locked_dir}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing.string());
        // Both modes are set in every round, so that a lock from the case before is taken off
        // again.
        fs::permissions(locked_dir, c.lock_dir ? fs::perms::none : fs::perms::owner_all);
        fs::permissions(locked_file, c.lock_file ? fs::perms::none : fs::perms::owner_all);
        log.clear();
        std::optional<Result<std::vector<FileEntry>>> r;
        // Mode bits do not hold back a process with root's rights, which would read both entries
        // and let the scan succeed; hence the wrapper. The optional carries the result out of the
        // lambda.
        without_mode_override([&] { r.emplace(scan()); });
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().message(), "Cannot read: " + c.failing.string());
        // With only the file locked, the stop is an empty path. It equals no entry, so the walk
        // runs to its end and every skip is expected.
        EXPECT_EQ(log.messages(), skips_until(c.lock_dir ? locked_dir : fs::path()));
        EXPECT_EQ(read_text(cache_file()), cache_before);
    }
    fs::permissions(locked_dir, fs::perms::owner_all);
    fs::permissions(locked_file, fs::perms::owner_all);
    auto r = scan();
    ASSERT_TRUE(r.ok()) << r.error().full();
    // Two regular files in each of the 40 folders, plus c.dll and winhttp.dll, make 82. Links and
    // unusable names are not among them.
    EXPECT_EQ(r->size(), 40u * 2 + 2);
}

TEST(HashFile, HashesInBlocksAndReportsEachBlock) {
    testing::TempDir dir;
    std::string big(kHashBlockSize * 2 + 10, 'z');
    write_text(dir / "f", big);
    std::vector<uint64_t> blocks;
    auto h = hash_file(dir / "f", [&](uint64_t n) { blocks.push_back(n); });
    ASSERT_TRUE(h.ok());
    EXPECT_EQ(*h, sha_of(big));
    // The callback gets the size of each block, not a running sum, and the last call carries the
    // remaining 10 bytes.
    EXPECT_EQ(blocks, (std::vector<uint64_t>{kHashBlockSize, kHashBlockSize, 10}));
    auto missing = hash_file(dir / "nope", nullptr);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Cannot read: " + (dir / "nope").string());
}

TEST(HashCacheJson, ReadsOnlyWellFormedFiles) {
    const std::string h(64, 'c');
    // One text with the verdict expected for it. A single bad entry makes the whole text unusable,
    // so failing rows expect no map at all, not one with that entry left out. Numbers must fit 64
    // unsigned bits: 18446744073709551615 is accepted, and one more is refused, not wrapped round.
    struct Case {
        std::string text;
        bool ok;
        size_t size;
    } cases[] = {
        {"{}", true, 0},
        {"{\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", true, 1},
        // Unknown keys are ignored, whatever their value.
        {"{\"a\":{\"x\":{\"y\":[1,{\"z\":2}]},\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\",\"w\":null}}", true, 1},
        {" {\"a\":{\"sha256\":\"" + h + "\",\"mtime_ns\":2,\"size\":1}} \n", true, 1},
        {"{\"a\":{\"size\":1,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"a\":{\"size\":1,\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"a\":{\"size\":-1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"a\":{\"size\":1.5,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"a\":{\"size\":\"1\",\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"../../etc\"}}", false, 0},
        {"{\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + std::string(64, 'C') + "\"}}", false, 0},
        {"{\"a\":5}", false, 0},
        {"{\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}} x", false, 0},
        {"{\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"},\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", false, 0},
        {"[]", false, 0},
        // The form the cache is written in, at its edges: names beyond ASCII,
        // escapes, the largest and the malformed numbers, a broken name.
        {"{\"BepInEx/\xC3\xA9.dll\":{\"size\":0,\"mtime_ns\":18446744073709551615,\"sha256\":\"" + h + "\"}}", true, 1},
        {"{\"a\\\"b\\u00e9\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"},\"c\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", true, 2},
        {"{\"a\":{\"size\":1,\"mtime_ns\":18446744073709551616,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"a\":{\"size\":01,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"\xC3(\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}}", false, 0},
        {"{\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"},}", false, 0},
        {"{\"a\":{\"size\":1,\"mtime_ns\":2,\"sha256\":\"" + h + "\"}", false, 0},
    };
    for (const auto& c : cases) {
        auto r = parse_hash_cache_json(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        // Rows that must fail have no map to measure, so their size of 0 is never compared.
        if (r) {
            EXPECT_EQ(r->size(), c.size) << c.text;
        }
    }
}

TEST(HashCacheJson, WritesCompactObjectsThatReadBack) {
    // A single entry, because an unordered_map has no fixed order and the text below is compared
    // byte for byte. Its size is the largest 64-bit value, which must be written without loss.
    std::unordered_map<std::string, CacheEntry> m{
        {"BepInEx/plugins/\"quoted\"/ä.dll", CacheEntry{18446744073709551615ull, 1, std::string(64, 'f')}}};
    std::string text = hash_cache_json(m);
    // Quotes in a name are escaped while ä stays as plain UTF-8, and the keys come in a fixed
    // order without spaces.
    EXPECT_EQ(text, "{\"BepInEx/plugins/\\\"quoted\\\"/ä.dll\":{\"size\":18446744073709551615,\"mtime_ns\":1,\"sha256\":\"" +
                        std::string(64, 'f') + "\"}}");
    auto back = parse_hash_cache_json(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
}

}  // namespace
}  // namespace vorda
