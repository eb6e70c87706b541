#include "lib/autostart.hpp"

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kServerName = "vorda-mcp";

fs::path pid_file() { return config_dir() / "mcp.pid"; }

// An unsigned 32-bit decimal number: an optional "+", then digits only.
std::optional<uint32_t> parse_pid(std::string_view text) {
    std::string_view s = trim_unicode(text);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<uint32_t> read_pid_file(const fs::path& file) {
    auto text = read_file(file);
    if (!text.ok() || !is_valid_utf8(text.value())) return std::nullopt;
    return parse_pid(text.value());
}

bool server_running(const fs::path& proc_root) {
    auto pid = read_pid_file(pid_file());
    if (!pid) return false;
    fs::path cmdline = proc_root / std::to_string(*pid) / "cmdline";
    std::error_code ec;
    if (!fs::exists(cmdline, ec)) return false;
    auto bytes = read_file(cmdline);
    if (!bytes.ok()) return false;
    return bytes.value().find(kServerName) != std::string::npos;
}

void write_pid_file(pid_t pid) {
    fs::path p = pid_file();
    UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd.valid()) return;
    (void)write_all(fd.get(), std::to_string(pid));
}

// Another program may have started its own server meanwhile and written its
// id; that file is not ours to remove.
void remove_pid_file_of(pid_t pid, const fs::path& file) {
    auto named = read_pid_file(file);
    if (named && static_cast<pid_t>(*named) == pid) ::unlink(file.c_str());
}

void wait_server(ChildProcess server, const fs::path& file) {
    pid_t pid = server.pid();
    (void)server.wait();
    remove_pid_file_of(pid, file);
}

// The server reads its requests from its input, here the null device: it
// finds the end of it at once and exits (MCP clients start a server of their
// own over a pipe). One that ends within this wait (half a second at most)
// is reported as ended, not as running.
constexpr int kQuickExitPolls = 100;
constexpr auto kQuickExitPoll = std::chrono::milliseconds(5);

bool ends_at_once(ChildProcess& server) {
    for (int i = 0; i < kQuickExitPolls; ++i) {
        auto ended = server.try_wait();
        if (!ended.ok()) return false;  // not told: the waiter finds out
        if (ended.value()) return true;
        sleep_for(kQuickExitPoll);
    }
    return false;
}

}  // namespace

Result<std::string> start_mcp_server(bool enabled, const McpAutostartEnv& env) {
    if (!enabled) return std::string("disabled");
    if (server_running(env.proc_root)) return std::string("already running");

    std::string program(kServerName);
    std::optional<fs::path> exe = env.own_exe ? env.own_exe : own_executable();
    if (exe) {
        fs::path beside = exe->parent_path() / kServerName;
        std::error_code ec;
        if (fs::is_regular_file(beside, ec)) program = beside.string();
    }

    SpawnOptions opts;
    opts.program = program;
    opts.env.emplace_back("VORDA_MCP_AUTOSTART", "1");
    // The autostarted server is for read-only inspection: a write permission
    // in this program's environment must not reach it.
    opts.env_remove.push_back("VORDA_MCP_WRITES");
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = StdioMode::Null;
    opts.new_session = true;
    auto child = spawn(opts);
    if (!child.ok()) return std::move(child).error().context(fmt::format("Cannot start {}", lossy_utf8_text(program)));

    write_pid_file(child->pid());
    if (ends_at_once(child.value())) {
        remove_pid_file_of(child->pid(), pid_file());
        return std::string("exited at once");
    }
    try {
        std::thread(wait_server, std::move(child).value(), pid_file()).detach();
    } catch (const std::exception&) {
        // No waiter: the server runs on and mcp.pid keeps naming it, as when
        // this program ends before the server does.
    }
    return std::string("spawned");
}

Result<std::string> start_mcp_server(bool enabled) { return start_mcp_server(enabled, McpAutostartEnv{}); }

void autostart_mcp_server(bool enabled, const LogSink& sink) { autostart_mcp_server(enabled, sink, McpAutostartEnv{}); }

void autostart_mcp_server(bool enabled, const LogSink& sink, const McpAutostartEnv& env) {
    auto r = start_mcp_server(enabled, env);
    if (!r.ok()) {
        if (sink) sink(fmt::format("MCP server could not be started: {}", r.error().full()));
        return;
    }
    if (!sink) return;
    if (r.value() == "already running") sink("MCP server already running");
    else if (r.value() == "spawned") sink(fmt::format("MCP server started ({})", path_display(pid_file())));
    else if (r.value() == "exited at once")
        sink(fmt::format("{} exited at once: MCP clients start their own server", kServerName));
}

void wait_mcp_server(ChildProcess server) { wait_server(std::move(server), pid_file()); }

Result<ExitStatus> wait_child(ChildProcess& child) {
    child.close_stdin();
    auto status = child.wait();
    child.close_outputs();
    return status;
}

}  // namespace vorda
