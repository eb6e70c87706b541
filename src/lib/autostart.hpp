// Background start of the MCP server, and the waiter for started children.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "lib/error.hpp"
#include "lib/process.hpp"
#include "lib/progress.hpp"

namespace vorda {

// Starts vorda-mcp when enabled and none runs; the outcome goes to the sink as one text.
void autostart_mcp_server(bool enabled, const LogSink& sink);

// "disabled", "already running", "spawned", or "exited at once" for a server
// that ended right after its start; or "Cannot start {}" with the cause.
Result<std::string> start_mcp_server(bool enabled);

// Where the autostart looks (test seam): the running program's own executable
// (nothing: ask the system) and the process folder tree.
struct McpAutostartEnv {
    std::optional<std::filesystem::path> own_exe;
    std::filesystem::path proc_root = "/proc";
};
Result<std::string> start_mcp_server(bool enabled, const McpAutostartEnv& env);
void autostart_mcp_server(bool enabled, const LogSink& sink, const McpAutostartEnv& env);

// Waiter-thread body: waits for the server, then removes mcp.pid while it
// still names this server.
void wait_mcp_server(ChildProcess server);

// Closes the kept input, waits for the child, closes the kept outputs.
Result<ExitStatus> wait_child(ChildProcess& child);

}  // namespace vorda
