/*
 * Derives the folders for settings, data and caches from environment variables, falling back to
 * the user's home and then to the working folder. Nothing is stored: each call reads the
 * environment again. VORDA_HOME outranks the XDG variables in config_dir, data_dir and cache_dir,
 * while project_dirs ignores it. Cache file names carry a digest of the profile's path, which ties
 * a cache to one spelling of that path.
 */
#include "lib/paths.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "lib/fsutil.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// An XDG home is used only when it is an absolute path.
std::optional<fs::path> xdg_home(const char* var, const char* fallback_below_home) {
    // A relative value is passed over as if unset; indexing is fine because env_nonempty never
    // yields an empty string.
    if (auto v = env_nonempty(var); v && (*v)[0] == '/') return fs::path(*v);
    fs::path home = home_dir();
    if (home.empty()) return std::nullopt;
    return home / fallback_below_home;
}

fs::path or_dot(const std::optional<fs::path>& p) { return p ? *p : fs::path("."); }

}  // namespace

std::optional<std::string> env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

fs::path home_dir() {
    if (auto h = env_nonempty("HOME")) return fs::path(*h);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    for (;;) {
        passwd pw {};
        passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles, 16384 to 32768 and so on, until
        // a try with at least 1 MiB is the last, so the loop always ends.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return {};
        // pw_dir points into buf, so the text has to be copied into the path before returning.
        return fs::path(found->pw_dir);
    }
}

ProjectDirs project_dirs(const std::string& app_name) {
    ProjectDirs d;
    d.config = or_dot(xdg_home("XDG_CONFIG_HOME", ".config")) / app_name;
    d.data = or_dot(xdg_home("XDG_DATA_HOME", ".local/share")) / app_name;
    d.cache = or_dot(xdg_home("XDG_CACHE_HOME", ".cache")) / app_name;
    return d;
}

bool home_override_set() { return env_nonempty("VORDA_HOME").has_value(); }

fs::path config_dir() {
    if (auto h = env_nonempty("VORDA_HOME")) return fs::path(*h);
    return project_dirs("vorda").config;
}

// With VORDA_HOME=/x the settings sit in /x itself, data in /x/data and caches in /x/cache.
fs::path data_dir() {
    if (auto h = env_nonempty("VORDA_HOME")) return fs::path(*h) / "data";
    return project_dirs("vorda").data;
}

fs::path cache_dir() {
    if (auto h = env_nonempty("VORDA_HOME")) return fs::path(*h) / "cache";
    return project_dirs("vorda").cache;
}

fs::path gale_dir() {
    if (auto g = env_nonempty("VORDA_GALE_DIR")) return fs::path(*g);
    return or_dot(xdg_home("XDG_DATA_HOME", ".local/share")) / "com.kesomannen.gale";
}

fs::path gale_profiles_dir() { return gale_dir() / "lethal-company" / "profiles"; }

namespace {

std::string profile_path_digest(const fs::path& profile) {
    std::string text = lossy_utf8_text(profile.native());
    // Changing the hashed text or the 16 digits kept would strand existing caches, and migrate.cpp
    // renames caches by these same names.
    return to_hex(sha256_digest(text)).substr(0, 16);
}

Status delete_cache_file(const fs::path& p) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return io_error("Cannot delete: {}", p, errno);
    return {};
}

}  // namespace

std::string hash_cache_file_name(const fs::path& profile) { return "hashcache-" + profile_path_digest(profile) + ".json"; }

fs::path hash_cache_path(const fs::path& profile) { return cache_dir() / hash_cache_file_name(profile); }

Status delete_hash_cache(const fs::path& profile) { return delete_cache_file(hash_cache_path(profile)); }

std::string plugin_index_cache_file_name(const fs::path& profile) {
    return "plugins-" + profile_path_digest(profile) + ".txt";
}

fs::path plugin_index_cache_path(const fs::path& profile) { return cache_dir() / plugin_index_cache_file_name(profile); }

Status delete_plugin_index_cache(const fs::path& profile) { return delete_cache_file(plugin_index_cache_path(profile)); }

}  // namespace vorda
