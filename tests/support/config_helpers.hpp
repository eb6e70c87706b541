// Helpers shared by the configuration, profile and snapshot tests.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <variant>
#include <vector>

#include "lib/progress.hpp"

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "config/config.hpp"
#include "lib/localtime.hpp"
#include "support/temp_home.hpp"

namespace vorda::testing {

// The application log of the current VORDA_HOME.
inline std::string log_text(const TempHome& home) { return read_text(home.cache() / "vorda.log"); }

inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

inline ino_t inode_of(const std::filesystem::path& p) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_ino;
}

// Fixes the clock seam to a local wall-clock time (TZ as set) and restores it.
class FixedClock {
public:
    FixedClock(int y, int mo, int d, int h, int mi, int s, int ms = 0) { set(y, mo, d, h, mi, s, ms); }
    ~FixedClock() { set_clock_seam_for_testing({}); }
    void set(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
        std::tm tm{};
        tm.tm_year = y - 1900;
        tm.tm_mon = mo - 1;
        tm.tm_mday = d;
        tm.tm_hour = h;
        tm.tm_min = mi;
        tm.tm_sec = s;
        tm.tm_isdst = -1;
        std::time_t t = std::mktime(&tm);
        auto tp = std::chrono::system_clock::from_time_t(t) + std::chrono::milliseconds(ms);
        set_clock_seam_for_testing({.wall_now = [tp] { return tp; }});
    }
};

// Sets TZ for the lifetime of the object.
class ScopedTz {
public:
    explicit ScopedTz(const char* tz) : env_("TZ", std::string(tz)) { ::tzset(); }

private:
    // Destroyed after env_ has restored TZ.
    struct Reset {
        ~Reset() { ::tzset(); }
    } reset_;
    ScopedEnv env_;
};

// A profile record with the fields a test names; the rest at their defaults.
inline Profile profile_of(std::string id, std::string name = {}, ProfileKind kind = ProfileKind::managed(),
                          std::filesystem::path path = {}, bool allow_write = false) {
    Profile p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.kind = std::move(kind);
    p.path = std::move(path);
    p.allow_write = allow_write;
    return p;
}

// Records the progress events of an operation.
struct Events {
    std::vector<std::string> steps, messages;
    std::vector<std::pair<uint64_t, uint64_t>> counts;
    ProgressCallback callback() {
        return [this](ProgressEvent e) {
            if (auto* s = std::get_if<ProgressStep>(&e)) steps.push_back(s->text);
            else if (auto* c = std::get_if<ProgressCount>(&e)) counts.emplace_back(c->done, c->total);
            else if (auto* m = std::get_if<ProgressMessage>(&e)) messages.push_back(m->text);
        };
    }
};

// A process whose program name is the game's, for the game-running refusals
// (with VORDA_IGNORE_RUNNING_GAME unset by the test).
class FakeGame {
public:
    FakeGame() {
        char a0[] = "/tmp/Lethal Company.exe";
        char a1[] = "30";
        char* argv[] = {a0, a1, nullptr};
        char* envp[] = {nullptr};
        if (posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, envp) != 0) {
            pid_ = -1;
            return;
        }
        // Until the child has exec'd, its command line is still this test's:
        // wait (bounded, a loaded machine can be slow) until the game's name shows.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!visible() && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
    }
    ~FakeGame() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    FakeGame(const FakeGame&) = delete;
    FakeGame& operator=(const FakeGame&) = delete;

    // True once the process's program, as /proc shows it, is the game's.
    bool visible() const {
        if (pid_ <= 0) return false;
        std::string cmdline = read_text("/proc/" + std::to_string(pid_) + "/cmdline");
        std::string program = cmdline.substr(0, cmdline.find('\0'));
        constexpr std::string_view exe = "Lethal Company.exe";
        return program.size() >= exe.size() && program.compare(program.size() - exe.size(), exe.size(), exe) == 0;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace vorda::testing
