// vorda-mcp's JSON-RPC 2.0 loop over standard input and output: one message
// per line, the four methods, and the one piece of state kept between
// requests (whether the write tools are enabled).
#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorda {

struct McpSession {
    // Set by every "initialize" that carries an id, read by the catalogue and
    // the write gate.
    std::atomic<bool> writes{false};
};

McpSession& mcp_session();

// Longest request line kept in memory; a longer one is skipped unread.
inline constexpr size_t kMcpMaxLineBytes = 1048576;

// The answer to one trimmed, valid UTF-8 input line (no line feed), or none
// for a line that gets no answer.
std::optional<std::string> handle_mcp_line(std::string_view line);

// Reads requests from in_fd until end of input, a read error or a line that
// is not valid UTF-8, answering on out_fd. Returns the exit status (0).
int run_mcp_server(int in_fd, int out_fd);

}  // namespace vorda
