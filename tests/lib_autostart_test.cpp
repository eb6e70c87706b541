/*
 * Exercises the start of a background MCP server, using a shell script in the server's place. The
 * script writes what it was given into a record folder, touches "ready" last and then loops until
 * "stop" appears, so tests install it, start it, wait for "ready", read the records and stop it.
 * The state shared between calls is mcp.pid: a start writes it, the next start reads it to decide
 * whether a server already runs, and a waiter removes it when the child ends. The closing test
 * covers waiting for a child by itself.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "lib/autostart.hpp"
#include "support/temp_home.hpp"

using namespace vorda;
using vorda::testing::read_text;
using vorda::testing::ScopedEnv;
using vorda::testing::TempDir;
using vorda::testing::TempHome;
using vorda::testing::write_text;
namespace fs = std::filesystem;

namespace {

template <size_t N>
std::string bytes(const char (&s)[N]) {
    // N counts the literal's own terminator, so N - 1 drops that and keeps the zero bytes inside:
    // "/usr/bin/vim\0notes\0" gives 19 bytes, laid out as in /proc/<pid>/cmdline.
    return std::string(s, N - 1);
}

// A stand-in server: records its arguments, environment, input and session,
// then runs until told to stop.
const char* kServerScript = R"(#!/bin/sh
rec="$VORDA_TEST_RECORD"
printf '%s\n' "$#" "$@" > "$rec/argv.tmp" && mv "$rec/argv.tmp" "$rec/argv"
printf '%s' "$VORDA_MCP_AUTOSTART" > "$rec/env"
printf '%s' "${VORDA_MCP_WRITES-unset}" > "$rec/writes"
in=$(readlink /proc/$$/fd/0)
out=$(readlink /proc/$$/fd/1)
printf '%s\n' "$in" > "$rec/stdin"
printf '%s\n' "$out" > "$rec/stdout"
cut -d' ' -f6 /proc/$$/stat > "$rec/sid"
echo $$ > "$rec/pid"
printf '%s' "$0" > "$rec/program"
touch "$rec/ready"
while [ ! -e "$rec/stop" ]; do sleep 0.02; done
)";

bool wait_for(const std::function<bool()>& cond) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more check after the deadline, so a condition that came true during the last sleep still
    // counts.
    return cond();
}

// Member order matters: record takes its value from rec and beside from home, so those two are
// declared first and destroyed last.
struct Fixture {
    TempHome home;
    TempDir rec;
    ScopedEnv record{"VORDA_TEST_RECORD", rec.path().string()};
    fs::path beside = home.root() / "app";
    McpAutostartEnv env;

    Fixture() {
        fs::create_directories(beside);
        // No file is created at this path; the server is looked for in its folder.
        env.own_exe = beside / "vorda";
    }
    void install(const fs::path& dir) {
        fs::create_directories(dir);
        write_text(dir / "vorda-mcp", kServerScript);
        fs::permissions(dir / "vorda-mcp", fs::perms(0755));
    }
    fs::path pid_file() const { return home.config() / "mcp.pid"; }
    // The stop file stays in place, so a later server in the same fixture would end as soon as it
    // reached its loop. Remove the file before starting another.
    void stop_server() {
        write_text(rec / "stop", "");
    }
    ~Fixture() {
        // With no pid file the wait below returns at once. A test that leaves one no waiter will
        // remove must delete it itself, or this destructor polls for the full 60 seconds.
        stop_server();
        // Let the waiter finish with this home before it goes away.
        wait_for([&] { return !fs::exists(pid_file()); });
    }
};

}  // namespace

TEST(Autostart, DisabledDoesNothing) {
    Fixture f;
    write_text(f.pid_file(), "garbage");
    auto r = start_mcp_server(false, f.env);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), "disabled");
    EXPECT_EQ(read_text(f.pid_file()), "garbage");
    std::vector<std::string> seen;
    autostart_mcp_server(false, [&](std::string s) { seen.push_back(std::move(s)); });
    EXPECT_TRUE(seen.empty());
    fs::remove(f.pid_file());
}

TEST(Autostart, StartsServerBesideProgramDetachedWithNullStreams) {
    Fixture f;
    // The autostarted server is read-only whatever this program was given.
    ScopedEnv writes{"VORDA_MCP_WRITES", "1"};
    f.install(f.beside);
    auto r = start_mcp_server(true, f.env);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r.value(), "spawned");
    ASSERT_TRUE(wait_for([&] { return fs::exists(f.rec / "ready"); }));
    // The script prints its argument count first, so "0" alone means it got no arguments.
    EXPECT_EQ(read_text(f.rec / "argv"), "0\n");
    EXPECT_EQ(read_text(f.rec / "env"), "1");
    // The script prints "unset" only when the variable is absent; an empty value would leave an
    // empty record.
    EXPECT_EQ(read_text(f.rec / "writes"), "unset");
    EXPECT_EQ(read_text(f.rec / "stdin"), "/dev/null\n");
    EXPECT_EQ(read_text(f.rec / "stdout"), "/dev/null\n");
    // Field 6 of /proc/<pid>/stat is the session id. Equal to the pid, it shows that the server
    // leads a session of its own.
    EXPECT_EQ(read_text(f.rec / "sid"), read_text(f.rec / "pid"));
    EXPECT_EQ(read_text(f.rec / "program"), (f.beside / "vorda-mcp").string());
    std::string pid = read_text(f.rec / "pid");
    // The script's echo ends with a newline, while mcp.pid holds the bare digits.
    pid.pop_back();
    EXPECT_EQ(read_text(f.pid_file()), pid);

    // Now it counts as running, through the real /proc.
    auto again = start_mcp_server(true, f.env);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value(), "already running");

    // When it ends while we run, the waiter removes mcp.pid.
    f.stop_server();
    EXPECT_TRUE(wait_for([&] { return !fs::exists(f.pid_file()); }));
}

TEST(Autostart, FallsBackToAbsoluteSearchPathEntries) {
    Fixture f;
    fs::create_directories(f.beside / "vorda-mcp");  // a folder of that name does not count
    fs::path bin = f.home.root() / "bin";
    f.install(bin);
    f.install(f.home.root() / "cwd");
    fs::path old = fs::current_path();
    fs::current_path(f.home.root() / "cwd");
    {
        // Relative and empty entries would find ./vorda-mcp; they are skipped.
        ScopedEnv path("PATH", std::string(".::cwd"));
        auto r = start_mcp_server(true, f.env);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full(), "Cannot start vorda-mcp: No such file or directory");
        EXPECT_FALSE(fs::exists(f.pid_file()));
    }
    {
        // The system folders stay in the path because the script itself needs readlink, cut, touch
        // and sleep.
        ScopedEnv path("PATH", std::string(".:") + bin.string() + ":/usr/bin:/bin");
        auto r = start_mcp_server(true, f.env);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r.value(), "spawned");
        ASSERT_TRUE(wait_for([&] { return fs::exists(f.rec / "ready"); }));
        EXPECT_EQ(read_text(f.rec / "program"), (bin / "vorda-mcp").string());
    }
    fs::current_path(old);
}

TEST(Autostart, SinkTexts) {
    Fixture f;
    std::vector<std::string> seen;
    LogSink sink = [&](std::string s) { seen.push_back(std::move(s)); };
    {
        ScopedEnv path("PATH", std::string("/nonexistent"));
        autostart_mcp_server(true, sink, f.env);
    }
    f.install(f.beside);
    autostart_mcp_server(true, sink, f.env);
    ASSERT_TRUE(wait_for([&] { return fs::exists(f.rec / "ready"); }));
    autostart_mcp_server(true, sink, f.env);
    autostart_mcp_server(false, sink, f.env);
    // Four calls but three texts: the disabled one says nothing.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], "MCP server could not be started: Cannot start vorda-mcp: No such file or directory");
    EXPECT_EQ(seen[1], "MCP server started (" + f.pid_file().string() + ")");
    EXPECT_EQ(seen[2], "MCP server already running");
}

// The real server reads its requests from its input; on the null device it
// finds the end at once and exits. That is told as it is, and its id goes.
TEST(Autostart, AServerThatEndsAtOnceIsNotReportedAsStarted) {
    Fixture f;
    write_text(f.beside / "vorda-mcp", "#!/bin/sh\ncat >/dev/null\n");
    fs::permissions(f.beside / "vorda-mcp", fs::perms(0755));
    auto r = start_mcp_server(true, f.env);
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(r.value(), "exited at once");
    EXPECT_FALSE(fs::exists(f.pid_file()));
    std::vector<std::string> seen;
    autostart_mcp_server(true, [&](std::string s) { seen.push_back(std::move(s)); }, f.env);
    EXPECT_EQ(seen, std::vector<std::string>{"vorda-mcp exited at once: MCP clients start their own server"});
}

TEST(Autostart, PidFileParsingAgainstFakeProc) {
    Fixture f;
    TempDir proc;
    // The name sits inside a longer word of the second argument, and that is enough to count as
    // running.
    write_text(proc / "4242" / "cmdline", bytes("/usr/bin/python3\0/opt/xvorda-mcpy\0"));
    // A live process of another program, as when an id has been reused, does not count.
    write_text(proc / "77" / "cmdline", bytes("/usr/bin/vim\0notes\0"));
    f.env.proc_root = proc.path();
    struct Case { const char* content; bool running; };
    // Leading blanks, a plus sign, zeros and a final newline are accepted. 4294967296 is 2^32,
    // which would wrap to 0 in 32 bits, and 5 has no folder in the fake proc.
    const Case cases[] = {
        {" 4242\n", true}, {"+4242", true}, {"0004242", true}, {"4242", true},
        {"-1", false}, {"abc", false}, {"", false}, {"42 42", false}, {"4294967296", false}, {"77", false}, {"5", false},
    };
    f.install(f.beside);
    for (const auto& c : cases) {
        write_text(f.pid_file(), c.content);
        auto r = start_mcp_server(true, f.env);
        ASSERT_TRUE(r.ok()) << r.error().full();
        EXPECT_EQ(r.value(), c.running ? "already running" : "spawned") << '"' << c.content << '"';
        if (!c.running) {
            // The new server's id replaced the file; stop it before the next case.
            ASSERT_TRUE(wait_for([&] { return fs::exists(f.rec / "ready"); }));
            f.stop_server();
            // The stop file may go only after the server has ended; removed sooner, the script
            // could miss it and loop on.
            ASSERT_TRUE(wait_for([&] { return !fs::exists(f.pid_file()); }));
            fs::remove(f.rec / "stop");
            // A leftover "ready" would let the next case's wait pass before its server had
            // started.
            fs::remove(f.rec / "ready");
        }
    }
    fs::remove(f.pid_file());
}

TEST(Autostart, WaiterLeavesAnotherServersPidFile) {
    Fixture f;
    f.install(f.beside);
    ASSERT_EQ(start_mcp_server(true, f.env).value(), "spawned");
    ASSERT_TRUE(wait_for([&] { return fs::exists(f.rec / "ready"); }));
    // Another program started a server of its own meanwhile.
    write_text(f.pid_file(), "999999");
    f.stop_server();
    std::string pid = read_text(f.rec / "pid");
    pid.pop_back();
    // An ended child keeps its /proc entry until it is reaped, so once the entry is gone the
    // waiter has collected it.
    ASSERT_TRUE(wait_for([&] { return !fs::exists("/proc/" + pid); }));
    // Gives the waiter time to act on mcp.pid after reaping, so a wrong removal would show in the
    // next check.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_text(f.pid_file()), "999999");
    fs::remove(f.pid_file());
}

TEST(WaitChild, ClosesInputAndReturnsStatus) {
    SpawnOptions o;
    o.program = "/bin/sh";
    o.args = {"-c", "cat >/dev/null; exit 4"};
    // cat ends only when the pipe's write end is closed. If wait_child kept it open, the shell
    // would never reach exit 4 and the wait would hang.
    o.stdin_mode = StdioMode::Pipe;
    auto child = spawn(o);
    ASSERT_TRUE(child.ok());
    auto st = wait_child(child.value());
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->code, 4);
}
