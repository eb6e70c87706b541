/*
 * Looks for the running game by walking the numeric folders of a /proc tree and comparing the end
 * of each process's first command-line field with the game's file name. The first match ends the
 * walk; an unreadable root counts as not running.
 */
#include "lib/game_running.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "lib/error.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGameExe = "Lethal Company.exe";

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// The command line's first field, or nothing when the file cannot be read.
bool read_program(const fs::path& cmdline, std::string& program) {
    UniqueFd file(::open(cmdline.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return false;
    const int fd = file.get();
    std::string bytes;
    char buf[4096];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        // Only the program matters; stop at the first NUL.
        if (bytes.find('\0') != std::string::npos) break;
    }
    file.reset();
    if (!ok) return false;
    // Without a NUL, find gives npos and the whole text is kept. An empty command line, as kernel
    // threads have, succeeds with an empty program.
    std::string text = lossy_utf8_text(bytes);
    program = text.substr(0, text.find('\0'));
    return true;
}

}  // namespace

bool is_game_running_in(const fs::path& proc_root) {
    std::error_code ec;
    fs::directory_iterator it(proc_root, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = lossy_utf8_text(it->path().filename().native());
        if (!all_digits(name)) continue;
        std::string program;
        // A process may exit between the listing and this read, so a failure skips only that
        // entry.
        if (!read_program(it->path() / "cmdline", program)) continue;
        // The size test keeps the subtraction from wrapping. "Z:\games\Lethal Company.exe" has 27
        // characters, so its last 18 are compared from offset 9.
        if (program.size() >= kGameExe.size() && program.compare(program.size() - kGameExe.size(), kGameExe.size(), kGameExe) == 0)
            return true;
    }
    return false;
}

bool is_game_running() {
    // Being set is enough, even to an empty value.
    if (std::getenv("VORDA_IGNORE_RUNNING_GAME") != nullptr) return false;
    return is_game_running_in("/proc");
}

}  // namespace vorda
