// vorda-cli stopped while it builds a folder: Ctrl-C and SIGTERM cancel the
// operation and the folder goes before the program ends; a kill -9 leaves
// it, and the next operation of its kind removes it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/build_dir.hpp"
#include "support/process.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using vorda::testing::build_dir;
using vorda::testing::ProcessOptions;
using vorda::testing::ProcessResult;
using vorda::testing::read_text;
using vorda::testing::run_process;
using vorda::testing::TempDir;
using vorda::testing::write_text;

namespace {

constexpr const char* kMarker = ".vorda-unfinished";

class Home {
public:
    Home() {
        fs::create_directories(home());
        fs::create_directories(dir_ / "user");
    }
    fs::path root() const { return dir_.path(); }
    fs::path home() const { return dir_ / "vorda"; }
    fs::path profiles() const { return home() / "data" / "profiles"; }
    fs::path snapshots() const { return home() / "data" / "snapshots"; }

    std::vector<std::string> env() const {
        return {"VORDA_HOME=" + home().string(), "HOME=" + (dir_ / "user").string(),
                "VORDA_GALE_DIR=" + (dir_ / "gale").string(), "VORDA_IGNORE_RUNNING_GAME=1",
                "VORDA_TS_BASE=http://127.0.0.1:9", "PATH=/usr/bin:/bin"};
    }
    ProcessResult run(std::vector<std::string> args) const {
        ProcessOptions o;
        o.argv.push_back((build_dir() / "vorda-cli").string());
        for (auto& a : args) o.argv.push_back(std::move(a));
        for (const std::string& e : env()) {
            size_t eq = e.find('=');
            o.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
        }
        o.env.emplace_back("VORDA_LANG", std::nullopt);
        o.cwd = root();
        o.timeout = std::chrono::seconds(300);  // a busy machine copies slowly
        return run_process(o);
    }

private:
    TempDir dir_;
};

// vorda-cli started in the background, its output into files.
struct Started {
    pid_t pid = -1;
    fs::path err;
};

Started start_cli(const Home& h, std::vector<std::string> args) {
    args.insert(args.begin(), (build_dir() / "vorda-cli").string());
    std::vector<std::string> env = h.env();
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    Started s;
    s.err = h.root() / "stderr.txt";
    const fs::path out = h.root() / "stdout.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, s.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (::posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return s;
}

// Waits (polling, bounded) until `ready` holds while the program still runs;
// false when it ended first or the wait ran out.
bool wait_while_running(pid_t pid, const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

int wait_for_end(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The folders directly in `dir` other than those given.
std::vector<fs::path> folders_in(const fs::path& dir, const std::vector<fs::path>& known = {}) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory()) continue;
        if (std::find(known.begin(), known.end(), it->path()) == known.end()) out.push_back(it->path());
    }
    return out;
}

// A profile as players have them: thousands of mod files (hard-linked into
// a snapshot or a copy) and of configuration files (copied), enough that a
// copy of it is still under way when the test looks.
fs::path make_big_profile(const Home& h) {
    EXPECT_EQ(h.run({"profiles", "create", "Big", "--no-bepinex"}).exit_code, 0);
    std::vector<fs::path> made = folders_in(h.profiles());
    EXPECT_EQ(made.size(), 1u);
    const fs::path p = made.at(0);
    for (int i = 0; i < 1500; ++i) {
        write_text(p / "BepInEx/plugins" / ("Mod" + std::to_string(i / 100)) / ("f" + std::to_string(i) + ".dll"), "dll");
        write_text(p / "BepInEx/config" / ("sub" + std::to_string(i / 100)) / ("c" + std::to_string(i) + ".cfg"),
                   std::string(512, 'c'));
    }
    return p;
}

// The moments a kill comes at: the new folder marked and still empty, or
// the first files of it in place.
enum class Moment { Marked, HalfCopied };

std::function<bool()> at_moment(const fs::path& parent, const std::vector<fs::path>& known, Moment m) {
    return [=] {
        for (const fs::path& f : folders_in(parent, known)) {
            std::error_code ec;
            if (m == Moment::Marked && fs::exists(f / kMarker, ec)) return true;
            if (m == Moment::HalfCopied && fs::exists(f / "BepInEx", ec)) return true;
        }
        return false;
    };
}

struct Operation {
    const char* name;
    std::vector<std::string> args;
    bool snapshot;  // builds a snapshot folder, else a profile folder
};

const Operation kOperations[] = {
    {"snapshot take", {"snapshot", "take", "label"}, true},
    {"profiles import", {"profiles", "import", "Copy", ""}, false},  // the source folder goes last
};

std::vector<std::string> args_for(const Operation& op, const fs::path& profile) {
    std::vector<std::string> args = op.args;
    if (!op.snapshot) args.back() = profile.string();
    return args;
}

}  // namespace

// Ctrl-C or SIGTERM while the folder fills: the command says it was
// cancelled, and the folder is gone when the program has ended.
TEST(CliInterrupt, CtrlCAndSigtermCancelAndTakeTheFolderAway) {
    Home h;
    const fs::path profile = make_big_profile(h);
    for (const Operation& op : kOperations) {
        for (int sig : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(std::string(op.name) + (sig == SIGINT ? " SIGINT" : " SIGTERM"));
            const fs::path parent = op.snapshot ? h.snapshots() / profile.filename() : h.profiles();
            const std::vector<fs::path> before = folders_in(parent);
            Started s = start_cli(h, args_for(op, profile));
            ASSERT_GT(s.pid, 0);
            const bool caught = wait_while_running(s.pid, at_moment(parent, before, Moment::HalfCopied));
            if (caught) ::kill(s.pid, sig);
            int status = wait_for_end(s.pid);
            ASSERT_TRUE(caught) << "the operation ended before it was half done: " << read_text(s.err);
            ASSERT_TRUE(WIFEXITED(status)) << "ended by the signal: " << read_text(s.err);
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_NE(read_text(s.err).find("Cancelled"), std::string::npos) << read_text(s.err);
            EXPECT_TRUE(folders_in(parent, before).empty());
        }
    }
    // Nothing was recorded for the copies that were stopped.
    EXPECT_EQ(read_text(h.home() / "config.json").find("\"Copy\""), std::string::npos);
}

// A kill -9 leaves the folder half made; the next operation of its kind
// (the next snapshot command, the next new profile) removes it, and keeps
// every folder that is whole.
TEST(CliInterrupt, AFolderLeftByAKillIsRemovedByTheNextOperation) {
    Home h;
    const fs::path profile = make_big_profile(h);
    for (const Operation& op : kOperations) {
        for (Moment moment : {Moment::Marked, Moment::HalfCopied}) {
            SCOPED_TRACE(std::string(op.name) + (moment == Moment::Marked ? " marked" : " half copied"));
            const fs::path parent = op.snapshot ? h.snapshots() / profile.filename() : h.profiles();
            const std::vector<fs::path> before = folders_in(parent);
            Started s = start_cli(h, args_for(op, profile));
            ASSERT_GT(s.pid, 0);
            const bool caught = wait_while_running(s.pid, at_moment(parent, before, moment));
            if (caught) ::kill(s.pid, SIGKILL);
            int status = wait_for_end(s.pid);
            ASSERT_TRUE(caught) << "the operation ended first: " << read_text(s.err);
            ASSERT_TRUE(WIFSIGNALED(status));
            const std::vector<fs::path> left = folders_in(parent, before);
            ASSERT_EQ(left.size(), 1u);
            EXPECT_FALSE(fs::exists(left[0] / "snapshot.json"));

            auto next = op.snapshot ? h.run({"snapshot", "list"}) : h.run({"profiles", "create", "Next", "--no-bepinex"});
            ASSERT_EQ(next.exit_code, 0) << next.err;
            EXPECT_FALSE(fs::exists(left[0])) << left[0];
            for (const fs::path& kept : before) EXPECT_TRUE(fs::exists(kept)) << kept;
        }
    }
    // The profiles listed are exactly the folders there.
    auto list = h.run({"profiles", "list"});
    EXPECT_EQ(folders_in(h.profiles()).size(), 3u) << list.out;
    for (const fs::path& f : folders_in(h.profiles()))
        EXPECT_NE(list.out.find(f.filename().string()), std::string::npos) << f << "\n" << list.out;
}

// A restore stopped while it saves the state before it: the undo snapshot
// being made goes, the profile is as it was, the snapshot asked for stays.
TEST(CliInterrupt, ARestoreStoppedInItsUndoSnapshotChangesNothing) {
    Home h;
    const fs::path profile = make_big_profile(h);
    auto take = h.run({"snapshot", "take", "before"});
    ASSERT_EQ(take.exit_code, 0) << take.err;
    const std::string id = take.out.substr(16, take.out.find(' ', 16) - 16);
    write_text(profile / "BepInEx/config/sub0/c0.cfg", "changed");
    const fs::path parent = h.snapshots() / profile.filename();
    const std::vector<fs::path> before = folders_in(parent);
    Started s = start_cli(h, {"snapshot", "restore", id, "-y"});
    ASSERT_GT(s.pid, 0);
    const bool caught = wait_while_running(s.pid, at_moment(parent, before, Moment::HalfCopied));
    if (caught) ::kill(s.pid, SIGTERM);
    int status = wait_for_end(s.pid);
    ASSERT_TRUE(caught) << read_text(s.err);
    ASSERT_TRUE(WIFEXITED(status)) << read_text(s.err);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(folders_in(parent, before).empty());
    EXPECT_EQ(read_text(profile / "BepInEx/config/sub0/c0.cfg"), "changed");
    EXPECT_NE(h.run({"snapshot", "list"}).out.find(id + "  "), std::string::npos);
}
