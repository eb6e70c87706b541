/*
 * Runs small shell scripts through run_process and checks what comes back: output, exit code,
 * timeout, environment and the error for a missing program. The sh helper builds the options for
 * the scripts, which a test adjusts before its run.
 */
#include "support/process.hpp"

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

using namespace vorda::testing;
using namespace std::chrono_literals;

namespace {

ProcessOptions sh(std::string script) {
    ProcessOptions o;
    o.argv = {"/bin/sh", "-c", std::move(script)};
    o.timeout = 10s;
    return o;
}

TEST(Process, CapturesOutputsAndExitCode) {
    auto o = sh("cat; echo to-err >&2; exit 3");
    o.stdin_text = "line one\nline two\n";
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "line one\nline two\n");
    EXPECT_EQ(r.err, "to-err\n");
}

TEST(Process, LargeStdinAndStdoutDoNotDeadlock) {
    // 3 MiB is far more than a pipe normally holds, so cat stalls unless its output is read while
    // its input is still being written.
    std::string big(3 << 20, 'q');
    auto o = sh("cat; cat /dev/null >&2");
    o.stdin_text = big;
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.size(), big.size());
}

TEST(Process, EnvironmentAndWorkingFolder) {
    TempDir dir;
    ScopedEnv parent("VORDA_PROCESS_TEST_DROP", std::string("present"));
    // The form ${NAME-unset} prints "unset" only for an absent variable, so one that was merely
    // emptied would fail the test.
    auto o = sh("printf '%s|%s|%s' \"$ADDED\" \"${VORDA_PROCESS_TEST_DROP-unset}\" \"$(pwd -P)\"");
    o.env = {{"ADDED", "yes"}, {"VORDA_PROCESS_TEST_DROP", std::nullopt}};
    o.cwd = dir.path();
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "yes|unset|" + std::filesystem::canonical(dir.path()).string());
}

TEST(Process, TimeoutKillsTheWholeGroup) {
    // The background sleep holds the output pipe too, so killing the shell alone would leave it
    // open for 30 s.
    auto o = sh("sleep 30 & sleep 30; echo never");
    o.timeout = 300ms;
    auto t0 = std::chrono::steady_clock::now();
    auto r = run_process(o);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.term_signal, SIGKILL);
    EXPECT_EQ(r.exit_code, 128 + SIGKILL);
    EXPECT_EQ(r.out, "");
    // Far below the children's 30 s, with room for a slow, loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
}

TEST(Process, ChildThatIgnoresStdinAndMissingProgram) {
    auto o = sh("exit 0");
    // More than a pipe normally holds, for a child that never reads it: the unfinished write must
    // not spoil the result.
    o.stdin_text = std::string(1 << 20, 'x');
    auto r = run_process(o);
    EXPECT_EQ(r.exit_code, 0);

    ProcessOptions missing;
    missing.argv = {"/nonexistent/vorda-nothing"};
    EXPECT_THROW(run_process(missing), std::runtime_error);
}

}  // namespace
