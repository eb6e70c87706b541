/*
 * Starts real child processes and checks what reaches them and what comes back: arguments,
 * environment, streams, session, program lookup and exit state. A test fills in SpawnOptions,
 * calls spawn(), drains any output pipes and then waits for the child. Most children are small
 * /bin/sh scripts whose output or exit code carries the result.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "lib/autostart.hpp"
#include "lib/process.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::ScopedEnv;
using vorda::testing::TempDir;
using vorda::testing::write_text;
namespace fs = std::filesystem;

namespace {

// Returns once read() gives 0, which happens when the last write end is closed, or on an error,
// with whatever arrived so far.
std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
}

// Without the execute bit the lookup and the exec would both pass the script over.
void write_script(const fs::path& p, const std::string& body) {
    write_text(p, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms(0755));
}

}  // namespace

TEST(Spawn, ArgumentsAreNeverShellText) {
    SpawnOptions o;
    o.program = "/bin/sh";
    // After -c, the shell takes the first extra argument as $0, so "zero" is missing from "$@".
    // printf repeats its format for each remaining one, which shows the three arguments arriving
    // untouched.
    o.args = {"-c", "printf '%s|' \"$@\"", "zero", "a b", "$(touch x)", ";rm -rf /"};
    o.stdout_mode = StdioMode::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok()) << child.error().full();
    // Read before waiting: a child that fills the pipe blocks until someone reads.
    std::string out = read_all(child->stdout_fd());
    auto st = wait_child(child.value());
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->success());
    EXPECT_EQ(out, "a b|$(touch x)|;rm -rf /|");
}

TEST(Spawn, EnvironmentStdioAndWorkingFolder) {
    TempDir t;
    ScopedEnv keep("VORDA_SPAWN_KEEP", std::string("kept"));
    ScopedEnv over("VORDA_SPAWN_OVER", std::string("old"));
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "read line; echo \"$line|$VORDA_SPAWN_KEEP|$VORDA_SPAWN_OVER|$VORDA_SPAWN_NEW|$(pwd)\"; echo err >&2; exit 3"};
    // These entries are laid over the inherited environment: one replaces, one adds, and KEEP
    // passes through. The value "x=y" shows that a later "=" belongs to the value.
    o.env = {{"VORDA_SPAWN_OVER", "new"}, {"VORDA_SPAWN_NEW", "x=y"}};
    o.working_dir = t.path();
    o.stdin_mode = o.stdout_mode = o.stderr_mode = StdioMode::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    ASSERT_EQ(::write(child->stdin_fd(), "hello\n", 6), 6);
    child->close_stdin();
    std::string out = read_all(child->stdout_fd());
    // Draining stdout first works because the script writes just a few bytes to stderr; a full
    // stderr pipe would stall both sides.
    std::string err = read_all(child->stderr_fd());
    auto st = wait_child(child.value());
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->exited);
    EXPECT_EQ(st->code, 3);
    EXPECT_EQ(out, "hello|kept|new|x=y|" + fs::canonical(t.path()).string() + "\n");
    EXPECT_EQ(err, "err\n");
    // Waiting has closed the pipe, and -1 marks the descriptor as gone.
    EXPECT_EQ(child->stdout_fd(), -1);
}

TEST(Spawn, NullStreamsAndNewSession) {
    SpawnOptions o;
    o.program = "/bin/sh";
    // Field 6 of /proc/<pid>/stat is the session id; it equals the shell's own pid when the shell
    // leads its session. Exit 7 means yes, 1 means no.
    o.args = {"-c", "cat; [ \"$(cut -d' ' -f6 /proc/$$/stat)\" = \"$$\" ] && exit 7; exit 1"};
    o.stdin_mode = o.stdout_mode = o.stderr_mode = StdioMode::Null;
    o.new_session = true;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->code, 7);  // its own session leader, and cat saw end of input at once
    // The child has already been reaped, so there is nothing left to wait for.
    EXPECT_FALSE(child->wait().ok());
}

TEST(Spawn, SearchPathSkipsRelativeAndEmptyEntries) {
    TempDir t;
    fs::create_directories(t / "bin");
    fs::create_directories(t / "cwd");
    // The two scripts differ in exit code, so the result tells which one ran.
    write_script(t / "cwd" / "vorda-probe", "exit 5\n");
    write_script(t / "bin" / "vorda-probe", "exit 6\n");
    fs::path old = fs::current_path();
    fs::current_path(t / "cwd");
    {
        // "." and the empty entry both mean the working directory, where the decoy lies, yet
        // neither may find it.
        ScopedEnv path("PATH", std::string(".::cwd"));
        SpawnOptions o;
        o.program = "vorda-probe";
        auto r = spawn(o);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().io_kind(), IoKind::NotFound);
        EXPECT_FALSE(find_in_path("vorda-probe").has_value());
    }
    {
        ScopedEnv path("PATH", std::string(".:") + (t / "bin").string());
        EXPECT_EQ(find_in_path("vorda-probe"), t / "bin" / "vorda-probe");
        SpawnOptions o;
        o.program = "vorda-probe";
        auto r = spawn(o);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->wait()->code, 6);
    }
    // The working directory belongs to the whole process, so it is put back before the temporary
    // folder goes away.
    fs::current_path(old);
    SpawnOptions missing;
    // A failed start is reported by spawn() itself, not as an exit code of the child.
    missing.program = (t / "nope").string();
    auto r = spawn(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().io_kind(), IoKind::NotFound);
}

TEST(Spawn, TryWaitAndKill) {
    SpawnOptions o;
    o.program = "/bin/sleep";
    o.args = {"30"};
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    auto running = child->try_wait();
    ASSERT_TRUE(running.ok());
    // Success with an empty value means still running.
    EXPECT_FALSE(running->has_value());
    // Killing does not reap the child; the wait below does and reports the signal.
    child->kill();
    auto st = child->wait();
    ASSERT_TRUE(st.ok());
    EXPECT_FALSE(st->exited);
    EXPECT_EQ(st->signal, SIGKILL);
}
