// plugin_index_bench: indexing the plugins of a large profile, cold (no
// cache file) and warm (the cache file of the cold run), measured beside
// reading the same assemblies whole with cat.
//
//   plugin_index_bench [--mods N] [--runs N] [--profile <folder>]
//
// Without --profile the profile is made: N mods (default 300), each with its
// manifest and two or three assemblies under BepInEx/plugins/<Ns-Name>/ (one
// in a subfolder, some mods with a patcher too), copies of the test plugins
// the build compiles, each followed by bytes the loader does not read (as a
// real plugin's embedded asset bundles), from 20 KiB to 4 MiB, about 200 MB
// in all. With --profile, that folder's mods are indexed as they are. The
// files are in the page cache in every run: the times compare work, not the
// disk. Each time is the median of --runs runs (default 5). It also counts
// the profile's config files that the name rules alone place under a mod,
// and those placed with the index.
//
//   ./build/plugin_index_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cfgfiles/cfgfiles.hpp"
#include "config/modref.hpp"
#include "lib/paths.hpp"
#include "mods/mods.hpp"
#include "mods/plugin_index.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double time_ms(F&& f) {
    auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void make_profile(const fs::path& profile, int mods) {
    const std::vector<std::string> dlls = {read_text(plugin_fixture("LethalThings.dll")),
                                           read_text(plugin_fixture("LCOuijaBoard.dll")),
                                           read_text(plugin_fixture("BepInEx.dll"))};
    std::mt19937 rng(7);
    std::string filler(4 << 20, '\0');
    for (char& c : filler) c = static_cast<char>(rng());
    for (int i = 0; i < mods; ++i) {
        const std::string key = "Author" + std::to_string(i) + "-Mod" + std::to_string(i);
        const fs::path dir = profile / "BepInEx/plugins" / key;
        write_text(dir / "manifest.json",
                   "{\"name\":\"Mod" + std::to_string(i) + "\",\"version_number\":\"1.0.0\",\"dependencies\":[]}");
        int files = 2 + i % 2;
        for (int f = 0; f < files; ++f) {
            size_t extra = size_t{20} << 10 << (rng() % 7);  // 20 KiB .. 1.25 MiB
            if (i % 50 == 0 && f == 0) extra = filler.size();
            fs::path file = f == 1 ? dir / "lib" / ("Part" + std::to_string(f) + ".dll") : dir / ("Mod" + std::to_string(f) + ".dll");
            write_text(file, dlls[static_cast<size_t>(f) % dlls.size()] + filler.substr(0, extra));
        }
        if (i % 10 == 0) write_text(profile / "BepInEx/patchers" / key / "Patcher.dll", dlls[2]);
    }
}

std::vector<fs::path> assemblies(const fs::path& profile) {
    std::vector<fs::path> out;
    for (const char* sub : {"plugins", "patchers"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(profile / "BepInEx" / sub, ec), end; !ec && it != end; it.increment(ec))
            if (it->is_regular_file() && (it->path().extension() == ".dll" || it->path().extension() == ".old"))
                out.push_back(it->path());
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int mods_wanted = 300;
    int runs = 5;
    std::optional<fs::path> given;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--mods")) mods_wanted = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
        else if (!std::strcmp(argv[i], "--profile")) given = argv[i + 1];
    }
    if (!given && std::string(VORDA_PLUGIN_FIXTURES).empty()) {
        std::fprintf(stderr, "mcs is not installed: no plugin assemblies to make a profile of (or give --profile)\n");
        return 1;
    }
    TempHome home;
    TempDir dir;
    const fs::path profile = given ? *given : dir / "profile";
    if (!given) make_profile(profile, mods_wanted);
    auto scanned = scan_installed_mods(profile);
    if (!scanned.ok()) {
        std::fprintf(stderr, "%s\n", scanned.error().full().c_str());
        return 1;
    }
    std::vector<ModRef> mods;
    for (const InstalledMod& m : scanned.value()) mods.push_back(m.mod);
    const std::vector<fs::path> files = assemblies(profile);
    uint64_t bytes = 0;
    for (const fs::path& f : files) bytes += fs::file_size(f);
    std::string cat = "cat";
    for (const fs::path& f : files) cat += " '" + f.string() + "'";
    cat += " > /dev/null";
    (void)std::system(cat.c_str());  // into the page cache

    std::vector<double> cold, warm, cat_ms;
    PluginIndexStats cold_stats, warm_stats;
    size_t plugins = 0;
    for (int r = 0; r < runs; ++r) {
        fs::remove(plugin_index_cache_path(profile));
        cold_stats = {};
        cold.push_back(time_ms([&] { index_profile_plugins(profile, mods, true, &cold_stats); }));
        warm_stats = {};
        warm.push_back(time_ms([&] {
            PluginIndex index = index_profile_plugins(profile, mods, true, &warm_stats);
            plugins = 0;
            for (const ModPlugins& m : index.mods()) plugins += m.plugins.size();
        }));
        cat_ms.push_back(time_ms([&] { (void)std::system(cat.c_str()); }));
    }
    std::printf("profile: %zu mods, %zu assemblies, %.1f MB, %zu plugins declared\n", mods.size(), files.size(),
                static_cast<double>(bytes) / 1e6, plugins);
    std::printf("cold (no cache file): %8.1f ms  (%llu assemblies read, %.2f MB of them)\n", median(cold),
                static_cast<unsigned long long>(cold_stats.read), static_cast<double>(cold_stats.bytes) / 1e6);
    std::printf("warm (cache file):    %8.1f ms  (%llu assemblies read)\n", median(warm),
                static_cast<unsigned long long>(warm_stats.read));
    std::printf("cat of the same files:%8.1f ms\n", median(cat_ms));
    const PluginIndex index = index_profile_plugins(profile, mods, true, nullptr);
    size_t by_names = 0, with_index = 0;
    const std::vector<ConfigFileEntry> configs = list_mod_config_files(profile);
    for (const ConfigFileEntry& f : configs) {
        auto placed = [&](const PluginIndex* x) {
            return std::any_of(mods.begin(), mods.end(), [&](const ModRef& m) { return config_file_matches_mod(f, m, x); });
        };
        by_names += placed(nullptr);
        with_index += placed(&index);
    }
    std::printf("config files: %zu; placed under a mod by the name rules: %zu, with the index: %zu\n", configs.size(),
                by_names, with_index);
    return 0;
}
