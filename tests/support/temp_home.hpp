// A temporary folder that serves as VORDA_HOME (and HOME) for one test.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace vorda::testing {

// Sets an environment variable for the lifetime of the object, restoring it afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        if (value) ::setenv(name_.c_str(), value->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Makes a fresh folder under the system's temporary folder and removes it at the end.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vorda-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// VORDA_HOME=<tmp>/home/.vorda style layout: config at home(), data and cache below it.
// HOME points at <tmp>/user so nothing touches the real user's folders.
class TempHome {
public:
    TempHome()
        : home_(dir_.path() / "vorda"),
          user_(dir_.path() / "user"),
          env_home_("VORDA_HOME", home_.string()),
          env_user_("HOME", user_.string()),
          env_xdg_config_("XDG_CONFIG_HOME", std::nullopt),
          env_xdg_data_("XDG_DATA_HOME", std::nullopt),
          env_xdg_cache_("XDG_CACHE_HOME", std::nullopt),
          env_gale_("VORDA_GALE_DIR", (dir_.path() / "gale").string()),
          env_game_("VORDA_IGNORE_RUNNING_GAME", std::string("1")) {
        std::filesystem::create_directories(home_);
        std::filesystem::create_directories(user_);
    }
    const std::filesystem::path& root() const { return dir_.path(); }
    const std::filesystem::path& config() const { return home_; }
    std::filesystem::path data() const { return home_ / "data"; }
    std::filesystem::path cache() const { return home_ / "cache"; }
    const std::filesystem::path& user_home() const { return user_; }
    std::filesystem::path gale() const { return dir_.path() / "gale"; }

private:
    TempDir dir_;
    std::filesystem::path home_, user_;
    ScopedEnv env_home_, env_user_, env_xdg_config_, env_xdg_data_, env_xdg_cache_, env_gale_, env_game_;
};

inline void write_text(const std::filesystem::path& p, const std::string& s) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f << s;
}

inline std::string read_text(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    // Read in blocks: a byte-wise iterator crawls over large files in
    // sanitizer builds. Sizes from /proc are not trusted; read to the end.
    std::string out;
    char buf[65536];
    while (f.read(buf, sizeof buf) || f.gcount() > 0) out.append(buf, static_cast<size_t>(f.gcount()));
    return out;
}

}  // namespace vorda::testing
