// sync_bench: the profile scan, publish and update measured side by side with
// the plain tools that do the same work.
//
//   sync_bench [--sizes full|small] [--scan-files N[,N...]] [--dir /path/with/space] [--runs N]
//
// full: a 2 GiB profile in 5,000 files and a profile of 50,000 small files;
// small: 64 MiB in 500 files and 5,000 small files (a quick look).
// --scan-files sets the small profiles' sizes instead (for example
// 50000,200000); each one gets a cold and a warm scan.
// Every figure is printed with the anchor's time beside it:
//   cold scan  : scan_profile without a hash cache  vs  find | xargs -P8 sha256sum, and vs the
//                machine's SHA-256 limit: cores x openssl speed -evp sha256 per core (one process
//                per core at once), and openssl speed -multi N (N = the cores it may use)
//   warm scan  : scan_profile with a full cache     vs  find -printf '%s %T@\n'
//   publish    : publish_pack of the big profile    vs  curl --parallel uploading the same files
//   update     : check + apply into an empty profile vs curl --parallel downloading them into an
//                empty folder, then sync -f on it (the update makes its files durable too)
// The times are the median of --runs runs (default 3) with the files in the page cache
// (the big profile's cold scan also with its files' pages dropped before every run);
// what a run needs first (an empty profile, an empty folder) is made outside the timing.
// SYNC_BENCH_STEPS=1 prints the time of every step of the publish and the
// update; SYNC_BENCH_SCAN_ONLY=1 stops after the scans.
// --faults forgejo|gitlab runs only a modpack update of the size's bytes (2 GiB
// in 2,048 files; small: 64 MiB in 256) through a network that breaks: every
// third package file cut halfway, one answer in ten reset. The fake makes the
// files' bytes as it sends them; every file is checked by its SHA-256 at the
// end, and the run exits 1 when one is not whole.
//
//   cmake -S . -B build -G Ninja && ninja -C build -j4 sync_bench
//   ./build/sync_bench --sizes small
//   ./build/sync_bench --sizes full --dir /somewhere/with/8GB/free
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "bench_util.hpp"
#include "config/config.hpp"
#include "fakes/fake_forge.hpp"
#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/pool.hpp"
#include "manifest/manifest.hpp"
#include "pull/pull.hpp"
#include "push/push.hpp"
#include "remote/remote.hpp"
#include "scan/scan.hpp"
#include "scope/scope.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using bench::load_text;
using bench::quote;
using bench::run_shell;

namespace {

// The median of `runs` timings of f (the upper middle one for an even
// count); setup runs before each one, untimed.
double seconds_of(const std::function<void()>& f, int runs, const std::function<void()>& setup = {}) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        if (setup) setup();
        auto t0 = std::chrono::steady_clock::now();
        f();
        times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

uint64_t read_chars_so_far() {
    std::ifstream io("/proc/self/io");
    std::string key;
    uint64_t v = 0;
    while (io >> key >> v)
        if (key == "rchar:") return v;
    return 0;
}

// Writes `count` files of pseudo-random bytes adding up to about `total`
// bytes under BepInEx/plugins, in mod folders of 50 files, plus a core file.
void make_profile(const fs::path& root, uint64_t count, uint64_t total) {
    fs::remove_all(root);
    std::mt19937_64 gen(42);
    std::vector<char> buf;
    uint64_t avg = total / count;
    fs::create_directories(root / "BepInEx/core");
    std::ofstream(root / "BepInEx/core/BepInEx.dll") << "core";
    for (uint64_t i = 0; i < count; ++i) {
        fs::path dir = root / "BepInEx/plugins" / ("Team-Mod" + std::to_string(i / 50));
        if (i % 50 == 0) fs::create_directories(dir);
        uint64_t size = avg / 2 + gen() % (avg + 1);
        buf.resize(size);
        for (uint64_t j = 0; j + 8 <= size; j += 8) {
            uint64_t r = gen();
            std::memcpy(buf.data() + j, &r, 8);
        }
        std::ofstream f(dir / ("file" + std::to_string(i) + ".bin"), std::ios::binary);
        f.write(buf.data(), static_cast<std::streamsize>(size));
    }
}

std::string capture(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// SHA-256 bytes per second of one core over 1 MiB blocks, measured with one
// openssl process per core at once (so it is what each core does when all
// of them hash, as the scan's workers do). The figure is the mean of the
// processes' rates.
double openssl_sha256_rate() {
    unsigned cores = static_cast<unsigned>(hashing_thread_count());
    std::string cmd = "for i in $(seq " + std::to_string(cores) +
                      "); do openssl speed -evp sha256 -bytes 1048576 -seconds 2 -mr 2>/dev/null & done; wait";
    std::string out = capture(cmd);
    // Machine-readable lines: "+F:<n>:sha256:<bytes per second>"
    double sum = 0;
    int n = 0;
    size_t pos = 0;
    while ((pos = out.find("+F:", pos)) != std::string::npos) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end - pos);
        size_t last = line.rfind(':');
        if (last != std::string::npos) {
            sum += std::atof(line.c_str() + last + 1);
            ++n;
        }
        pos = end == std::string::npos ? out.size() : end;
    }
    return n ? sum / n : 0.0;
}

// SHA-256 bytes per second of all the cores this process may use together,
// as openssl measures it itself: openssl speed -multi N, N its processes at
// once, their rates summed (the line of its own, not a child's "Got:" line).
double openssl_multi_sha256_rate(unsigned cores) {
    std::string out = capture("openssl speed -multi " + std::to_string(cores) +
                              " -evp sha256 -bytes 1048576 -seconds 2 -mr 2>/dev/null");
    size_t pos = 0;
    for (;;) {
        size_t end = out.find('\n', pos);
        std::string line = out.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (line.rfind("+F:", 0) == 0) {
            size_t last = line.rfind(':');
            return std::atof(line.c_str() + last + 1);
        }
        if (end == std::string::npos) return 0.0;
        pos = end + 1;
    }
}

void print_ratio(const char* what, double ours, double anchor, const char* anchor_name, bool higher_is_better_anchor) {
    if (higher_is_better_anchor) {
        std::printf("%-34s %8.3f s   %s %8.3f s   speed-up %.2fx\n", what, ours, anchor_name, anchor, anchor / ours);
    } else {
        std::printf("%-34s %8.3f s   %s %8.3f s   ratio %.2fx of the anchor\n", what, ours, anchor_name, anchor, ours / anchor);
    }
    std::fflush(stdout);
}

// Writes the profile's dirty pages out and drops its files' pages from the
// page cache (file by file, so the rest of the machine keeps its cache): the
// next read of them comes from the disk. Folders and inodes stay cached.
void drop_pages(const fs::path& root) {
    run_shell("sync -f " + quote(root));
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
    }
}

Result<std::vector<FileEntry>> scan(const fs::path& root) {
    HashCache cache = load_hash_cache(root);
    GlobSet excluded = managed_area_glob_set({}).value();
    return scan_profile(root, excluded, cache, no_progress(), make_cancel_flag());
}

// With SYNC_BENCH_STEPS set, every Step of publish and update is printed with
// the time since the previous one.
ProgressCallback step_timer() {
    if (!std::getenv("SYNC_BENCH_STEPS")) return no_progress();
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    auto name = std::make_shared<std::string>("start");
    auto mutex = std::make_shared<std::mutex>();
    return [last, name, mutex](ProgressEvent e) {
        auto* step = std::get_if<ProgressStep>(&e);
        if (!step) return;
        std::lock_guard<std::mutex> lock(*mutex);
        auto now = std::chrono::steady_clock::now();
        std::printf("    %-45s %8.3f s\n", name->c_str(), std::chrono::duration<double>(now - *last).count());
        *last = now;
        *name = step->text;
    };
}

void must(const Status& st, const char* what) {
    if (!st.ok()) {
        std::fprintf(stderr, "%s: %s\n", what, st.error().full().c_str());
        std::exit(1);
    }
}

// A modpack update of `total` bytes in `count` files into an empty profile
// through a network that breaks: every third package file's answer cut
// halfway, one answer in ten (the manifest, listings and files alike) reset
// halfway. The fake makes the files' bytes as it sends them, so it holds none
// of them. Tells the time, the retries and the resumes, and checks every
// file of the profile by the manifest's SHA-256; 0 when all is whole.
int update_through_faults(const fs::path& work, fakes::ForgeKind kind, uint64_t count, uint64_t total) {
    auto forge = kind == fakes::ForgeKind::GitLab ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
    if (!forge->start()) {
        std::fprintf(stderr, "cannot start the fake forge\n");
        return 1;
    }
    forge->add_user("owner");
    forge->add_repo("owner", "pack");
    RemoteConfig remote = new_remote_config(forge->url(), "owner", "pack");
    remote.kind = kind == fakes::ForgeKind::GitLab ? ServerKind::GitLab : ServerKind::Forgejo;
    const std::string scope = kind == fakes::ForgeKind::GitLab ? "owner/pack" : "owner";

    std::printf("\nmaking a %s modpack of %llu files in the fake %s ...\n", format_size(total).c_str(),
                static_cast<unsigned long long>(count), kind == fakes::ForgeKind::GitLab ? "GitLab" : "Forgejo");
    std::mt19937_64 gen(99);
    std::vector<uint64_t> sizes(count);
    const uint64_t avg = total / count;
    for (auto& n : sizes) n = avg / 2 + gen() % (avg + 1);
    std::vector<fakes::FakeGeneratedFile> files(count);
    {
        std::vector<std::thread> threads;
        std::atomic<uint64_t> next{0};
        for (size_t t = 0; t < hashing_thread_count(); ++t)
            threads.emplace_back([&] {
                for (uint64_t i; (i = next++) < count;) files[i] = fakes::make_generated_file(1000 + i, sizes[i]);
            });
        for (auto& t : threads) t.join();
    }
    Manifest m;
    m.pack = "Bench";
    m.version = "1.0.0";
    m.created = "2026-01-02T03:04:05Z";
    m.message = "A big one";
    uint64_t bytes = 0;
    for (uint64_t i = 0; i < count; ++i) {
        const auto& f = files[i];
        forge->put_package_file(scope, remote.package, f.sha256.substr(0, 2), f.sha256, f);
        m.files.push_back(FileEntry{fmt::format("BepInEx/plugins/Team-Mod{}/file{}.bin", i / 50, i), f.sha256, f.size});
        bytes += f.size;
    }
    std::sort(m.files.begin(), m.files.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
    forge->put_file("owner", "pack", "main", "manifest.json", write_manifest(m), "Publish 1.0.0");

    forge->fault_next("GET", "", fakes::every_nth_halfway(fakes::NetFault::Reset, 10));
    const std::string file_path_part = "generic/" + remote.package + "/";
    forge->fault_next("GET", file_path_part, fakes::every_nth_halfway(fakes::NetFault::Cut, 3));
    forge->clear_requests();

    Profile friend_ = bench::folder_profile("0000000e", "friend", work / "through-faults");
    Link link;
    link.remote = remote;
    link.role = Role::Subscriber;
    friend_.link = link;
    std::atomic<size_t> told{0};
    ProgressCallback count_retries = [&](ProgressEvent e) {
        if (auto* msg = std::get_if<ProgressMessage>(&e); msg && msg->text.find("retrying in") != std::string::npos) ++told;
    };
    std::printf("update of %s in %llu files through faults: every third file cut halfway, one answer in ten reset; %s\n",
                format_size(bytes).c_str(), static_cast<unsigned long long>(count), load_text().c_str());
    auto t0 = std::chrono::steady_clock::now();
    auto state = check_pack_update(friend_, count_retries, make_cancel_flag());
    must(state.ok() ? Status() : Status(std::move(state).error()), "check");
    if (!*state) {
        std::fprintf(stderr, "check: no modpack found\n");
        return 1;
    }
    must(apply_pack_update(friend_, **state, count_retries, make_cancel_flag()), "update");
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    size_t file_answers = 0, ranged = 0, other = 0;
    std::set<std::string> asked;
    for (const auto& r : forge->requests()) {
        if (r.method == "GET" && r.path.find(file_path_part) != std::string::npos) {
            ++file_answers;
            asked.insert(r.path);
            ranged += r.header("Range").has_value();
        } else {
            ++other;
        }
    }
    size_t whole = 0;
    std::string broken;
    for (const FileEntry& f : m.files) {
        if (bench::file_sha256(friend_.path / f.path) == f.sha256) ++whole;
        else broken += "  not whole: " + f.path + "\n";
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("  done in %.3f s: %llu of %llu files whole by the manifest's SHA-256\n", took,
                static_cast<unsigned long long>(whole), static_cast<unsigned long long>(m.files.size()));
    std::printf("  %zu file answers for %zu files: %zu asked again, %zu of those resumed with a Range; %zu other requests\n",
                file_answers, asked.size(), file_answers - asked.size(), ranged, other);
    std::printf("  %zu retries told on the progress line; peak memory of the bench with its fake %ld MiB\n", told.load(),
                usage.ru_maxrss / 1024);
    std::printf("%sload after: %s\n", broken.c_str(), load_text().c_str());
    forge->stop();
    fs::remove_all(friend_.path);
    return whole == m.files.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string sizes = "full";
    fs::path base = fs::temp_directory_path();
    int runs = 3;
    std::vector<uint64_t> scan_files;
    std::string faults;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--sizes" && i + 1 < argc) sizes = argv[++i];
        else if (a == "--scan-files" && i + 1 < argc) {
            for (std::string_view rest = argv[++i]; !rest.empty();) {
                size_t comma = rest.find(',');
                std::string n(rest.substr(0, comma));
                if (std::atoll(n.c_str()) > 0) scan_files.push_back(static_cast<uint64_t>(std::atoll(n.c_str())));
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        }
        else if (a == "--dir" && i + 1 < argc) base = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--faults" && i + 1 < argc) faults = argv[++i];
        else {
            std::fprintf(stderr, "usage: sync_bench [--sizes full|small] [--scan-files N[,N...]] [--dir DIR] [--runs N] "
                                 "[--faults forgejo|gitlab]\n");
            return 2;
        }
    }
    bool full = sizes != "small";
    bool scan_only = std::getenv("SYNC_BENCH_SCAN_ONLY") != nullptr;
    uint64_t big_count = full ? 5000 : 500;
    uint64_t big_total = full ? (2ull << 30) : (64ull << 20);
    if (scan_files.empty()) scan_files.push_back(full ? 50000 : 5000);

    fs::path work = base / ("vorda-sync-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "home");
    bench::remove_at_exit(work);
    ::setenv("VORDA_HOME", (work / "home").c_str(), 1);
    ::setenv("VORDA_IGNORE_RUNNING_GAME", "1", 1);
    if (!faults.empty())
        return update_through_faults(work, faults == "gitlab" ? fakes::ForgeKind::GitLab : fakes::ForgeKind::Forgejo,
                                     full ? 2048 : 256, big_total);
    fs::path big = work / "big";
    std::printf("building profiles in %s ...\n", work.c_str());
    make_profile(big, big_count, big_total);

    auto sha_anchor = [&](const fs::path& root) {
        return "cd " + quote(root) + " && find BepInEx -type f -print0 | xargs -0 -P 8 -n 64 sha256sum > /dev/null";
    };
    auto drop_cache = [&](const fs::path& root) { return [root] { fs::remove(hash_cache_path(root)); }; };
    // Both read the files once before timing, so the page cache is warm for both.
    run_shell(sha_anchor(big));

    unsigned cores = static_cast<unsigned>(hashing_thread_count());
    double sha_per_core = openssl_sha256_rate();
    double sha_multi = openssl_multi_sha256_rate(cores);
    std::printf("\nload before measuring: %s\n", load_text().c_str());
    std::printf("SHA-256 limit: %.0f MB/s per core (openssl speed -evp sha256, %u at once) x %u cores = %.0f MB/s\n",
                sha_per_core / 1e6, cores, cores, sha_per_core * cores / 1e6);
    std::printf("SHA-256 limit: %.0f MB/s (openssl speed -multi %u -evp sha256)\n", sha_multi / 1e6, cores);

    std::printf("\n%-34s %10s   %s\n", "measure", "vorda", "anchor");
    double ours = seconds_of([&] { (void)scan(big); }, runs, drop_cache(big));
    double anchor = seconds_of([&] { run_shell(sha_anchor(big)); }, runs);
    print_ratio(fmt::format("cold scan {} in {} files", format_size(big_total), big_count).c_str(), ours, anchor,
                "sha256sum -P8", true);
    double rate = static_cast<double>(big_total) / ours;
    std::printf("%-34s %8.0f MB/s   cores x per-core %6.0f MB/s   %.2fx of the limit\n",
                "  cold scan vs cores x per-core", rate / 1e6, sha_per_core * cores / 1e6, rate / (sha_per_core * cores));
    if (sha_multi > 0)
        std::printf("%-34s %8.0f MB/s   openssl -multi %u %6.0f MB/s   %.2fx of the limit\n",
                    fmt::format("  cold scan vs openssl -multi {}", cores).c_str(), rate / 1e6, cores, sha_multi / 1e6,
                    rate / sha_multi);

    // The same from the disk: every run starts with the files' pages dropped.
    ours = seconds_of([&] { (void)scan(big); }, runs, [&] {
        fs::remove(hash_cache_path(big));
        drop_pages(big);
    });
    anchor = seconds_of([&] { run_shell(sha_anchor(big)); }, runs, [&] { drop_pages(big); });
    print_ratio("  the same, pages dropped", ours, anchor, "sha256sum -P8", true);
    std::printf("%-34s %8.0f MB/s\n", "  (from the disk)", static_cast<double>(big_total) / ours / 1e6);
    run_shell(sha_anchor(big));

    for (uint64_t small_count : scan_files) {
        fs::path small = work / fmt::format("small-{}", small_count);
        make_profile(small, small_count, small_count * 2048);
        run_shell(sha_anchor(small));
        ours = seconds_of([&] { (void)scan(small); }, runs, drop_cache(small));
        anchor = seconds_of([&] { run_shell(sha_anchor(small)); }, runs);
        print_ratio(fmt::format("cold scan {} small files", small_count).c_str(), ours, anchor, "sha256sum -P8", true);

        (void)scan(small);
        uint64_t before = read_chars_so_far();
        ours = seconds_of([&] { (void)scan(small); }, runs);
        uint64_t read = read_chars_so_far() - before;
        uint64_t cache_size = fs::file_size(hash_cache_path(small));
        anchor = seconds_of(
            [&] { run_shell("cd " + quote(small) + " && find BepInEx -printf '%s %T@\\n' > /dev/null"); }, runs);
        print_ratio(fmt::format("warm scan {} small files", small_count).c_str(), ours, anchor, "find -printf ", false);
        std::printf("%-34s %llu bytes read over %d scans, %llu of them the hash cache\n", "  (no file content read)",
                    static_cast<unsigned long long>(read), runs,
                    static_cast<unsigned long long>(cache_size * static_cast<uint64_t>(runs)));
        fs::remove_all(small);
    }
    std::printf("load after the scans: %s\n", load_text().c_str());

    if (scan_only) {
        fs::remove_all(work);
        return 0;
    }

    // ---- Publish and update against the fake forge on loopback ----
    auto forge = fakes::make_fake_forgejo();
    if (!forge->start()) {
        std::fprintf(stderr, "cannot start the fake forge\n");
        return 1;
    }
    forge->add_user("owner");
    forge->add_token("tok", "owner");
    forge->add_repo("owner", "pack");
    RemoteConfig remote = new_remote_config(forge->url(), "owner", "pack");
    remote.kind = ServerKind::Forgejo;
    ForgeClient client = forge_client_with_token(remote, std::string_view("tok"));

    Profile owner;
    owner.id = "0000000a";
    owner.name = "owner";
    owner.kind = ProfileKind::folder();
    owner.path = big;
    Link link;
    link.remote = remote;
    link.role = Role::Owner;
    owner.link = link;
    auto review = review_push(client, owner, no_progress(), make_cancel_flag());
    must(review.ok() ? Status() : Status(std::move(review).error()), "review");
    UploadBase upload_base = upload_base_from_review(*review);
    ours = seconds_of(
        [&] {
            auto timer = step_timer();
            auto out = publish_pack(client, owner, "Bench", "", upload_base, &*review, timer, make_cancel_flag());
            must(out.ok() ? Status() : Status(std::move(out).error()), "publish");
            timer(ProgressStep{"(end)"});
        },
        1);

    // curl moves the same files to the same server, eight at a time.
    std::ofstream up(work / "up.curl");
    std::ofstream down(work / "down.curl");
    for (const auto& f : review->files) {
        up << "upload-file = \"" << (big / f.path).string() << "\"\nurl = \"" << forge->url()
           << "/api/packages/owner/generic/curl-bench/" << f.sha256.substr(0, 2) << "/" << f.sha256 << "\"\n";
        down << "url = \"" << forge->url() << "/api/packages/owner/generic/brevik-files/" << f.sha256.substr(0, 2) << "/"
             << f.sha256 << "\"\noutput = \"" << (work / "curl-down" / f.sha256).string() << "\"\n";
    }
    up.close();
    down.close();
    std::string curl = "curl -sS --no-progress-meter --fail --parallel --parallel-max 8 -H 'Expect:' -H 'Authorization: token tok' ";
    anchor = seconds_of([&] { run_shell(curl + "-K " + quote(work / "up.curl") + " > /dev/null"); }, 1);
    print_ratio(fmt::format("publish {} in {} files", format_size(big_total), big_count).c_str(), ours, anchor,
                "curl upload ", false);

    Profile friend_ = owner;
    friend_.id = "0000000b";
    friend_.path = work / "friend";
    friend_.link->role = Role::Subscriber;
    ours = seconds_of(
        [&] {
            auto timer = step_timer();
            auto state = check_pack_update(friend_, timer, make_cancel_flag());
            must(state.ok() ? Status() : Status(std::move(state).error()), "check");
            must(apply_pack_update(friend_, **state, timer, make_cancel_flag()), "update");
            timer(ProgressStep{"(end)"});
        },
        runs,
        [&] {
            // An empty profile and an empty cache, with last run's files gone from the disk's queue.
            fs::remove_all(friend_.path);
            fs::create_directories(friend_.path);
            fs::remove(hash_cache_path(friend_.path));
            run_shell("sync -f " + quote(work));
        });
    fs::path curl_down = work / "curl-down";
    anchor = seconds_of([&] { run_shell(curl + "-K " + quote(work / "down.curl") + " && sync -f " + quote(curl_down)); },
                        runs, [&] {
                            fs::remove_all(curl_down);
                            fs::create_directories(curl_down);
                            run_shell("sync -f " + quote(work));
                        });
    print_ratio(fmt::format("update {} in {} files", format_size(big_total), big_count).c_str(), ours, anchor,
                "curl + sync -f", false);
    std::printf("load after the update: %s\n", load_text().c_str());

    forge->stop();
    fs::remove_all(work);
    return 0;
}
