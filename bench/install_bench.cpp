// install_bench: installing a whole modpack from Thunderstore into a fresh
// profile, measured beside unzipping the same archives with plain tools.
//
//   install_bench [--dir /path/with/space] [--runs N] [--delay-ms N] [--rate-mib N] [--faults]
//
// A fake Thunderstore on loopback answers every request after --delay-ms
// (default 40, a distant server's round trip). The pack is one package that
// depends on 45 mods, which bring 22 libraries and the BepInExPack between
// them: 69 packages to install, 71 version records to look up (two
// dependencies name versions the server no longer has). The archives are
// made to look like real mods (managed code that compresses, icons, sound and
// asset bundles that do not, configuration files) and add up to about
// 150 MB; they are all in the download cache already, as after an earlier
// install of the same pack.
//   vorda  : resolve_dependencies + install_with_dependencies into an empty profile
//   anchor : xargs -P8 unzip of the same archives into an empty folder, then sync -f
// Then the same pack cold, with an empty download cache, from a fake that
// also caps each archive's answer at --rate-mib MiB/s (default 16):
//   vorda  : resolve_dependencies + install_with_dependencies
//   import : import_shared_profile of a profile file listing the 69 packages
//   anchor : xargs -P8 curl of the same download addresses into an empty
//            folder, then sync -f
// Each time is the median of --runs runs (default 3); the empty profile, the
// empty folder and a client without remembered answers are made outside the
// timing. INSTALL_BENCH_STEPS=1 prints the time of each phase of the cold
// install and the import.
//
// --faults runs only the pack's cold install through a network that breaks
// (every third archive cut halfway, one answer in ten reset), tells the time,
// the retries and the resumes, and checks every archive and installed file
// by its SHA-256 against a clean install's; it exits 1 when one differs.
//
//   ./build/install_bench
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
#include <random>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_util.hpp"
#include "config/config.hpp"
#include "config/modref.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "lib/fsutil.hpp"
#include "mods/mods.hpp"
#include "profile_code/profile_code.hpp"
#include "profile_code/profile_import.hpp"
#include "support/zip_builder.hpp"
#include "ts/download.hpp"
#include "ts/resolve.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using bench::load_text;
using bench::quote;
using bench::run_shell;

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The median of `runs` timings of f (the upper middle one for an even
// count), which fills `parts` with the times of its own steps; the parts of
// the median run are kept. setup runs untimed first.
double seconds_of(const std::function<void(std::vector<double>&)>& f, int runs, const std::function<void()>& setup,
                  std::vector<double>& median_parts) {
    std::vector<std::pair<double, std::vector<double>>> done;
    for (int i = 0; i < runs; ++i) {
        setup();
        std::vector<double> parts;
        auto t0 = Clock::now();
        f(parts);
        done.emplace_back(since(t0), std::move(parts));
    }
    std::sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    auto& mid = done[done.size() / 2];
    median_parts = std::move(mid.second);
    return mid.first;
}

// With INSTALL_BENCH_STEPS set, the time of each phase of an operation (its
// steps grouped by their words before the first count or colon) is printed
// when the returned callback is given ProgressStep{"(end)"}.
ProgressCallback phase_timer(const char* what) {
    if (!std::getenv("INSTALL_BENCH_STEPS")) return no_progress();
    struct State {
        std::mutex mu;
        Clock::time_point since = Clock::now();
        std::string phase = "start";
        std::vector<std::pair<std::string, double>> done;
    };
    auto st = std::make_shared<State>();
    std::string name = what;
    return [st, name](ProgressEvent e) {
        auto* step = std::get_if<ProgressStep>(&e);
        if (!step) return;
        std::string phase = step->text.substr(0, step->text.find_first_of("(:0123456789"));
        while (!phase.empty() && phase.back() == ' ') phase.pop_back();
        std::lock_guard<std::mutex> lock(st->mu);
        if (phase == st->phase) return;
        auto now = Clock::now();
        st->done.emplace_back(st->phase, std::chrono::duration<double>(now - st->since).count());
        st->since = now;
        st->phase = phase;
        if (step->text != "(end)") return;
        std::printf("    phases of %s:\n", name.c_str());
        for (const auto& [p, t] : st->done) std::printf("      %-40s %8.3f s\n", p.c_str(), t);
    };
}

// What one install of the pack did.
struct PackInstall {
    std::vector<ModRef> packages;  // resolved, in install order
    size_t looked_up = 0;
    size_t installed = 0;
};

// Resolves the pack's dependencies and installs them all into the profile,
// the time of each of the two steps in `parts`; the program ends on a failure.
PackInstall resolve_and_install(const TsClient& client, const Profile& profile, const ModRef& want,
                                const ProgressCallback& progress, std::vector<double>& parts) {
    PackInstall out;
    auto t0 = Clock::now();
    ResolveContext ctx;
    ctx.client = &client;
    ctx.cancel = make_cancel_flag();
    ctx.progress = progress;
    auto res = resolve_dependencies(want, {}, ctx);
    if (!res.ok()) {
        std::fprintf(stderr, "resolve: %s\n", res.error().full().c_str());
        std::exit(1);
    }
    out.looked_up = ctx.looked_up;
    out.packages = res->packages;
    parts.push_back(since(t0));
    t0 = Clock::now();
    BatchInstallResult r = install_with_dependencies(client, profile, res->packages, progress, make_cancel_flag());
    if (r.error) {
        std::fprintf(stderr, "install: %s\n", r.error->full().c_str());
        std::exit(1);
    }
    out.installed = r.outcomes.size();
    parts.push_back(since(t0));
    send_step(progress, "(end)");
    return out;
}

std::mt19937_64 g_gen(7);

// Bytes that do not compress (sound, textures, packed asset bundles).
std::string noise(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t r = g_gen();
        std::memcpy(s.data() + i, &r, 8);
    }
    return s;
}

// Bytes that compress about 2:1, as managed code does: runs of names and
// opcodes among random bytes.
std::string code(size_t n) {
    static const char* words[] = {"System.Collections.Generic", "UnityEngine.GameObject", "get_transform",
                                  "Harmony.HarmonyPatch", "BepInEx.Logging", "op_Implicit", "NetworkBehaviour"};
    std::string s;
    s.reserve(n + 64);
    while (s.size() < n) {
        if (g_gen() % 2) s += words[g_gen() % 7];
        else s += noise(16 + g_gen() % 24);
    }
    s.resize(n);
    return s;
}

std::string text(size_t n) {
    std::string s;
    while (s.size() < n) s += "## Changes\n- Fixed the thing that broke when the ship landed.\n";
    s.resize(n);
    return s;
}

size_t between(size_t lo, size_t hi) { return lo + g_gen() % (hi - lo + 1); }

struct Pkg {
    std::string ns, name, version;
    std::vector<std::string> deps;
    std::vector<testing::ZipItem> files;
    std::string full() const { return ns + "-" + name + "-" + version; }
};

std::string manifest_json(const Pkg& p) {
    std::string deps;
    for (const auto& d : p.deps) deps += (deps.empty() ? "\"" : ",\"") + d + "\"";
    return fmt::format(R"({{"name":"{}","version_number":"{}","website_url":"","description":"A mod","dependencies":[{}]}})",
                       p.name, p.version, deps);
}

void add_common(Pkg& p) {
    p.files.push_back(testing::zfile("manifest.json", manifest_json(p)));
    p.files.push_back(testing::zfile("README.md", text(between(1500, 6000))));
    p.files.push_back(testing::zfile("CHANGELOG.md", text(between(500, 3000))));
    testing::ZipItem icon = testing::zfile("icon.png", noise(between(8000, 30000)));
    p.files.push_back(std::move(icon));
}

// The pack: its packages in the order they are made, the requested one last.
std::vector<Pkg> make_pack() {
    std::vector<Pkg> all;
    Pkg bep{"BepInEx", "BepInExPack", "5.4.2100", {}, {}};
    bep.files.push_back(testing::zfile("manifest.json", manifest_json(bep)));
    bep.files.push_back(testing::zfile("icon.png", noise(20000)));
    bep.files.push_back(testing::zfile("README.md", text(4000)));
    bep.files.push_back(testing::zfile("BepInExPack/winhttp.dll", code(26000)));
    bep.files.push_back(testing::zfile("BepInExPack/doorstop_config.ini", text(900)));
    bep.files.push_back(testing::zfile("BepInExPack/.doorstop_version", "4.3.0"));
    bep.files.push_back(testing::zfile("BepInExPack/changelog.txt", text(2000)));
    for (const char* dll : {"BepInEx.dll", "BepInEx.Preloader.dll", "0Harmony.dll", "Mono.Cecil.dll", "MonoMod.Utils.dll",
                            "MonoMod.RuntimeDetour.dll", "HarmonyXInterop.dll", "Mono.Cecil.Rocks.dll"})
        bep.files.push_back(testing::zfile(std::string("BepInExPack/BepInEx/core/") + dll, code(between(60000, 900000))));
    bep.files.push_back(testing::zfile("BepInExPack/BepInEx/config/BepInEx.cfg", text(3000)));
    all.push_back(std::move(bep));

    std::vector<std::string> libs;
    for (int i = 0; i < 22; ++i) {
        Pkg lib{fmt::format("LibAuthor{}", i), fmt::format("Lib{}", i), fmt::format("1.{}.0", i), {}, {}};
        lib.deps = {"BepInEx-BepInExPack-5.4.2100"};
        if (i > 0 && i % 4 == 0) lib.deps.push_back(libs[static_cast<size_t>(i) - 1]);
        add_common(lib);
        lib.files.push_back(testing::zfile(fmt::format("{}.dll", lib.name), code(between(40000, 2000000))));
        if (i % 5 == 0) lib.files.push_back(testing::zfile(fmt::format("{}.xml", lib.name), text(between(20000, 200000))));
        libs.push_back(lib.full());
        all.push_back(std::move(lib));
    }

    std::vector<std::string> mods;
    for (int i = 0; i < 45; ++i) {
        Pkg m{fmt::format("Author{}", i), fmt::format("Mod{}", i), fmt::format("2.{}.1", i), {}, {}};
        m.deps = {"BepInEx-BepInExPack-5.4.2100", libs[static_cast<size_t>(i) % 22], libs[static_cast<size_t>(i * 7) % 22]};
        if (m.deps[1] == m.deps[2]) m.deps.pop_back();
        // Two mods name versions the server no longer serves.
        if (i == 11) m.deps.push_back("Gone-OldLib-0.1.0");
        if (i == 30) m.deps.push_back("Gone-Retired-3.0.0");
        add_common(m);
        bool nested = i % 3 == 0;
        std::string dir = nested ? fmt::format("BepInEx/plugins/{}/", m.name) : "";
        m.files.push_back(testing::zfile(dir + m.name + ".dll", code(between(30000, 1500000))));
        switch (i % 9) {
            case 0:  // a model replacement or a map: one large asset bundle
                m.files.push_back(testing::zfile(dir + m.name + ".bundle", noise(between(6000000, 18000000))));
                break;
            case 1:  // a sound pack
                for (int k = 0; k < 40; ++k)
                    m.files.push_back(testing::zfile(fmt::format("{}sounds/clip{:02}.ogg", dir, k), noise(between(60000, 250000))));
                break;
            case 2:  // textures
                for (int k = 0; k < 6; ++k)
                    m.files.push_back(testing::zfile(fmt::format("{}textures/t{}.png", dir, k), noise(between(100000, 600000))));
                break;
            case 3:
                m.files.push_back(testing::zfile(fmt::format("config/{}.cfg", m.name), text(between(1000, 8000))));
                break;
            case 4:
                m.files.push_back(testing::zfile(dir + m.name + ".assets", noise(between(2000000, 5000000))));
                break;
            default:
                break;
        }
        mods.push_back(m.full());
        all.push_back(std::move(m));
    }

    Pkg root{"Bench", "Modpack", "1.0.0", mods, {}};
    root.deps.insert(root.deps.begin(), "BepInEx-BepInExPack-5.4.2100");
    add_common(root);
    for (int k = 0; k < 25; ++k)
        root.files.push_back(testing::zfile(fmt::format("config/Pack{}.cfg", k), text(between(500, 6000))));
    all.push_back(std::move(root));
    return all;
}

// The pack installed through a network that breaks: every third archive's
// answer cut halfway, and one answer in ten (lookups, redirects and archives
// alike) reset halfway. Every archive that came down must be the server's,
// and every file installed the one a clean install from the same archives
// places. 0 when all is whole.
int install_through_faults(testing::FakeThunderstore& fake, const fs::path& work, const fs::path& ts_cache,
                           const ModRef& want) {
    Profile profile = bench::folder_profile("0000000d", "reference", work / "reference");
    std::vector<double> parts;
    {
        TsClient clean = new_http_agent(fake.base_url(), ts_cache);
        resolve_and_install(clean, profile, want, no_progress(), parts);
    }
    const auto want_files = bench::tree_sha256(profile.path);

    fake.clear_requests();
    fake.fault_path("/", fakes::every_nth_halfway(fakes::NetFault::Reset, 10));
    fake.fault_path("/cdn/", fakes::every_nth_halfway(fakes::NetFault::Cut, 3));

    profile.path = work / "through-faults";
    fs::create_directories(profile.path);
    const fs::path cache = work / "ts-faults";
    std::atomic<size_t> told{0};
    ProgressCallback count_retries = [&](ProgressEvent e) {
        if (auto* m = std::get_if<ProgressMessage>(&e); m && m->text.find("retrying in") != std::string::npos) ++told;
    };
    std::printf("\nthrough faults: every third archive cut halfway, one answer in ten reset; %s\n", load_text().c_str());
    auto t0 = Clock::now();
    TsClient client = new_http_agent(fake.base_url(), cache);
    PackInstall done = resolve_and_install(client, profile, want, count_retries, parts);
    const double took = since(t0);

    size_t archives = 0, ranged = 0, lookups = 0;
    std::set<std::string> archive_paths, lookup_paths;
    for (const auto& r : fake.requests()) {
        if (r.path.rfind("/cdn/", 0) == 0) {
            ++archives;
            archive_paths.insert(r.path);
            ranged += r.headers.count("range");
        } else if (r.path.rfind("/api/experimental/package/", 0) == 0) {
            ++lookups;
            lookup_paths.insert(r.path);
        }
    }
    size_t bad_archives = 0;
    for (const auto& e : fs::directory_iterator(package_zip_dir(cache)))
        if (bench::file_sha256(e.path()) != bench::file_sha256(package_zip_dir(ts_cache) / e.path().filename())) {
            std::printf("  archive not whole: %s\n", e.path().filename().c_str());
            ++bad_archives;
        }
    const std::string difference = bench::tree_difference(want_files, bench::tree_sha256(profile.path));
    std::printf("  %zu packages installed in %.3f s (resolve %.3f s, download + install %.3f s)\n", done.installed, took,
                parts[parts.size() - 2], parts.back());
    std::printf("  %zu archive answers for %zu archives: %zu asked again, %zu of those resumed with a Range\n", archives,
                archive_paths.size(), archives - archive_paths.size(), ranged);
    std::printf("  %zu lookups for %zu records (%zu asked again); %zu retries told on the progress line\n", lookups,
                lookup_paths.size(), lookups - lookup_paths.size(), told.load());
    std::printf("  %zu files, each with the SHA-256 of the clean install's: %s; archives not whole: %zu\n",
                want_files.size(), difference.empty() ? "yes" : "NO", bad_archives);
    if (!difference.empty()) std::printf("%s", difference.c_str());
    std::printf("load after: %s\n", load_text().c_str());
    fake.stop();
    return difference.empty() && bad_archives == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path base = fs::temp_directory_path();
    int runs = 3;
    int delay_ms = 40;
    int rate_mib = 16;
    bool faults = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--dir" && i + 1 < argc) base = argv[++i];
        else if (a == "--rate-mib" && i + 1 < argc) rate_mib = std::max(1, std::atoi(argv[++i]));
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--delay-ms" && i + 1 < argc) delay_ms = std::max(0, std::atoi(argv[++i]));
        else if (a == "--faults") faults = true;
        else {
            std::fprintf(stderr, "usage: install_bench [--dir DIR] [--runs N] [--delay-ms N] [--rate-mib N] [--faults]\n");
            return 2;
        }
    }
    fs::path work = base / ("vorda-install-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "home");
    bench::remove_at_exit(work);
    ::setenv("VORDA_HOME", (work / "home").c_str(), 1);
    ::setenv("VORDA_IGNORE_RUNNING_GAME", "1", 1);

    std::printf("building the pack in %s ...\n", work.c_str());
    std::vector<Pkg> pack = make_pack();
    testing::FakeThunderstore fake;
    fs::path ts_cache = work / "ts-cache";
    TsClient probe = new_http_agent("http://127.0.0.1:1", ts_cache);
    std::vector<fs::path> zips;
    uint64_t zip_bytes = 0, entries = 0;
    for (const Pkg& p : pack) {
        fs::path zip = package_zip_path(probe, new_mod_ref(p.ns, p.name, p.version));
        testing::write_zip(zip, p.files);
        zip_bytes += fs::file_size(zip);
        entries += p.files.size();
        zips.push_back(zip);
        testing::FakePackage fp;
        fp.namespace_ = p.ns;
        fp.name = p.name;
        testing::FakeVersion v;
        v.version_number = p.version;
        v.dependencies = p.deps;
        v.zip = testing::read_all_bytes(zip);
        fp.versions.push_back(std::move(v));
        fake.add_package(std::move(fp));
    }
    fake.start();
    fake.set_answer_delay(std::chrono::milliseconds(delay_ms));
    std::printf("%zu packages, %llu entries, %s of archives in the download cache; %d ms per answer\n", pack.size(),
                static_cast<unsigned long long>(entries), format_size(zip_bytes).c_str(), delay_ms);

    if (faults) {
        fake.set_rate_cap(static_cast<uint64_t>(rate_mib) << 20);
        return install_through_faults(fake, work, ts_cache, new_mod_ref(pack.back().ns, pack.back().name, pack.back().version));
    }

    fs::path list = work / "zips.txt";
    {
        std::ofstream out(list);
        for (const auto& z : zips) out << z.string() << "\n";
    }
    // The archives are read once before timing, so both sides find them in the page cache.
    run_shell("cat " + quote(list) + " | xargs cat > /dev/null");

    Profile profile;
    profile.id = "0000000c";
    profile.name = "bench";
    profile.kind = ProfileKind::folder();
    profile.path = work / "profile";
    const Pkg& requested = pack.back();
    ModRef want = new_mod_ref(requested.ns, requested.name, requested.version);

    size_t installed = 0, looked_up = 0;
    std::unique_ptr<TsClient> client;
    auto fresh_profile = [&] {
        fs::remove_all(profile.path);
        fs::create_directories(profile.path);
        client = std::make_unique<TsClient>(new_http_agent(fake.base_url(), ts_cache));
        run_shell("sync -f " + quote(work));
    };
    std::printf("\nload before measuring: %s\n", load_text().c_str());
    std::vector<double> our_parts, anchor_parts;
    double ours = seconds_of(
        [&](std::vector<double>& parts) {
            PackInstall done = resolve_and_install(*client, profile, want, no_progress(), parts);
            looked_up = done.looked_up;
            installed = done.installed;
        },
        runs, fresh_profile, our_parts);

    fs::path dest = work / "unzipped";
    double anchor = seconds_of(
        [&](std::vector<double>& parts) {
            auto t0 = Clock::now();
            run_shell("cd " + quote(dest) + " && xargs -P 8 -n 1 -a " + quote(list) +
                      " sh -c 'd=$(basename \"$1\" .zip); mkdir -p \"$d\" && unzip -qo \"$1\" -d \"$d\"'  _");
            parts.push_back(since(t0));
            t0 = Clock::now();
            run_shell("sync -f " + quote(dest));
            parts.push_back(since(t0));
        },
        runs, [&] {
            fs::remove_all(dest);
            fs::create_directories(dest);
            run_shell("sync -f " + quote(work));
        },
        anchor_parts);

    std::printf("%zu packages installed, %zu records looked up\n", installed, looked_up);
    std::printf("%-34s %8.3f s   %s %8.3f s   ratio %.2fx of the anchor\n",
                fmt::format("install {} packages", installed).c_str(), ours, "xargs -P8 unzip + sync -f", anchor,
                ours / anchor);
    std::printf("%-34s %8.3f s   %-25s %8.3f s\n", "  resolve (lookups)", our_parts[0], "unzip", anchor_parts[0]);
    std::printf("%-34s %8.3f s   %-25s %8.3f s\n", "  install (extract, sync, place)", our_parts[1], "sync -f", anchor_parts[1]);

    // ---- Cold: nothing in the download cache, each archive's answer capped ----
    fake.set_rate_cap(static_cast<uint64_t>(rate_mib) << 20);
    fs::path cold_cache = work / "ts-cold";
    std::vector<ModRef> all_packages;
    auto cold_profile = [&] {
        fs::remove_all(profile.path);
        fs::create_directories(profile.path);
        fs::remove_all(cold_cache);
        client = std::make_unique<TsClient>(new_http_agent(fake.base_url(), cold_cache));
        run_shell("sync -f " + quote(work));
    };
    std::vector<double> cold_parts, import_parts, curl_parts;
    double cold = seconds_of(
        [&](std::vector<double>& parts) {
            all_packages = resolve_and_install(*client, profile, want, phase_timer("the cold install"), parts).packages;
        },
        runs, cold_profile, cold_parts);

    fs::path profiles_dir = work / "profiles";
    size_t imported = 0;
    double import = seconds_of(
        [&](std::vector<double>& parts) {
            SharedProfile shared;
            shared.name = "Imported pack";
            shared.mods = all_packages;
            auto timer = phase_timer("the import");
            auto out = import_shared_profile(*client, shared, std::nullopt, {}, profiles_dir, timer, make_cancel_flag());
            send_step(timer, "(end)");
            if (!out.ok()) {
                std::fprintf(stderr, "import: %s\n", out.error().full().c_str());
                std::exit(1);
            }
            imported = out->installed.size();
            parts.push_back(0);
        },
        runs, [&] {
            fs::remove_all(profiles_dir);
            fs::create_directories(profiles_dir);
            fs::remove_all(cold_cache);
            client = std::make_unique<TsClient>(new_http_agent(fake.base_url(), cold_cache));
            run_shell("sync -f " + quote(work));
        },
        import_parts);

    fs::path fetched = work / "fetched";
    fs::path urls = work / "urls.txt";
    {
        std::ofstream out(urls);
        for (const Pkg& p : pack)
            out << p.full() << ".zip " << fake.base_url() << "/package/download/" << p.ns << "/" << p.name << "/"
                << p.version << "/\n";
    }
    double curl = seconds_of(
        [&](std::vector<double>& parts) {
            auto t0 = Clock::now();
            run_shell("cd " + quote(fetched) + " && xargs -P 8 -n 2 -a " + quote(urls) + " curl -sfL -o");
            parts.push_back(since(t0));
            t0 = Clock::now();
            run_shell("sync -f " + quote(fetched));
            parts.push_back(since(t0));
        },
        runs, [&] {
            fs::remove_all(fetched);
            fs::create_directories(fetched);
            run_shell("sync -f " + quote(work));
        },
        curl_parts);

    std::printf("\ncold, archives capped at %d MiB/s each, %d ms per answer:\n", rate_mib, delay_ms);
    std::printf("%-34s %8.3f s   ratio %.2fx of curl\n", "  install (resolve + download + install)", cold,
                cold / curl);
    std::printf("%-34s %8.3f s\n", "    resolve (lookups)", cold_parts[0]);
    std::printf("%-34s %8.3f s\n", "    download + install", cold_parts[1]);
    std::printf("%-34s %8.3f s   ratio %.2fx of curl (%zu packages)\n", "  import of a profile file", import,
                import / curl, imported);
    std::printf("%-34s %8.3f s\n", "  xargs -P8 curl + sync -f", curl);
    std::printf("%-34s %8.3f s\n", "    curl", curl_parts[0]);
    std::printf("%-34s %8.3f s\n", "    sync -f", curl_parts[1]);
    std::printf("load after measuring: %s\n", load_text().c_str());
    fake.stop();
    fs::remove_all(work);
    return 0;
}
