#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/game_running.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::ScopedEnv;
using vorda::testing::TempDir;
using vorda::testing::write_text;
namespace fs = std::filesystem;

namespace {

template <size_t N>
std::string bytes(const char (&s)[N]) {
    return std::string(s, N - 1);
}

void fake_process(const TempDir& proc, const std::string& pid, const std::string& cmdline) {
    write_text(proc / pid / "cmdline", cmdline);
}

// Starts a program with the given argv; returns its pid once it has exec'ed.
pid_t start(const fs::path& program, std::vector<std::string> argv) {
    int sync[2];
    if (::pipe2(sync, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(sync[1]);
    char c;
    // The pipe closes on exec.
    (void)::read(sync[0], &c, 1);
    ::close(sync[0]);
    return pid;
}

void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(GameRunning, FakeProcTree) {
    struct Case { std::string cmdline; bool running; };
    const Case cases[] = {
        {bytes("Z:\\games\\Lethal Company\\Lethal Company.exe\0-batchmode\0"), true},
        {"Lethal Company.exe", true},
        {bytes("/bin/sh\0-c\0\"Lethal Company.exe\"\0"), false},
        {bytes("steam\0-applaunch\0Lethal Company.exe\0"), false},
        {"C:\\x\\lethal company.exe", false},
        {"C:\\x\\Lethal Company.exe.bak", false},
        {"", false},
    };
    for (const auto& c : cases) {
        TempDir proc;
        fake_process(proc, "1", "/sbin/init");
        fake_process(proc, "4242", c.cmdline);
        EXPECT_EQ(is_game_running_in(proc.path()), c.running) << c.cmdline;
    }
    // Folders that are not process ids never count.
    TempDir proc;
    fake_process(proc, "self", "Lethal Company.exe");
    fake_process(proc, "12a", "Lethal Company.exe");
    fs::create_directories(proc / "77");  // no cmdline file: skipped
    EXPECT_FALSE(is_game_running_in(proc.path()));
    EXPECT_FALSE(is_game_running_in(proc / "missing"));
}

TEST(GameRunning, RealChildProcess) {
    ScopedEnv unset("VORDA_IGNORE_RUNNING_GAME", std::nullopt);
    TempDir dir;
    fs::path exe = dir / "Lethal Company.exe";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms(0755));
    // A process tree that shows only our own children (other tests may run
    // processes of their own at the same time).
    TempDir only_ours;
    auto adopt = [&](pid_t pid) { fs::create_directory_symlink("/proc/" + std::to_string(pid), only_ours / std::to_string(pid)); };

    // Only as an argument: not the game.
    pid_t other = start("/bin/sh", {"/bin/sh", "-c", "sleep 30", exe.string()});
    ASSERT_GT(other, 0);
    adopt(other);
    EXPECT_FALSE(is_game_running_in(only_ours.path()));

    pid_t game = start(exe, {exe.string(), "30"});
    ASSERT_GT(game, 0);
    adopt(game);
    EXPECT_TRUE(is_game_running_in(only_ours.path()));
    EXPECT_TRUE(is_game_running());
    {
        ScopedEnv ignore("VORDA_IGNORE_RUNNING_GAME", std::string(""));
        EXPECT_FALSE(is_game_running());
    }
    stop(game);
    stop(other);
    EXPECT_FALSE(is_game_running_in(only_ours.path()));
}
