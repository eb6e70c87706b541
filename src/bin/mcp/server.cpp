/*
 * Answers JSON-RPC requests read line by line from one descriptor and writes each answer as one
 * line to another. run_mcp_server takes bounded lines from LineReader, checks and trims them, and
 * passes them to handle_mcp_line, which parses the request, picks the branch for its method and
 * wraps the result with the request's id. An initialize request also settles whether writes are
 * enabled, in the session shared through mcp_session, so it has to come before requests that
 * depend on that flag. Tool calls go on to call_mcp_tool, whose text becomes the answer's content.
 */
#include "bin/mcp/server.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bin/mcp/catalogue.hpp"
#include "bin/mcp/tools.hpp"
#include "lib/json.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

constexpr const char* kDefaultProtocolVersion = "2024-11-05";
constexpr const char* kServerTitle = "VORDA \u2014 Lethal Company modpack diagnostics";

// The member at a path of object member names; arrays are never entered (no
// path here names an index).
const JsonValue* at_path(const JsonValue& root, std::initializer_list<std::string_view> names) {
    // The result points into root, so it must not outlive the request. A missing member and a step
    // through a non-object both give null, which lets callers treat them alike.
    const JsonValue* v = &root;
    for (std::string_view name : names) {
        if (!v->is_object()) return nullptr;
        v = v->find(name);
        if (!v) return nullptr;
    }
    return v;
}

// Only the exact text 1 turns writes on; an unset or empty variable, or "true", does not.
bool writes_from_environment() {
    const char* v = std::getenv("VORDA_MCP_WRITES");
    return v && std::strcmp(v, "1") == 0;
}

// With the environment switch on, the client's capabilities are not looked at. Otherwise the first
// spelling present decides: "vorda.writes": false hides a "vorda_writes": true, and a non-boolean
// counts as false. The dotted spelling is a single member name, not a path.
bool writes_for_initialize(const JsonValue& request) {
    if (writes_from_environment()) return true;
    for (const char* name : {"vorda.writes", "vorda_writes"}) {
        if (const JsonValue* v = at_path(request, {"params", "capabilities", name}))
            return v->kind == JsonValue::Kind::Bool && v->boolean;
    }
    return false;
}

JsonValue initialize_result(const JsonValue& request) {
    bool writes = writes_for_initialize(request);
    // Stored whether on or off, so a later initialize without the capability withdraws it again
    // unless the environment grants it.
    mcp_session().writes.store(writes);

    const JsonValue* version = at_path(request, {"params", "protocolVersion"});
    JsonValue result = JsonValue::make_object();
    // A client's version string is echoed as it came, without comparison to a list; the default is
    // used when it is missing or not a string.
    result.set("protocolVersion", version && version->is_string() ? JsonValue::make_string(version->string)
                                                                   : JsonValue::make_string(kDefaultProtocolVersion));
    JsonValue capabilities = JsonValue::make_object();
    capabilities.set("tools", JsonValue::make_object());
    result.set("capabilities", std::move(capabilities));
    JsonValue info = JsonValue::make_object();
    info.set("name", JsonValue::make_string("vorda-mcp"));
    info.set("version", JsonValue::make_string("1.2.0"));
    info.set("title", JsonValue::make_string(kServerTitle));
    info.set("writes", JsonValue::make_bool(writes));
    result.set("serverInfo", std::move(info));
    return result;
}

JsonValue tools_call_result(const JsonValue& request) {
    const JsonValue* name = at_path(request, {"params", "name"});
    const JsonValue* args = at_path(request, {"params", "arguments"});
    // A missing or non-string name becomes an empty tool name, and missing arguments an empty
    // object. Failures come back as text too, starting with "Error: ".
    std::string text = call_mcp_tool(name && name->is_string() ? std::string_view(name->string) : std::string_view(),
                                     args ? *args : JsonValue::make_object());
    // A state file set aside during the call: the agent passes it on to the user.
    for (const std::string& notice : take_set_aside_notices()) text += fmt::format("\n\nWarning: {}", notice);
    JsonValue item = JsonValue::make_object();
    item.set("type", JsonValue::make_string("text"));
    item.set("text", JsonValue::make_string(std::move(text)));
    JsonValue content = JsonValue::make_array();
    content.items.push_back(std::move(item));
    JsonValue result = JsonValue::make_object();
    result.set("content", std::move(content));
    result.set("isError", JsonValue::make_bool(false));
    return result;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A pipe may accept only part of the bytes, so the loop sends the rest. On failure some of
        // the line may already be out.
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Splits the input into lines without holding more than one bounded line.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd), buf_(65536) {}

    enum class Got { Line, End, ReadError };

    // The next line without its line feed; lines over the limit are skipped.
    Got next(std::string& line) {
        line.clear();
        bool skipping = false;
        for (;;) {
            while (pos_ < len_) {
                const char* start = buf_.data() + pos_;
                const void* nl = std::memchr(start, '\n', len_ - pos_);
                size_t take = nl ? static_cast<size_t>(static_cast<const char*>(nl) - start) : len_ - pos_;
                if (!skipping) {
                    // Checked before appending, so the line never grows past the limit: 1048570
                    // bytes held plus 6 more is accepted, plus 7 starts skipping.
                    if (line.size() + take > kMcpMaxLineBytes) {
                        skipping = true;
                        line.clear();
                        line.shrink_to_fit();
                    } else {
                        line.append(start, take);
                    }
                }
                pos_ += take;
                if (nl) {
                    ++pos_;
                    if (!skipping) return Got::Line;
                    // The overlong line ends here; the same call goes on with the next line, so
                    // the caller gets no sign of the skip.
                    skipping = false;
                }
            }
            // A last line without a line feed still counts.
            if (eof_) return !skipping && !line.empty() ? Got::Line : Got::End;
            ssize_t n = ::read(fd_, buf_.data(), buf_.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                // A client may hand over a non-blocking descriptor: wait for input.
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    pollfd p{fd_, POLLIN, 0};
                    if (::poll(&p, 1, -1) >= 0 || errno == EINTR) continue;
                }
                return Got::ReadError;
            }
            pos_ = 0;
            len_ = static_cast<size_t>(n);
            // The loop runs once more to hand out an unfinished last line; the call after that
            // finds the line empty and returns End without reading again.
            if (n == 0) eof_ = true;
        }
    }

private:
    int fd_;
    std::vector<char> buf_;
    // Bytes from pos_ up to len_ are read but not yet consumed; they carry over to the next call,
    // since one read can hold several lines.
    size_t pos_ = 0, len_ = 0;
    bool eof_ = false;
};

}  // namespace

McpSession& mcp_session() {
    static McpSession session;
    return session;
}

std::optional<std::string> handle_mcp_line(std::string_view line) {
    if (line.empty()) return std::nullopt;
    auto parsed = parse_json_value(line);
    if (!parsed.ok()) return std::nullopt;
    const JsonValue& request = parsed.value();
    if (!request.is_object()) return std::nullopt;
    const JsonValue* id = request.find("id");
    // A request without an id is a notification. Returning before the dispatch also means that
    // such an initialize leaves the writes flag alone.
    if (!id) return std::nullopt;

    const JsonValue* method_value = request.find("method");
    std::string method = method_value && method_value->is_string() ? method_value->string : std::string();

    JsonValue answer = JsonValue::make_object();
    answer.set("id", *id);
    answer.set("jsonrpc", JsonValue::make_string("2.0"));
    if (method == "ping") {
        answer.set("result", JsonValue::make_object());
    } else if (method == "initialize") {
        answer.set("result", initialize_result(request));
    } else if (method == "tools/list") {
        JsonValue result = JsonValue::make_object();
        result.set("tools", read_tool_descriptors());
        answer.set("result", std::move(result));
    } else if (method == "tools/call") {
        answer.set("result", tools_call_result(request));
    } else {
        JsonValue error = JsonValue::make_object();
        error.set("code", JsonValue::make_int(-32601));
        error.set("message", JsonValue::make_string("Method not found: " + method));
        answer.set("error", std::move(error));
    }
    return write_json(answer, false, true);
}

int run_mcp_server(int in_fd, int out_fd) {
    LineReader reader(in_fd);
    std::string line;
    for (;;) {
        if (reader.next(line) != LineReader::Got::Line) break;
        // Checked before trimming and parsing, which expect valid UTF-8; an invalid line ends the
        // loop, while a line without an answer only moves on to the next.
        if (!is_valid_utf8(line)) break;
        std::optional<std::string> answer = handle_mcp_line(trim_unicode(line));
        if (!answer) continue;
        answer->push_back('\n');
        // A client that stopped reading does not end the server.
        (void)write_all(out_fd, *answer);
    }
    return 0;
}

}  // namespace vorda
