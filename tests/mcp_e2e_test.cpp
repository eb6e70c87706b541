// vorda-mcp run as an MCP client runs it: the built program as a child
// process, request lines on its standard input, answers read from its
// standard output, a temporary VORDA_HOME with real profiles on disk, and
// fake Thunderstore, forge and GitHub servers on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "fakes/fake_forge.hpp"
#include "fakes/fake_github.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "profiles/snapshots.hpp"
#include "push/push.hpp"
#include "remote/remote.hpp"
#include "support/build_dir.hpp"
#include "support/config_file_states.hpp"
#include "support/config_helpers.hpp"
#include "support/process.hpp"
#include "support/redaction_cases.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::read_text;
using testing::run_process;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;

using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Whole answer of a write tool stopped by the session gate. Tests compare it byte for byte, and
// the refusal test also pins its length: 7 bytes of "Error: " plus 182 of message. hold_mod is the
// exception there: its refusal is just the first sentence.
constexpr const char* kWritesDisabled =
    "Error: Writes are disabled in this MCP session. The client must declare {\"capabilities\": {\"vorda.writes\": "
    "true}} at initialize (or set VORDA_MCP_WRITES=1); then the agent may apply the fix.";

// Resolved from the build folder, not from PATH, so a test runs the program of the same build. The
// vorda-cli program is looked up beside it through parent_path().
fs::path mcp_binary() { return testing::build_dir() / "vorda-mcp"; }

// Cuts at each line feed and drops it. A final line feed adds no empty element, so "a\nb\n" gives
// two lines and the line count equals the number of answers. An empty line in the middle is kept
// ("a\n\nb" gives three), and empty text gives an empty list.
std::vector<std::string> split_lines(const std::string& out) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < out.size()) {
        size_t nl = out.find('\n', start);
        // Text after the last line feed still counts as a line, so an answer cut off in the middle
        // shows up in the count instead of vanishing.
        if (nl == std::string::npos) {
            lines.push_back(out.substr(start));
            break;
        }
        lines.push_back(out.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Builds the handshake that opens a session. The write capability is put in only when it is asked
// for; otherwise an empty capabilities object is sent, which is the case of a client that declares
// nothing.
std::string initialize_line(int id, bool writes) {
    // Has to start as an object: a default json value is null, and with writes off it would be
    // sent as "capabilities": null.
    json caps = json::object();
    if (writes) caps["vorda.writes"] = true;
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"},
                {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", caps}}}}
        .dump();
}

// Builds one tools/call request. The arguments go in as they come, without a check that they are
// an object, which lets the dispatcher test send an array in their place.
std::string call_line(int id, const std::string& tool, const json& args) {
    // dump() without an indent gives a single line and escapes line feeds inside strings, so a mod
    // name that contains a line break is still one request on the line-based input.
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", {{"name", tool}, {"arguments", args}}}}
        .dump();
}

// Every regular file under a folder with its bytes.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Keys are paths relative to the root with forward slashes, such as "vorda/cache/vorda.log".
    // Two such maps compare equal when the same files hold the same bytes, so an added, lost or
    // changed file makes them differ. Empty folders leave no trace here.
    std::map<std::string, std::string> out;
    std::error_code ec;
    // Construction and increment(ec) both report through the error code, since the plain ++ would
    // throw. An error ends the walk, and the map then holds what was read up to that point.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file()) out[fs::relative(it->path(), root).generic_string()] = read_text(it->path());
    return out;
}

// One entry for calls(). The arguments default to an empty object, so an entry such as {"pull"}
// sends "arguments": {} rather than null.
struct ToolCall {
    std::string tool;
    json args = json::object();
};

// Shared ground of the tests here. A test builds its profiles in the config member, writes mod
// files under the temporary home, calls save() and then starts the server through run(), calls()
// or call(). The child process sees none of this object's memory: what it should know must be on
// disk, in its environment or in a fake server before it starts.
class McpE2E : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests keep references to profiles while adding more.
        config.profiles.reserve(16);
        // Both servers must be up before run() asks for their addresses to put into the child's
        // environment.
        ts.start();
        ASSERT_TRUE(github.start());
    }

    // Runs the server on the given input; every run must end with status 0
    // and say nothing on standard error.
    ProcessResult run(const std::string& input, EnvChanges env = {}) {
        // The EXPECT checks here are deliberate in form: gtest's ASSERT macros return without a
        // value and do not compile in a function that returns one. A failed check marks the test
        // and the caller goes on with whatever output there is.
        ProcessOptions o;
        o.argv = {mcp_binary().string()};
        // Points the child at the fakes. The GitHub token and the write switch are listed without
        // a value, so that what the developer's shell has set for them does not decide a test's
        // result.
        o.env = {{"VORDA_TS_BASE", ts.base_url()},
                 {"VORDA_GITHUB_API", github.url()},
                 {"GITHUB_TOKEN", std::nullopt},
                 {"VORDA_MCP_WRITES", std::nullopt}};
        // A test's own changes come after the defaults, so a later entry for the same name can
        // replace an earlier one: {"VORDA_MCP_WRITES", "1"} follows the valueless entry above, and
        // the switch test expects writes to be on.
        o.env.insert(o.env.end(), env.begin(), env.end());
        o.stdin_text = input;
        // A server that hangs ends as a failed test after a minute instead of blocking the whole
        // run.
        o.timeout = std::chrono::seconds(60);
        ProcessResult r = run_process(o);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_code, 0);
        // Standard error must stay empty even in the tests that feed the server broken input.
        EXPECT_EQ(r.err, "");
        return r;
    }

    // Initializes (with writes as asked) and runs the calls; their texts.
    std::vector<std::string> calls(const std::vector<ToolCall>& list, bool writes = false, EnvChanges env = {}) {
        std::string input = initialize_line(1, writes) + "\n";
        for (size_t i = 0; i < list.size(); ++i) input += call_line(static_cast<int>(i) + 2, list[i].tool, list[i].args) + "\n";
        ProcessResult r = run(input, std::move(env));
        std::vector<std::string> lines = split_lines(r.out);
        // Exactly one answer per request, the handshake included. The raw output is printed when
        // the count is off, because the loop below then works on incomplete lines.
        EXPECT_EQ(lines.size(), list.size() + 1) << r.out;
        std::vector<std::string> texts;
        for (size_t i = 1; i < lines.size(); ++i) {
            json answer = json::parse(lines[i]);
            EXPECT_EQ(answer["id"], static_cast<int>(i) + 1);
            // A refused or failed tool call also arrives with isError false. Failure shows only in
            // the text, which then starts with "Error: ", and that is why the tests compare texts.
            EXPECT_EQ(answer["result"]["isError"], false);
            EXPECT_EQ(answer["result"]["content"].size(), 1u);
            EXPECT_EQ(answer["result"]["content"][0]["type"], "text");
            texts.push_back(answer["result"]["content"][0]["text"].get<std::string>());
        }
        // Pads with empty strings when answers are missing. Callers index the result by the
        // position of their call, and after a failed count check those accesses must still be in
        // range.
        texts.resize(list.size());
        return texts;
    }

    // Starts a server of its own for one call, so nothing but files on disk carries over from one
    // call() to the next. Tests that need several calls in one session use calls(). front() is
    // valid because calls() returns as many texts as it was given entries, here one.
    std::string call(const std::string& tool, json args = json::object(), bool writes = false, EnvChanges env = {}) {
        return calls({{tool, std::move(args)}}, writes, std::move(env)).front();
    }

    // A managed profile folder with an empty BepInEx folder, added to the configuration.
    Profile& add_profile(const std::string& id, const std::string& name, ProfileKind kind = ProfileKind::managed()) {
        // The folder is named after the id, not the display name, so two profiles with related
        // names do not collide on disk. The first profile added becomes the active one unless a
        // test has chosen another.
        Profile p;
        p.id = id;
        p.name = name;
        p.kind = kind;
        p.path = home.data() / "profiles" / id;
        fs::create_directories(p.path / "BepInEx/plugins");
        // The returned reference points into the vector and stays valid while the reserved 16
        // places last. Changes made through it reach the server only after the next save().
        config.profiles.push_back(std::move(p));
        if (!config.active_profile) config.active_profile = id;
        return config.profiles.back();
    }

    // Writes the in-memory configuration to the temporary home. A failed ASSERT leaves just this
    // function, so the test body still runs on, with the failure recorded.
    void save() { ASSERT_TRUE(save_config(config).ok()); }

    // Reads the configuration back from disk, which is how a test sees what the server stored; the
    // config member still holds the test's own state. On failure the check is recorded and a
    // default configuration is returned, so callers check the size or the link before they index
    // into it.
    AppConfig load() {
        auto r = load_config(config_file_path(), gale_profiles_dir());
        EXPECT_TRUE(r.ok());
        return r.ok() ? std::move(r).value() : AppConfig{};
    }

    // Lays out a mod as a folder "Ns-Name" without a version; the version is in the manifest
    // alone. A disabled mod has ".old" on both its manifest and its dll, and the toggle tests look
    // for exactly these names. The website is what mod_issues later reads as the mod's address.
    static void install_mod(const fs::path& profile, const std::string& ns, const std::string& name,
                            const std::string& version, bool enabled = true, const std::string& website = "") {
        fs::path dir = profile / "BepInEx/plugins" / (ns + "-" + name);
        json manifest = {{"name", name}, {"version_number", version}, {"website_url", website},
                         {"description", "test mod"}, {"dependencies", json::array()}};
        write_text(dir / (enabled ? "manifest.json" : "manifest.json.old"), manifest.dump());
        write_text(dir / (name + (enabled ? ".dll" : ".dll.old")), name + " " + version);
    }

    // Declared first, so it is constructed before the other members and destroyed after them: the
    // temporary home exists for the fixture's whole life.
    TempHome home;
    // The test's own copy of the configuration. Server runs that change config.json do not change
    // it, and the next save() writes this copy over theirs.
    AppConfig config = default_config();
    // Stands in for Thunderstore. Besides serving packages it counts requests by path, which lets
    // tests prove which spelling of a name was asked for and that nothing was downloaded.
    testing::FakeThunderstore ts;
    fakes::FakeGithub github;
};

// ---- Protocol ------------------------------------------------------------------

TEST_F(McpE2E, HandshakeMethodsAndWriteSwitch) {
    // Twelve requests go in and ten answers come out: the two without an id, one initialize and
    // one notifications/initialized, are notifications and get none. The second line also shows
    // that surrounding blanks, a carriage return and a missing "jsonrpc" field are accepted, and
    // that an id may be a string.
    const std::string input =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
        " \t{\"id\":\"s\",\"method\":\"ping\"}  \r\n"
        "{\"method\":\"initialize\",\"params\":{\"capabilities\":{\"vorda.writes\":true}}}\n"
        "{\"id\":2,\"method\":\"tools/list\"}\n"
        "{\"id\":3,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-11-25\",\"capabilities\":{"
        "\"vorda.writes\":true},\"clientInfo\":{\"name\":\"t\",\"version\":\"1\"}}}\n"
        "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
        "{\"id\":4,\"method\":\"tools/list\"}\n"
        "{\"id\":5,\"method\":\"initialize\"}\n"
        "{\"id\":6,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}\n"
        "{\"id\":7,\"method\":\"server/discover\"}\n"
        "{\"id\":8,\"method\":\"tools/call\"}\n"
        "{\"id\":{\"b\":1,\"a\":[true,null]},\"method\":\"ping\"}";  // the last line has no line feed
    ProcessResult r = run(input);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 10u) << r.out;
    EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(lines[1], R"({"id":"s","jsonrpc":"2.0","result":{}})");
    // The size of the list tells the write state from outside: 8 read tools with writes off, 14
    // when the 6 write tools join them.
    auto tool_count = [](const std::string& line) { return json::parse(line)["result"]["tools"].size(); };
    EXPECT_EQ(tool_count(lines[2]), 8u);  // the notification did not switch writes on
    // The protocol version the client asked for is sent back. The comparison is on raw text, which
    // works because nlohmann's default json object keeps its keys sorted, so the bytes do not
    // depend on insertion order.
    EXPECT_EQ(lines[3],
              R"({"id":3,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-11-25",)"
              R"("serverInfo":{"name":"vorda-mcp","title":"VORDA — Lethal Company modpack diagnostics",)"
              R"("version":"1.2.0","writes":true}}})");
    EXPECT_EQ(tool_count(lines[4]), 14u);
    // A second initialize, this time without params, decides anew. The version falls back to
    // 2024-11-05, and the writes granted by the previous handshake are gone, so the next list is
    // back to 8 tools.
    json reinit = json::parse(lines[5]);
    EXPECT_EQ(reinit["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(reinit["result"]["serverInfo"]["writes"], false);
    EXPECT_EQ(tool_count(lines[6]), 8u);
    // A cursor in the request changes nothing: the list comes whole and offers no further page.
    EXPECT_FALSE(json::parse(lines[6])["result"].contains("nextCursor"));
    // An unknown method is a JSON-RPC error with the standard code -32601. An unknown tool, on the
    // next line, is an ordinary result whose text says so.
    EXPECT_EQ(lines[7], R"({"error":{"code":-32601,"message":"Method not found: server/discover"},"id":7,"jsonrpc":"2.0"})");
    EXPECT_EQ(lines[8],
              R"({"id":8,"jsonrpc":"2.0","result":{"content":[{"text":"Unknown tool: ","type":"text"}],"isError":false}})");
    // An id may be any JSON value and is returned with the same content; just the key order
    // changes, because "a" sorts before "b".
    EXPECT_EQ(lines[9], R"({"id":{"a":[true,null],"b":1},"jsonrpc":"2.0","result":{}})");
}

TEST_F(McpE2E, EnvironmentSwitchWinsOverTheClient) {
    // The client declares no write capability here, so a true in the result can only come from the
    // environment.
    const std::string input = initialize_line(1, false) + "\n" + R"({"id":2,"method":"tools/list"})" + "\n";
    // Runs a whole session and returns both signs of the write state, the flag in serverInfo and
    // the number of tools, so that the two cannot drift apart unnoticed.
    auto writes = [&](EnvChanges env) {
        std::vector<std::string> lines = split_lines(run(input, std::move(env)).out);
        EXPECT_EQ(lines.size(), 2u);
        return std::make_pair(json::parse(lines[0])["result"]["serverInfo"]["writes"].get<bool>(),
                              json::parse(lines[1])["result"]["tools"].size());
    };
    // The value "1" switches writes on; "true" does not. size_t{14} gives the expected pair the
    // same type as the lambda's result.
    EXPECT_EQ(writes({{"VORDA_MCP_WRITES", "1"}}), std::make_pair(true, size_t{14}));
    EXPECT_EQ(writes({{"VORDA_MCP_WRITES", "true"}}), std::make_pair(false, size_t{8}));
    EXPECT_EQ(writes({}), std::make_pair(false, size_t{8}));
}

TEST_F(McpE2E, StartsTheLogAndExitsAtOnceOnEmptyInput) {
    // End of input before the first request is a normal end: run() checks status 0 and a silent
    // standard error. The start line is in the log all the same, so it does not wait for a
    // request.
    ProcessResult r = run("");
    EXPECT_EQ(r.out, "");
    EXPECT_NE(read_text(home.cache() / "vorda.log").find("==== vorda 1.2.0 starting (linux x86_64)"), std::string::npos);
}

TEST_F(McpE2E, BadLinesAreSkippedAndInvalidUtf8EndsTheServer) {
    // The installed mod is bait: the request without an id further down names it, and the test
    // then looks whether its manifest still has its name.
    Profile& p = add_profile("0000000a", "Main");
    install_mod(p.path, "Ns", "Alpha", "1.0.0");
    save();
    const fs::path manifest = p.path / "BepInEx/plugins/Ns-Alpha/manifest.json";

    // 127 levels: the request object and 126 arrays.
    std::string deep = "{\"id\":" + std::string(126, '[') + std::string(126, ']') + ",\"method\":\"ping\"}";
    // A well-formed ping padded to more than 3 MiB. No answer with id 90 is expected, so the line
    // is dropped for its length, and the session goes on with the next one.
    std::string huge = "{\"id\":90,\"method\":\"ping\",\"pad\":\"" + std::string(3 * 1024 * 1024, 'x') + "\"}";
    // Of these lines three get an answer: the deep ping, the initialize and the ping with id 2.
    // Two values on one line, a batch array, a bare string, an empty object and blank lines are
    // passed over. The line with the bytes FF FE is not valid UTF-8 and ends the session, so id 4
    // stays unanswered, yet the exit status is still 0.
    std::string input = std::string("not json\n") +
                        "{\"id\":91,\"method\":\"ping\"} {\"id\":92,\"method\":\"ping\"}\n"
                        "[{\"id\":93,\"method\":\"ping\"}]\n"
                        "\"ping\"\n"
                        "{}\n"
                        "\n"
                        "   \t\n" +
                        huge + "\n" + deep + "\n" +
                        // writes on, then a tool call without an id: nothing is carried out
                        initialize_line(1, true) + "\n" +
                        "{\"method\":\"tools/call\",\"params\":{\"name\":\"toggle_mod\",\"arguments\":{\"mod\":\"Ns-Alpha\"}}}\n" +
                        "{\"id\":2,\"method\":\"ping\"}\n"
                        "{\"id\":3,\"method\":\"ping\",\"bad\":\"\xff\xfe\"}\n"
                        "{\"id\":4,\"method\":\"ping\"}\n";
    ProcessResult r = run(input);
    std::vector<std::string> lines = split_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out.substr(0, 2000);
    // The id is 126 arrays inside one another, and the outermost holds one element, the next
    // array. The size 1 thus shows that the nested id came back and not some replacement such as
    // null.
    EXPECT_EQ(json::parse(lines[0])["id"].size(), 1u);  // the 127-deep array
    EXPECT_EQ(json::parse(lines[1])["id"], 1);
    EXPECT_EQ(lines[2], R"({"id":2,"jsonrpc":"2.0","result":{}})");
    // The call carried no "on", which means flip. Had it run, the file would now be called
    // manifest.json.old.
    EXPECT_TRUE(fs::exists(manifest)) << "a notification toggled the mod";

    // 128 levels are refused.
    std::string too_deep = "{\"id\":" + std::string(127, '[') + std::string(127, ']') + ",\"method\":\"ping\"}\n";
    // The object plus 127 arrays makes 128 levels, one more than the line accepted above. It is
    // skipped like other bad lines, and the ping after it is answered, so excess depth does not
    // end the server.
    EXPECT_EQ(run(too_deep + "{\"id\":5,\"method\":\"ping\"}\n").out, "{\"id\":5,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
}

// ---- Catalogue -------------------------------------------------------------------

TEST_F(McpE2E, CatalogueWithWritesOffAndOn) {
    const std::string input = std::string(R"J({"id":1,"method":"tools/list"})J") + "\n" + initialize_line(2, true) +
                              "\n" + R"J({"id":3,"method":"tools/list"})J" + "\n";
    std::vector<std::string> lines = split_lines(run(input).out);
    ASSERT_EQ(lines.size(), 3u);
    json off = json::parse(lines[0])["result"]["tools"];
    json on = json::parse(lines[2])["result"]["tools"];
    // Returns the names in catalogue order, so the comparisons below fix the order as well as the
    // content.
    auto names = [](const json& tools) {
        std::vector<std::string> out;
        for (const auto& t : tools) out.push_back(t["name"]);
        return out;
    };
    const std::vector<std::string> read = {"list_profiles", "list_mods", "tail_logs",  "recent_errors",
                                           "pack_info",     "mod_versions", "mod_issues", "verify"};
    // With writes on, the write tools follow the read tools, which keep their places. The next
    // check relies on this when it takes the first eight entries as the read tools.
    std::vector<std::string> all = read;
    for (const char* w : {"update_mod", "hold_mod", "remove_mod", "toggle_mod", "pull", "verify_and_repair"})
        all.push_back(w);
    EXPECT_EQ(names(off), read);
    EXPECT_EQ(names(on), all);
    // The read descriptors are the same in both lists, and written byte for byte.
    EXPECT_EQ(json(std::vector<json>(on.begin(), on.begin() + 8)), off);
    // Searched in the raw line, not in parsed JSON, so wording, key order and spacing are all
    // fixed. The J in the raw string delimiter is needed: the text contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    EXPECT_NE(lines[0].find(
                  R"J({"description":"Return the last lines of a log file. Sources: 'vorda' (the VORDA log), 'bepinex' (the game's BepInEx LogOutput.log in the profile) and 'player' (the game's Player.log).",)J"
                  R"J("inputSchema":{"additionalProperties":false,"properties":{"lines":{"description":"How many lines (default 100, max 2000)","type":"integer"},)J"
                  R"J("source":{"description":"Which log (default: bepinex)","enum":["vorda","bepinex","player"],"type":"string"}},"type":"object"},"name":"tail_logs"})J"),
              std::string::npos);
    EXPECT_NE(lines[2].find(
                  R"J({"description":"Hold an installed mod at its current version (updates and 'Update all' skip it) or release the hold.",)J"
                  R"J("inputSchema":{"additionalProperties":false,"properties":{"held":{"type":"boolean"},"mod":{"description":"Ns-Name of the installed mod","type":"string"},)J"
                  R"J("profile":{"description":"Profile name or id (default: the active profile)","type":"string"}},"required":["mod","held"],"type":"object"},"name":"hold_mod"})J"),
              std::string::npos);
    EXPECT_NE(lines[0].find(R"J("inputSchema":{"additionalProperties":false,"properties":{},"type":"object"},"name":"list_profiles")J"),
              std::string::npos);

    // The arguments each tool insists on, in the order the schema lists them. A tool that is not
    // in this table must have no "required" key at all, not an empty list. A new tool with a
    // required argument needs an entry here.
    const std::map<std::string, json> required = {
        {"mod_versions", {"mod"}}, {"mod_issues", {"mod"}}, {"update_mod", {"mod"}},
        {"remove_mod", {"mod"}},   {"hold_mod", {"mod", "held"}}, {"toggle_mod", {"mod", "on"}}};
    for (const auto& t : on) {
        SCOPED_TRACE(t["name"].get<std::string>());
        const json& schema = t["inputSchema"];
        EXPECT_EQ(schema["type"], "object");
        EXPECT_EQ(schema["additionalProperties"], false);
        auto it = required.find(t["name"]);
        if (it == required.end()) EXPECT_FALSE(schema.contains("required"));
        else EXPECT_EQ(schema["required"], it->second);
        // list_profiles covers the profiles as a whole and tail_logs has no profile argument in
        // its schema; the other tools must offer one.
        bool has_profile = t["name"] != "list_profiles" && t["name"] != "tail_logs";
        EXPECT_EQ(schema["properties"].contains("profile"), has_profile);
    }
    EXPECT_NE(json::parse(lines[0]).dump().find("update_mod"), std::string::npos);  // named in mod_versions' text
}

// ---- Dispatcher --------------------------------------------------------------------

TEST_F(McpE2E, DispatcherNamesArgumentsAndProfiles) {
    // The first log has exactly three lines, so that asking for two can be told apart from getting
    // the whole file.
    Profile& main = add_profile("0000000a", "Main");
    write_text(main.path / "BepInEx/LogOutput.log", "l1\nl2\nl3\n");
    add_profile("0000000b", "0000000a");  // its name is the first profile's id
    save();
    // Values for "lines" and what they become, in step with expected_counts below. 0 is raised to
    // 1 and 25000 is cut to 20000. A string, a negative number and a fraction are not taken as
    // counts and give the default 100. 1e2 is a floating-point value, and its result is 100 as
    // well. 2 is used as it is.
    const json lines_cases = json::array({"5", 0, 25000, -3, 50.5, 1e2, 2});
    // These five calls take indexes 0 to 4, so the answer for line case i is out[5 + i]. Adding a
    // call here means moving that offset.
    std::vector<ToolCall> list = {
        {"List_profiles"},
        {"list_profiles "},
        {"mod_versions", json::array({"Ns-Alpha"})},
        {"list_mods", {{"profile", "nope"}}},
        {"list_mods", {{"profile", "0000000a"}}},
    };
    for (const auto& v : lines_cases) list.push_back({"tail_logs", {{"lines", v}}});
    std::vector<std::string> out = calls(list);
    EXPECT_EQ(out[0], "Unknown tool: List_profiles");
    EXPECT_EQ(out[1], "Unknown tool: list_profiles ");
    // The arguments were an array, so no "mod" could be read from them, and the tool complains
    // about an empty id instead of failing on the type.
    EXPECT_EQ(out[2], "Error: Invalid mod id: \"\" (expected: Ns-Name or Ns-Name-version)");
    EXPECT_EQ(out[3], "Error: No such profile (and no active profile set). The agent can call list_profiles.");
    // "0000000a" is the id of one profile and the name of the other. The answer names "Main", so a
    // match by id goes before a match by name.
    EXPECT_EQ(out[4], "0 mod(s) in \"Main\":\n");
    const std::vector<int> expected_counts = {100, 1, 20000, 100, 100, 100, 2};
    for (size_t i = 0; i < expected_counts.size(); ++i) {
        SCOPED_TRACE(lines_cases[i].dump());
        EXPECT_NE(out[5 + i].find(fmt::format("): last {} lines ===\n", expected_counts[i])), std::string::npos)
            << out[5 + i];
    }
    // The last case asked for two lines, and the answer ends with the second and third of the log.
    EXPECT_TRUE(out.back().ends_with("===\nl2\nl3\n"));

    // An unusable config.json fails every tool.
    write_text(config_file_path(), "{ not json");
    EXPECT_TRUE(call("list_profiles").starts_with("Error: config.json is corrupt")) << call("list_profiles");
}

// ---- Read tools -------------------------------------------------------------------

TEST_F(McpE2E, ListProfiles) {
    // Nothing has been saved yet, so there is no configuration from this test on disk. That counts
    // as having no profiles, not as an error.
    EXPECT_EQ(call("list_profiles"), "0 profile(s):\n");

    Profile& a = add_profile("0000000a", "Main");
    Link link;
    link.remote = new_remote_config("http://forge.example", "crew", "pack");
    link.remote.server = "http://forge.example/";
    link.installed_version = "2024.05.01-120000";
    a.link = link;
    Profile& g = add_profile("0000000b", "From Gale", ProfileKind::gale(3, "Gale Name"));
    // Replaces the path that add_profile chose. The test does not create this folder, and the
    // listing still prints it.
    g.path = home.gale() / "lethal-company/profiles/Gale Name";
    Profile& f = add_profile("0000000c", "Folder");
    f.kind = ProfileKind::folder();
    Link owner;
    owner.remote = new_remote_config("https://git.example", "me", "mine");
    owner.role = Role::Owner;
    f.link = owner;
    // The second profile is made active, so the test can tell the [active] mark from mere first
    // place in the list.
    config.active_profile = "0000000b";
    save();
    EXPECT_EQ(call("list_profiles"),
              "3 profile(s):\n"
              "\nMain — VORDA profile\n  path: " + a.path.string() + "\n"
              "  modpack: http://forge.example/crew/pack on http://forge.example/ (role: subscriber, installed version: 2024.05.01-120000)\n"
              "\n[active] From Gale — Gale profile (Gale Name)\n  path: " + g.path.string() + "\n"
              "  not linked to a modpack\n"
              "\nFolder — folder profile\n  path: " + f.path.string() + "\n"
              "  modpack: https://git.example/me/mine on https://git.example (role: owner, installed version: none)\n");
}

TEST_F(McpE2E, ListModsWithMarkersAndGaleFallback) {
    Profile& p = add_profile("0000000a", "Main");
    // The loader has a dll but no manifest. Its version in the listing comes from this field of
    // the profile.
    p.bepinex_pack = "5.4.2100";
    write_text(p.path / "BepInEx/core/BepInEx.dll", "core");
    install_mod(p.path, "Ns", "Alpha", "1.0.0");
    install_mod(p.path, "Ns", "Beta", "2.0.0", false);
    // A Gale profile whose Gale data cannot be found is listed from its folder.
    Profile& g = add_profile("0000000b", "Gale", ProfileKind::gale(9, "Gone"));
    install_mod(g.path, "Ns", "Gamma", "3.0.0");
    save();
    // The hold is set from the test process through the library, and the server, a separate
    // process, must find it on disk. The listing then shows the disabled and the held mark side by
    // side on one mod.
    ASSERT_TRUE(set_mod_hold("0000000a", "Main", "Ns-Beta", true, "test").ok());
    EXPECT_EQ(call("list_mods"),
              "3 mod(s) in \"Main\":\n"
              "  BepInEx-BepInExPack-5.4.2100 v5.4.2100\n"
              "  Ns-Alpha-1.0.0 v1.0.0\n"
              "  Ns-Beta-2.0.0 v2.0.0 [disabled] [held]\n");
    EXPECT_EQ(call("list_mods", {{"profile", "Gale"}}), "1 mod(s) in \"Gale\":\n  Ns-Gamma-3.0.0 v3.0.0\n");
}

// A profile folder that cannot be read is an error in vorda-cli and in the
// MCP server alike, never an empty mod list.
TEST_F(McpE2E, UnreadableProfileFolderIsAnErrorInCliAndMcp) {
    Profile& p = add_profile("0000000a", "Main");
    // A copy of the path, used by the lambdas below to put different things in the folder's place.
    const fs::path folder = p.path;
    save();
    // Each case puts the folder into a state that fails in its own way; "cause" is the system's
    // text for that error. The first case does nothing, since the loop has already removed the
    // folder.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string cause;
    } cases[] = {
        {"missing", [&] {}, "No such file or directory"},
        {"unreadable (a link to itself)", [&] { fs::create_symlink(folder, folder); }, "Too many levels of symbolic links"},
        {"a file in its place", [&] { write_text(folder, "not a folder"); }, "Not a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the previous case left. For a symbolic link remove_all deletes the link
        // itself and does not follow it, which matters for the link that points to itself.
        fs::remove_all(folder);
        c.make();
        const std::string error = "Cannot read: " + folder.string() + ": " + c.cause;

        // Not started through run(), which demands status 0 and an empty standard error. The
        // command line program must do the opposite here: status 1, nothing on standard output and
        // the message on standard error.
        ProcessOptions o;
        o.argv = {(mcp_binary().parent_path() / "vorda-cli").string(), "mods"};
        // The message is compared word for word, so a language chosen in the developer's shell
        // must not reach the child.
        o.env = {{"VORDA_LANG", std::nullopt}};
        o.timeout = std::chrono::seconds(60);
        ProcessResult cli = run_process(o);
        EXPECT_EQ(cli.exit_code, 1);
        EXPECT_EQ(cli.out, "");
        EXPECT_EQ(cli.err, "Error: " + error + "\n");

        // recent_errors is asked as well, because an answer of "0 errors" for a folder that could
        // not be read would send the reader the wrong way.
        std::vector<std::string> texts = calls({{"list_mods", json::object()}, {"recent_errors", json::object()}});
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], "Error: " + error);
        EXPECT_EQ(texts[1], "Error: " + error);
    }
}

TEST_F(McpE2E, TailLogsSourcesAndLimits) {
    Profile& p = add_profile("0000000a", "Main");
    const fs::path log = p.path / "BepInEx/LogOutput.log";
    write_text(log, "one\ntwo\nthree\nfour\n");
    // Placed as in a real Steam library. The Proton prefix used further down is in compatdata
    // beside "common", under the same steamapps folder.
    fs::path game = home.root() / "steam/steamapps/common/Lethal Company";
    write_text(game / "Player.log", "player a\nplayer b\n");
    config.settings.game_dir_override = game;
    save();

    // One session for four sources. "profile" is not an argument of this tool, and a name that
    // matches no profile does no harm. "BepInEx" shows that the source is matched without regard
    // to case, and leaving it out means the BepInEx log.
    std::vector<std::string> out = calls({
        {"tail_logs", {{"lines", 3}, {"profile", "ignored"}}},
        {"tail_logs", {{"source", "BepInEx"}, {"lines", 1}}},
        {"tail_logs", {{"source", "vorda"}, {"lines", 1}}},
        {"tail_logs", {{"source", "player"}}},
    });
    EXPECT_EQ(out[0], "=== BepInEx LogOutput.log (" + log.string() + "): last 3 lines ===\ntwo\nthree\nfour\n");
    EXPECT_EQ(out[1], "=== BepInEx LogOutput.log (" + log.string() + "): last 1 lines ===\nfour\n");
    // The server's own start line is the newest line of its log.
    EXPECT_TRUE(out[2].ends_with(" ==== vorda 1.2.0 starting (linux x86_64)\n")) << out[2];
    EXPECT_TRUE(out[2].starts_with("=== VORDA log (" + (home.cache() / "vorda.log").string() + "): last 1 lines ===\n"));
    const std::string prev = (game / "Player-prev.log").string();
    // The player source answers with two blocks, the current log and the one of the previous run.
    // A file that cannot be read is reported inside its own block, so the other block is not lost.
    EXPECT_TRUE(out[3].starts_with("=== Player.log (" + (game / "Player.log").string() +
                                   "): last 100 lines ===\nplayer a\nplayer b\n=== Player.log (" + prev +
                                   "): last 100 lines ===\nCannot read " + prev + ": "))
        << out[3];

    // Under Proton the player log lives in the prefix, and that one is read.
    fs::path prefix_logs = home.root() /
                           "steam/steamapps/compatdata/1966720/pfx/drive_c/users/steamuser/AppData/LocalLow/"
                           "ZeekerssRBLX/Lethal Company";
    write_text(prefix_logs / "Player.log", "proton run\n");
    write_text(prefix_logs / "Player-prev.log", "older run\n");
    // The Player.log in the game folder still exists at this point. That its text is missing from
    // the answer shows that the prefix took its place and was not added to it.
    std::string proton = call("tail_logs", {{"source", "player"}, {"lines", 5}});
    EXPECT_EQ(proton, "=== Player.log (" + (prefix_logs / "Player.log").string() + "): last 5 lines ===\nproton run\n"
                      "=== Player.log (" + (prefix_logs / "Player-prev.log").string() + "): last 5 lines ===\nolder run\n");

    // Missing, empty, not UTF-8, huge.
    fs::remove(log);
    // A missing log gives the usual heading with the reason below it, not an "Error: " answer, so
    // the reader learns which path was tried.
    EXPECT_TRUE(call("tail_logs").starts_with("=== BepInEx LogOutput.log (" + log.string() +
                                              "): last 100 lines ===\nCannot read " + log.string() + ": "));
    write_text(log, "");
    // An empty log leaves one empty line under the heading, which sets it apart from the "Cannot
    // read" text of a missing one.
    EXPECT_EQ(call("tail_logs"), "=== BepInEx LogOutput.log (" + log.string() + "): last 100 lines ===\n\n");
    // A line that is not UTF-8 reads as Windows-1252, as by every log reader.
    write_text(log, "ok\nRen\xe9\xff\n");
    EXPECT_EQ(call("tail_logs"), "=== BepInEx LogOutput.log (" + log.string() + "): last 100 lines ===\nok\nRen\u00e9\u00ff\n");
    {
        // Writes a log of just over 40 MiB, about 100 bytes a line and so some 400,000 lines, with
        // two short lines at the end. The loop stops once the size is reached, and asking for 2
        // lines must give exactly those last two.
        std::string big;
        big.reserve(40u << 20);
        for (int i = 0; big.size() < (40u << 20); ++i) big += fmt::format("line {} {}\n", i, std::string(90, 'x'));
        big += "last but one\nlast\n";
        write_text(log, big);
    }
    EXPECT_EQ(call("tail_logs", {{"lines", 2}}),
              "=== BepInEx LogOutput.log (" + log.string() + "): last 2 lines ===\nlast but one\nlast\n");

    // No game folder: no player log at all.
    config.settings.game_dir_override = home.root() / "nowhere";
    save();
    // With the override pointing to a folder that does not exist there is not even a path to name,
    // so the answer is this sentence and not a heading with a reason.
    EXPECT_EQ(call("tail_logs", {{"source", "player"}}), "No log found for this source.");

    // Without an active profile (the loader makes the first one active, so:
    // without profiles) even the program's own log is refused.
    config.profiles.clear();
    config.active_profile.reset();
    save();
    EXPECT_EQ(call("tail_logs", {{"source", "vorda"}}),
              "Error: No such profile (and no active profile set). The agent can call list_profiles.");
}

TEST_F(McpE2E, RecentErrorsCountsBlamesAndSamples) {
    Profile& p = add_profile("0000000a", "Main");
    // Alpha and Gamma are enabled, Beta is not. Below, Beta's warning counts as a problem line and
    // appears as a sample, but Beta is not among the blamed mods.
    install_mod(p.path, "Ns", "Alpha", "1.0.0");
    install_mod(p.path, "Ns", "Gamma", "1.0.0");
    install_mod(p.path, "Ns", "Beta", "1.0.0", false);
    save();
    // Only the log header: no problem lines anywhere.
    EXPECT_EQ(call("recent_errors"),
              "0 error/warning line(s) in the recent logs.\n"
              "No errors mention an installed mod by name.\n"
              "\nSample lines (newest first):\n  (none)\n");

    // One info line and four problem lines. Alpha is written once as "Ns-Alpha" and once as
    // "Ns.Alpha", Gamma as "Gamma.dll", so the test covers several ways in which a log refers to a
    // mod.
    write_text(p.path / "BepInEx/LogOutput.log",
               "[Info   : BepInEx] Loading [Alpha 1.0.0]\n"
               "[Error  : Alpha] NullReferenceException in Ns-Alpha\n"
               "[Warning: Beta] Beta.dll is slow\n"
               "[Error  : Unity] Gamma.dll broke\n"
               "[Error  : Alpha] again Ns.Alpha\n");
    {
        // Appends to the program's own log, which already holds the start line of the run above.
        // This fifth problem line shows that both logs are read.
        std::string vorda = read_text(home.cache() / "vorda.log");
        write_text(home.cache() / "vorda.log", vorda + "[Warning: vorda] Ns-Gamma-1.0.0 looked odd\n");
    }
    std::string text = call("recent_errors");
    // 4 lines from BepInEx and 1 from the program's log make 5. Alpha has 2: its first line names
    // it twice, as source and in the text, yet counts once. Gamma has 2, one from each log. The
    // samples run backwards through the BepInEx log and then the other, with the padding after the
    // level evened out to one blank.
    EXPECT_EQ(text,
              "5 error/warning line(s) in the recent logs.\n"
              "\nMost blamed mods (error lines mentioning the mod):\n"
              "  Ns-Alpha-1.0.0: 2\n"
              "  Ns-Gamma-1.0.0: 2\n"
              "\nSample lines (newest first):\n"
              "  [Error : Alpha] again Ns.Alpha\n"
              "  [Error : Unity] Gamma.dll broke\n"
              "  [Warning : Beta] Beta.dll is slow\n"
              "  [Error : Alpha] NullReferenceException in Ns-Alpha\n"
              "  [Warning : vorda] Ns-Gamma-1.0.0 looked odd\n"
              "\nNext: mod_issues <Ns-Name> with a distinctive part of the error as 'query' shows whether the bug is "
              "reported on GitHub (and any fix or workaround); mod_versions lists older versions to roll back to.\n");
    // Only the last lines are scanned.
    // Only the last lines are scanned: the BepInEx log's last line, and the
    // server's own start line in its log.
    EXPECT_TRUE(call("recent_errors", {{"lines", 1}}).starts_with("1 error/warning line(s)"));

    // Lines as BepInEx writes them, in a log with a byte of a Windows code
    // page: the mods are named by display name and source, and the missing
    // dependency is listed.
    install_mod(p.path, "IAmBatby", "LethalLevelLoader", "1.3.10");
    // The two mods are recognized in different ways: the first by the "[name version]" in
    // BepInEx's message, the second because it is the source of its line.
    install_mod(p.path, "TRizzle", "LethalBots", "1.0.0");
    write_text(p.path / "BepInEx/LogOutput.log",
               "[Info   :   BepInEx] Loading C:\\Users\\Ren\xe9\\BepInEx\r\n"
               "[Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has missing dependencies: "
               "MaxWasUnavailable.LethalModDataLib\r\n"
               "[Error  :LethalBots] Bot slop failed for Ren\xe9\r\n");
    // Empties the program's log so that the counts below come from the BepInEx log alone. The
    // server's own start line is not a problem line.
    write_text(home.cache() / "vorda.log", "");
    std::string real = call("recent_errors", {{"lines", 10}});
    // Compares the answer up to and including "\nNext: ", which is 7 characters; the advice after
    // it is not part of this check. If that marker were missing, npos + 7 would wrap to 6 and the
    // short remainder would fail the comparison.
    EXPECT_EQ(real.substr(0, real.find("\nNext: ") + 7),
              "2 error/warning line(s) in the recent logs.\n"
              "\nMost blamed mods (error lines mentioning the mod):\n"
              "  IAmBatby-LethalLevelLoader-1.3.10: 1\n"
              "  TRizzle-LethalBots-1.0.0: 1\n"
              "\nMissing dependencies (BepInEx did not load a plugin without them; installing them may fix it):\n"
              "  MaxWasUnavailable.LethalModDataLib (needed by LethalLevelLoader 1.3.10)\n"
              "\nSample lines (newest first):\n"
              "  [Error : LethalBots] Bot slop failed for Ren\u00e9\n"
              "  [Error : BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has missing dependencies: "
              "MaxWasUnavailable.LethalModDataLib\n"
              "\nNext: ");
    // The same log with the time a logging mod writes before each line:
    // the same counts, mods and dependencies, and the lines show their time.
    write_text(p.path / "BepInEx/LogOutput.log",
               "[02:06:10.1817735] [Info   :   BepInEx] Loading C:\\Users\\Ren\xe9\\BepInEx\r\n"
               "[02:06:10.1820000] [Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has "
               "missing dependencies: MaxWasUnavailable.LethalModDataLib\r\n"
               "[02:06:11.0000001] [Error  :LethalBots] Bot slop failed for Ren\xe9\r\n");
    // The time must not hide the level, the source or the missing dependency behind it. The
    // samples keep it in front, with just the padding after the level tidied.
    std::string timed = call("recent_errors", {{"lines", 10}});
    EXPECT_EQ(timed.substr(0, timed.find("\nNext: ") + 7),
              "2 error/warning line(s) in the recent logs.\n"
              "\nMost blamed mods (error lines mentioning the mod):\n"
              "  IAmBatby-LethalLevelLoader-1.3.10: 1\n"
              "  TRizzle-LethalBots-1.0.0: 1\n"
              "\nMissing dependencies (BepInEx did not load a plugin without them; installing them may fix it):\n"
              "  MaxWasUnavailable.LethalModDataLib (needed by LethalLevelLoader 1.3.10)\n"
              "\nSample lines (newest first):\n"
              "  [02:06:11.0000001] [Error : LethalBots] Bot slop failed for Ren\u00e9\n"
              "  [02:06:10.1820000] [Error : BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has "
              "missing dependencies: MaxWasUnavailable.LethalModDataLib\n"
              "\nNext: ");
    // The package that provides it, from the manifest of the mod that needs it.
    write_text(p.path / "BepInEx/plugins/IAmBatby-LethalLevelLoader/manifest.json",
               json({{"name", "LethalLevelLoader"},
                     {"version_number", "1.3.10"},
                     {"dependencies", {"BepInEx-BepInExPack-5.4.2100", "MaxWasUnavailable-LethalModDataLib-1.2.0"}}})
                   .dump());
    // The missing GUID and the dependency in the manifest differ in a dot and a hyphen, and that
    // match yields the package. The name in the explanation keeps its version, while the install
    // command leaves it out.
    EXPECT_NE(call("recent_errors", {{"lines", 10}})
                  .find("  MaxWasUnavailable.LethalModDataLib (needed by LethalLevelLoader 1.3.10): probably provided "
                        "by the Thunderstore package MaxWasUnavailable-LethalModDataLib-1.2.0 (its name matches and a "
                        "mod of the profile depends on it), which is not installed; the user installs it with "
                        "'vorda-cli ts install MaxWasUnavailable-LethalModDataLib' or from the desktop's Mod browser\n"),
              std::string::npos);
    // A GUID no manifest of the profile names a package for: Thunderstore is
    // searched for its name, and only a package of that very name is taken.
    ts.add_simple("Lega", "AddonFusion", "1.0.1");
    // Two decoys for the name search. "AddonFusionExtras" merely begins with the wanted name, and
    // "Fusion" is shorter than the wanted "Fusion2". Neither may be offered.
    ts.add_simple("Other", "AddonFusionExtras", "2.0.0");
    ts.add_simple("Other", "Fusion", "1.0.0");
    // One message lists two missing dependencies separated by a comma, and each must come out as
    // an entry of its own.
    write_text(p.path / "BepInEx/LogOutput.log",
               "[Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has missing dependencies: "
               "Lega.AddonFusion, nobody.Fusion2\r\n");
    const std::string searched = call("recent_errors", {{"lines", 10}});
    EXPECT_NE(searched.find("  Lega.AddonFusion (needed by LethalLevelLoader 1.3.10): probably provided by the "
                            "Thunderstore package Lega-AddonFusion-1.0.1 (a Thunderstore search finds it by that name), "
                            "which is not installed; the user installs it with 'vorda-cli ts install Lega-AddonFusion' "
                            "or from the desktop's Mod browser\n"),
              std::string::npos)
        << searched;
    // The line break right after the bracket is the point of this check: no package was guessed,
    // so nothing follows the name of the mod that needs it.
    EXPECT_NE(searched.find("  nobody.Fusion2 (needed by LethalLevelLoader 1.3.10)\n"), std::string::npos) << searched;
}

// Log lines leave the machine in these answers as they do in a diagnostics
// archive: the same table of secrets comes back redacted the same way.
TEST_F(McpE2E, LogAnswersLoseTheSecretsTheArchiveLoses) {
    Profile& p = add_profile("0000000a", "Main");
    Link link;
    link.remote = new_remote_config("https://git.example.org", "o", "pack");
    // A token of the test's own, stored in the profile's link. It is added to the shared table
    // because it is a secret of this configuration and not of the table.
    link.remote.read_token = "stored-read-token-1";
    p.link = link;
    save();
    const fs::path log = p.path / "BepInEx/LogOutput.log";
    const std::vector<testing::RedactionCase> cases = testing::redaction_cases();
    const testing::RedactionCase stored{"fetch failed for https://x/?k=stored-read-token-1 now",
                                        "fetch failed for https://x/?k=*** now"};

    // Builds the log and the expected answer in step, one case after the other, so a mismatch in
    // one case does not shift the rest.
    std::string text, want;
    for (const auto& c : cases) {
        text += c.in + "\n";
        want += c.out + "\n";
    }
    text += stored.in + "\n";
    want += stored.out + "\n";
    write_text(log, text);
    // Asks for 1000 lines so that the limit does not cut off the table's first cases.
    EXPECT_EQ(call("tail_logs", {{"lines", 1000}}),
              "=== BepInEx LogOutput.log (" + log.string() + "): last 1000 lines ===\n" + want);

    // Error lines one at a time, in batches the sample list shows whole.
    std::vector<testing::RedactionCase> single;
    // A case that spans lines cannot be one tagged error line, so it is left to the tail_logs
    // check above.
    for (const auto& c : cases)
        if (c.in.find('\n') == std::string::npos) single.push_back(c);
    single.push_back(stored);
    // Groups of 15 keep the sample list complete. With i < at + 15 the last group may be shorter
    // and ends with the vector.
    for (size_t at = 0; at < single.size(); at += 15) {
        std::string lines, samples;
        for (size_t i = at; i < single.size() && i < at + 15; ++i) {
            lines += "[Error  : Net] " + single[i].in + "\n";
            // Puts each expected line in front of the earlier ones, because the answer lists the
            // newest first.
            samples = "  [Error : Net] " + single[i].out + "\n" + samples;
        }
        write_text(log, lines);
        std::string answer = call("recent_errors", {{"lines", 1000}});
        size_t from = answer.find("\nSample lines (newest first):\n");
        ASSERT_NE(from, std::string::npos) << answer;
        // 30 is the length of the heading with its line feeds, "\nSample lines (newest first):\n".
        // The comparison covers the sample lines and stops before the text after them.
        EXPECT_EQ(answer.substr(from + 30, samples.size()), samples) << answer;
    }
}

TEST_F(McpE2E, ModVersionsFromThunderstore) {
    testing::FakePackage pkg;
    pkg.namespace_ = "Ns";
    pkg.name = "Alpha";
    // Makes 41 versions, 1.0.0 to 1.0.40. The day is 1 + i % 28, which stays a valid February
    // date: i = 40 gives 13, and the answer must show 2024-02-13, without the time.
    for (int i = 0; i <= 40; ++i) {
        testing::FakeVersion v;
        v.version_number = fmt::format("1.0.{}", i);
        v.datetime_created = fmt::format("2024-02-{:02}T10:00:00.123Z", 1 + i % 28);
        v.zip = testing::FakeThunderstore::make_package_zip("Alpha", v.version_number, {});
        pkg.versions.push_back(std::move(v));
    }
    ts.add_package(pkg);
    for (const char* v : {"5.4.2100", "5.4.2101"}) ts.add_simple("BepInEx", "BepInExPack", v);
    Profile& p = add_profile("0000000a", "Main");
    install_mod(p.path, "Ns", "Alpha", "1.0.40");
    // The loader's folder carries no version; the profile records it.
    write_text(p.path / "BepInEx/core/BepInEx.dll", "core");
    p.bepinex_pack = "5.4.2100";
    save();
    ASSERT_TRUE(set_mod_hold("0000000a", "Main", "Ns-Alpha", true, "test").ok());

    // The first two calls mean the same installed mod in different spellings, one with a version
    // that does not exist. The next two name a mod that is not installed, and the last names the
    // loader.
    std::vector<std::string> out = calls({{"mod_versions", {{"mod", "ns-alpha-9.9.9"}}},
                                          {"mod_versions", {{"mod", "Ns-Alpha"}, {"profile", "Main"}}},
                                          {"mod_versions", {{"mod", "Ns-Missing"}}},
                                          {"mod_versions", {{"mod", "ns-missing"}}},
                                          {"mod_versions", {{"mod", "bepinex-bepinexpack"}}}});
    // Thunderstore's names are case-sensitive: an installed mod is asked for
    // with its own spelling, whatever the agent wrote, and without the version.
    EXPECT_TRUE(out[0].starts_with("41 version(s) of ns-alpha on Thunderstore; installed in \"Main\": 1.0.40 [held]:\n"))
        << out[0];
    // The count for the lower-case path must be zero: the spelling was corrected before the first
    // request and not after a failed one.
    EXPECT_EQ(ts.count_requests("/api/cyberstorm/package/ns/alpha/versions/"), 0u);
    const std::string& text = out[1];
    std::vector<std::string> lines = split_lines(text);
    // A heading, 40 versions and one line for the rest: 41 - 40 leaves "1 older". The installed
    // 1.0.40 is also the newest, so it carries both marks.
    ASSERT_EQ(lines.size(), 42u) << text;
    EXPECT_EQ(lines[0], "41 version(s) of Ns-Alpha on Thunderstore; installed in \"Main\": 1.0.40 [held]:");
    EXPECT_EQ(lines[1], "  1.0.40 (2024-02-13) [latest, installed]");
    EXPECT_EQ(lines[2], "  1.0.39 (2024-02-12)");
    EXPECT_EQ(lines[40], "  1.0.1 (2024-02-02)");
    EXPECT_EQ(lines[41], "  … 1 older");
    // Apart from the heading, which repeats the agent's own spelling, both answers must be the
    // same text.
    EXPECT_EQ(out[0].substr(out[0].find('\n')), text.substr(text.find('\n')));
    // Two calls and two requests, both with the installed spelling. The remaining checks show the
    // other side: for a mod that is not installed, each spelling is sent as written, once.
    EXPECT_EQ(ts.count_requests("/api/cyberstorm/package/Ns/Alpha/versions/"), 2u);
    // A mod that is not installed is asked for as the agent spells it.
    EXPECT_TRUE(out[2].starts_with("Error: ")) << out[2];
    EXPECT_TRUE(out[3].starts_with("Error: ")) << out[3];
    EXPECT_EQ(ts.count_requests("/api/cyberstorm/package/Ns/Missing/versions/"), 1u);
    EXPECT_EQ(ts.count_requests("/api/cyberstorm/package/ns/missing/versions/"), 1u);
    lines = split_lines(out[4]);
    ASSERT_EQ(lines.size(), 3u) << out[4];
    EXPECT_EQ(lines[0], "2 version(s) of bepinex-bepinexpack on Thunderstore; installed in \"Main\": 5.4.2100:");
    EXPECT_TRUE(lines[2].starts_with("  5.4.2100 (")) << lines[2];
    EXPECT_TRUE(lines[2].ends_with(") [installed]")) << lines[2];
}

// ---- GitHub issues -------------------------------------------------------------------

class McpIssues : public McpE2E {
protected:
    // Adds to the base setup one mod for each kind of website: a GitHub repository, another site,
    // blanks, and a GitHub address whose owner and name are dots. The base SetUp has to be called
    // by hand, because an override replaces it.
    void SetUp() override {
        McpE2E::SetUp();
        Profile& p = add_profile("0000000a", "Main");
        install_mod(p.path, "Ns", "Alpha", "1.0.0", true, "https://github.com/AlphaDev/alpha-mod");
        install_mod(p.path, "Ns", "Plain", "1.0.0", true, "https://example.org/plain");
        install_mod(p.path, "Ns", "Bare", "1.0.0", true, "  ");
        install_mod(p.path, "Ns", "Sneaky", "1.0.0", true, "https://github.com/../..");
        save();
        // The issues are picked so that each filter has something to drop: a closed one with a
        // similar title, a pull request that matches the same words, and an open one that does not
        // match them. What remains for the search is issue 1.
        fakes::FakeIssue crash{1, "Crash on load", "open", std::string("It crashes on load!\nStack:\n  at X"), 4,
                               "2024-03-01T08:00:00Z", {"bug"}, false};
        fakes::FakeIssue closed{3, "Crash on load (old)", "closed", std::nullopt, 0, "2023-01-01T00:00:00Z", {}, false};
        fakes::FakeIssue pr{5, "Fix crash on load", "open", std::string("fixes #1"), 0, "2024-04-01T00:00:00Z", {}, true};
        fakes::FakeIssue other{2, "Config ignored", "open", std::nullopt, 1, "2024-02-01T00:00:00Z", {}, false};
        for (auto* i : {&crash, &closed, &pr, &other}) github.add_issue("AlphaDev", "alpha-mod", *i);
    }
};

TEST_F(McpIssues, SearchWithQuery) {
    // The mod is given in lower case and with a version, the query with punctuation and the token
    // with blanks around it. Each is cleaned up on the way to GitHub, while the answer repeats the
    // query as it was typed.
    std::string text = call("mod_issues", {{"mod", "ns-alpha-1.0.0"}, {"query", "crash on load!"}}, false,
                            {{"GITHUB_TOKEN", "  tok-123\t"}});
    EXPECT_EQ(text,
              "1 issue(s) of github.com/AlphaDev/alpha-mod matching \"crash on load!\":\n"
              "\n#1 [open] Crash on load (bug)\n  updated 2024-03-01, 4 comment(s) · "
              "https://github.com/AlphaDev/alpha-mod/issues/1\n"
              "  It crashes on load! Stack: at X\n");
    std::vector<fakes::GithubRequest> reqs = github.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Decoded, the search reads "repo:AlphaDev/alpha-mod is:issue is:open crash on load". The
    // exclamation mark is gone, open issues are the default state, and 10 results is the default
    // limit.
    EXPECT_EQ(reqs[0].target,
              "/search/issues?q=repo%3AAlphaDev%2Falpha-mod+is%3Aissue+is%3Aopen+crash+on+load&sort=updated&per_page=10");
    EXPECT_EQ(reqs[0].header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(reqs[0].header("X-GitHub-Api-Version"), "2022-11-28");
    EXPECT_EQ(reqs[0].header("User-Agent"), "vorda/1.2.0");
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-123");
    // The log may say which repository was read and how many issues were found, but the token must
    // not be in it.
    std::string log = read_text(home.cache() / "vorda.log");
    EXPECT_NE(log.find("MCP: read GitHub issues of AlphaDev/alpha-mod (1 found)"), std::string::npos);
    EXPECT_EQ(log.find("tok-123"), std::string::npos);

    // state all, a limit, a blank token; more than 12 words are cut.
    github.clear_requests();
    // Fifteen words go in and twelve, a to l, are sent. A limit of 99 is cut to 30, and the state
    // "all" drops the is:open filter. A token of nothing but blanks counts as none, so no
    // Authorization header is sent.
    call("mod_issues",
         {{"mod", "Ns-Alpha"}, {"query", "a b c d e f g h i j k l m n o"}, {"state", "all"}, {"limit", 99}}, false,
         {{"GITHUB_TOKEN", "   "}});
    reqs = github.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].params["q"], "repo:AlphaDev/alpha-mod is:issue a b c d e f g h i j k l");
    EXPECT_EQ(reqs[0].params["per_page"], "30");
    EXPECT_FALSE(reqs[0].header("Authorization"));
}

TEST_F(McpIssues, ListWithoutQueryDropsPullRequests) {
    // A query of blanks is no query, so the repository's issue list is read instead of the search.
    // The limit 0 is raised to 1.
    std::string text = call("mod_issues", {{"mod", "Ns-Alpha"}, {"limit", 0}, {"query", " \t "}});
    EXPECT_EQ(text,
              "1 issue(s) of github.com/AlphaDev/alpha-mod (most recently updated first):\n"
              "\n#1 [open] Crash on load (bug)\n  updated 2024-03-01, 4 comment(s) · "
              "https://github.com/AlphaDev/alpha-mod/issues/1\n"
              "  It crashes on load! Stack: at X\n");
    std::vector<fakes::GithubRequest> reqs = github.requests();
    ASSERT_EQ(reqs.size(), 1u);
    // Twice the limit is requested, because GitHub's issue list contains pull requests too and
    // they are dropped afterwards. A limit of 1 asks for 2, so one pull request still leaves room
    // for one issue.
    EXPECT_EQ(reqs[0].target, "/repos/AlphaDev/alpha-mod/issues?state=open&sort=updated&per_page=2");

    github.clear_requests();
    // "Closed" with a capital is not taken as a state and falls back to open. The limit 31 becomes
    // 30, and doubled that makes per_page=60. Issues 1 and 2 remain once the pull request is
    // dropped.
    std::string closed = call("mod_issues", {{"mod", "Ns-Alpha"}, {"state", "Closed"}, {"limit", 31}});
    EXPECT_EQ(github.requests().at(0).target, "/repos/AlphaDev/alpha-mod/issues?state=open&sort=updated&per_page=60");
    EXPECT_TRUE(closed.starts_with("2 issue(s) of github.com/AlphaDev/alpha-mod (most recently updated first):\n"));
    EXPECT_NE(closed.find("\n#2 [open] Config ignored\n  updated 2024-02-01, 1 comment(s) · "), std::string::npos);
}

TEST_F(McpIssues, WebsitesThatAreNotGithub) {
    // This package exists on Thunderstore but is not installed, so its website can come from there
    // alone.
    testing::FakePackage remote;
    remote.namespace_ = "Other";
    remote.name = "Remote";
    remote.website_url = "https://github.com/AlphaDev/alpha-mod/";
    testing::FakeVersion v;
    v.version_number = "1.0.0";
    v.zip = testing::FakeThunderstore::make_package_zip("Remote", "1.0.0", {});
    remote.versions.push_back(v);
    ts.add_package(remote);
    // Installed without an address of its own: Thunderstore, whose names are
    // case-sensitive, is asked with the installed spelling.
    testing::FakePackage web = remote;
    web.namespace_ = "MyNs";
    web.name = "Web";
    ts.add_package(web);
    // Installed with an empty website and asked for in lower case below. The tool has to fall back
    // to Thunderstore, and with the spelling of the folder on disk.
    install_mod(config.profiles.front().path, "MyNs", "Web", "1.0.0", true, "");

    std::vector<std::string> out = calls({
        {"mod_issues", {{"mod", "Ns-Plain"}}},
        {"mod_issues", {{"mod", "Ns-Bare"}}},
        {"mod_issues", {{"mod", "Ns-Sneaky"}}},
        {"mod_issues", {{"mod", "Nobody-Unknown"}}},
        {"mod_issues", {{"mod", "Other-Remote"}, {"query", "config"}}},
        {"mod_issues", {{"mod", "Ns-Alpha"}, {"profile", "nope"}}},
        {"mod_issues", {{"mod", "myns-web"}, {"query", "config"}}},
    });
    // A foreign address is passed on to the reader and not contacted. This is told apart from
    // having no address at all, which gets its own sentence below.
    EXPECT_EQ(out[0],
              "Ns-Plain links https://example.org/plain, which is not a GitHub repo; bug reports are not readable here "
              "(look there, or on the mod's Thunderstore page).");
    // A blank address on the installed mod: Thunderstore is asked, and knows nothing.
    EXPECT_EQ(out[1], "Ns-Bare links no website, so there is no issue tracker to read.");
    // The host is right, but ".." is neither an owner nor a repository name, so the address is
    // treated like that of any other site and no request is built from it.
    EXPECT_EQ(out[2],
              "Ns-Sneaky links https://github.com/../.., which is not a GitHub repo; bug reports are not readable here "
              "(look there, or on the mod's Thunderstore page).");
    EXPECT_EQ(out[3], "Nobody-Unknown links no website, so there is no issue tracker to read.");
    EXPECT_TRUE(out[4].starts_with("1 issue(s) of github.com/AlphaDev/alpha-mod matching \"config\":\n")) << out[4];
    EXPECT_EQ(out[5], "Error: No such profile (and no active profile set). The agent can call list_profiles.");
    EXPECT_TRUE(out[6].starts_with("1 issue(s) of github.com/AlphaDev/alpha-mod matching \"config\":\n")) << out[6];
    ASSERT_EQ(github.requests().size(), 2u);  // only the Thunderstore-linked mods reached GitHub
    // Ns-Bare has a website of blanks, which counts as empty, so Thunderstore was asked about it.
    // For the mod written as "myns-web" the lower-case path was not used.
    EXPECT_GE(ts.count_requests("/api/cyberstorm/listing/lethal-company/Ns/Bare/"), 1u);
    EXPECT_EQ(ts.count_requests("/api/cyberstorm/listing/lethal-company/myns/web/"), 0u);
}

TEST_F(McpIssues, GithubFailures) {
    const json args = {{"mod", "Ns-Alpha"}, {"query", "crash"}};
    // One failing answer and the text the tool must make of it. The headers matter because GitHub
    // reports an exhausted limit with the remaining count as well as with the status.
    struct Case {
        int status;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const std::string rate = "Error: GitHub rate limit reached (60 requests/hour without login). Try later, or set GITHUB_TOKEN.";
    // A 403 alone does not mean the rate limit. It does when the body speaks of one, while a
    // remaining count of 12, or of "00", which is not the plain "0", leaves it an ordinary HTTP
    // error. 201 is reported as an error too, although it is in the 2xx range.
    const std::vector<Case> cases = {
        {403, R"({"message":"forbidden"})", {{"x-ratelimit-remaining", "12"}}, "Error: GitHub answered HTTP 403"},
        {403, R"({"message":"forbidden"})", {{"x-ratelimit-remaining", "00"}}, "Error: GitHub answered HTTP 403"},
        {429, R"({"message":"slow down"})", {{"x-ratelimit-remaining", "0"}}, rate},
        {403, R"({"message":"You have exceeded a secondary rate limit"})", {}, rate},
        {404, R"({"message":"Not Found"})", {}, "Error: GitHub repo not found (or private)"},
        {422, R"({"message":"Validation Failed"})", {}, "Error: GitHub rejected the search query"},
        {500, "oops", {}, "Error: GitHub answered HTTP 500"},
        {201, R"({"items":[]})", {}, "Error: GitHub answered HTTP 201"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Arms a single failing answer for the next search. The call after it starts a new server
        // process, so no case depends on the one before.
        github.fail_next("/search/issues", c.status, c.body, c.headers);
        EXPECT_EQ(call("mod_issues", args), c.expected);
    }
    github.fail_next("/search/issues", 200, "<html>not json</html>");
    // The second call in the message runs only if the check fails, because gtest evaluates
    // streamed values on failure alone. That matters here: the armed answer is already used up by
    // the first call.
    EXPECT_TRUE(call("mod_issues", args).starts_with("Error: Unexpected answer from GitHub: ")) << call("mod_issues", args);
    // Valid JSON in which the issue has no title. The tool must name the missing field instead of
    // listing a half-empty issue.
    github.fail_next("/search/issues", 200, R"({"items":[{"number":1}]})");
    EXPECT_TRUE(call("mod_issues", args).starts_with("Error: Unexpected answer from GitHub: missing field `title`"));
    // A well-formed answer with no issues, but padded to more than 9 MiB. It is reported as
    // unexpected and not as "0 issues", so a body of this size is not accepted.
    github.fail_next("/search/issues", 200, "{\"items\":[],\"pad\":\"" + std::string(9 * 1024 * 1024, 'x') + "\"}");
    EXPECT_TRUE(call("mod_issues", args).starts_with("Error: Unexpected answer from GitHub: "));

    // The fake's own limit: 403 with remaining 0.
    github.set_rate_limit(0);
    EXPECT_EQ(call("mod_issues", args), rate);
    github.set_rate_limit(60);

    // Port 1 on loopback stands for a server that cannot be reached. This setting comes after the
    // fixture's own address in the environment list and replaces it.
    EXPECT_TRUE(call("mod_issues", args, false, {{"VORDA_GITHUB_API", "http://127.0.0.1:1"}})
                    .starts_with("Error: GitHub is not reachable: "));
}

TEST_F(McpIssues, TokenStaysWithTheApiHostOnRedirects) {
    // A second server with an issue of its own number. Finding "#9" in the answer proves that the
    // redirect was followed, so the missing header below is not just the result of a request that
    // never happened.
    fakes::FakeGithub elsewhere;
    ASSERT_TRUE(elsewhere.start());
    elsewhere.add_issue("AlphaDev", "alpha-mod", {9, "Moved", "open", std::nullopt, 0, "2024-01-01T00:00:00Z", {}, false});
    github.redirect_next("/search/issues", elsewhere.url() + "/search/issues?q=repo%3AAlphaDev%2Falpha-mod+is%3Aissue");
    std::string text = call("mod_issues", {{"mod", "Ns-Alpha"}, {"query", "x"}}, false, {{"GITHUB_TOKEN", "secret-tok"}});
    EXPECT_NE(text.find("#9 [open] Moved"), std::string::npos) << text;
    ASSERT_EQ(github.requests().size(), 1u);
    EXPECT_EQ(github.requests()[0].header("Authorization"), "Bearer secret-tok");
    ASSERT_EQ(elsewhere.requests().size(), 1u);
    // The token belongs to the configured API address. The same request after the redirect must
    // arrive without it.
    EXPECT_FALSE(elsewhere.requests()[0].header("Authorization"));
}

// ---- Write gate ---------------------------------------------------------------------

class McpWrites : public McpE2E {
protected:
    // Alpha is installed at the middle one of three published versions, so the tests can go down
    // to 1.0.0 and up to 1.0.2, the newest. Beta has a config file, which must still be there
    // after the mod is removed.
    void SetUp() override {
        McpE2E::SetUp();
        for (const char* v : {"1.0.0", "1.0.1", "1.0.2"}) ts.add_simple("Ns", "Alpha", v);
        Profile& p = add_profile("0000000a", "Main");
        write_text(p.path / "BepInEx/core/BepInEx.dll", "core");
        install_mod(p.path, "Ns", "Alpha", "1.0.1");
        install_mod(p.path, "Ns", "Beta", "2.0.0");
        write_text(p.path / "BepInEx/config/Ns.Beta.cfg", "keep = 1\n");
        save();
        profile_dir = p.path;
    }
    // The folder of the profile "Main", kept as a copy for the checks on disk after the server has
    // ended.
    fs::path profile_dir;
};

TEST_F(McpWrites, EveryWriteIsRefusedWhileWritesAreOff) {
    // Taken before the first server run, so it shows the home as the fixture left it.
    const auto before = tree(home.root());
    // The first seven calls are valid requests that only the gate stops. After hold_mod, which has
    // a shorter refusal, come calls that are wrong in themselves; these get their specific reason
    // even with writes off, so the agent learns that switching writes on would not help.
    std::vector<std::string> out = calls({
        {"update_mod", {{"mod", "Ns-Alpha-1.0.0"}}},
        {"update_mod", {{"mod", "bepinex-BepInExPack-5.4.2100"}}},
        {"remove_mod", {{"mod", "Ns-Beta"}}},
        {"toggle_mod", {{"mod", "Ns-Beta"}, {"on", false}}},
        {"toggle_mod", {{"mod", "Ns-Beta"}}},
        {"pull"},
        {"verify_and_repair"},
        {"hold_mod", {{"mod", "Ns-Alpha"}, {"held", true}}},
        // Refusals that come before the gate answer even now.
        {"remove_mod", {{"mod", " bepinex-bepinexpack-5.4.2100 "}}},
        {"toggle_mod", {{"mod", "BepInEx-BepInExPack"}, {"on", true}}},
        {"update_mod", {{"mod", "BepInEx-BepInExPack-5.4.2100"}}},
        {"update_mod", {{"mod", "Ns-Alpha"}}},
        {"hold_mod", {{"mod", "Ns-Alpha"}, {"held", "true"}}},
        {"hold_mod", {{"mod", "Ns-Nothing"}, {"held", true}}},
    });
    for (size_t i = 0; i < 7; ++i) EXPECT_EQ(out[i], kWritesDisabled) << i;
    EXPECT_EQ(std::string(kWritesDisabled).size(), 7u + 182u);
    EXPECT_EQ(out[7], "Error: Writes are disabled in this MCP session.");
    // The loader is recognized in spite of blanks, lower case and a version, and the refusal gives
    // the reason rather than the gate's text.
    EXPECT_EQ(out[8], "Error: BepInExPack cannot be removed: without it no mod loads.");
    EXPECT_EQ(out[9], "Error: BepInExPack cannot be disabled: without it no mod loads.");
    EXPECT_EQ(out[10], "Error: BepInExPack is updated with the modpack pull, not on its own.");
    EXPECT_EQ(out[11], "Error: Invalid mod id: \"Ns-Alpha\" (expected: Ns-Name or Ns-Name-version)");
    // The text "true" is not the boolean true. A value of the wrong type is refused instead of
    // being read as yes or no.
    EXPECT_EQ(out[12], "Error: \"held\" (true/false) is required");
    EXPECT_EQ(out[13], "Error: This mod is not installed in \"Main\": Ns-Nothing");

    // Nothing changed on disk but the log; nothing was downloaded.
    auto after = tree(home.root());
    // The server writes its start line on each run, so the log is left out on both sides. Erasing
    // a key that is not in the map does nothing.
    after.erase("vorda/cache/vorda.log");
    auto expected = before;
    expected.erase("vorda/cache/vorda.log");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(ts.count_requests("/package/download/"), 0u);
    // A refused call must not leave a "MCP write" line, which would read as if something had been
    // attempted.
    EXPECT_EQ(read_text(home.cache() / "vorda.log").find("MCP write"), std::string::npos);
}

TEST_F(McpWrites, GateRefusesWhileTheGameRunsAndForReadOnlyGale) {
    Profile& g = add_profile("0000000b", "Gale", ProfileKind::gale(1, "G"));
    install_mod(g.path, "Ns", "Gamma", "1.0.0");
    save();
    // The same call is made before and after writing is allowed for the Gale profile, so the
    // changed answer can only come from that setting.
    const json toggle = {{"mod", "Ns-Gamma"}, {"on", false}, {"profile", "Gale"}};
    EXPECT_EQ(call("toggle_mod", toggle, true),
              "Error: This profile is read-only (Gale). Allow writing on the Profiles page, or import it as a copy.");
    // A hold is allowed on a read-only profile: it is stored in holds.json in the program's
    // configuration folder and does not touch the profile's files.
    EXPECT_EQ(call("hold_mod", {{"mod", "Ns-Gamma"}, {"held", true}, {"profile", "Gale"}}, true),
              "Ns-Gamma is now held at 1.0.0.");
    {
        // Lives until the end of this block. The later toggle, which must succeed, runs after it
        // is gone.
        testing::FakeGame game;
        // The variable is entered without a value so that the check for a running game takes place
        // even if the test environment switches it off.
        EXPECT_EQ(call("remove_mod", {{"mod", "Ns-Beta"}}, true, {{"VORDA_IGNORE_RUNNING_GAME", std::nullopt}}),
                  "Error: Lethal Company is running – close the game first!");
    }
    EXPECT_TRUE(fs::exists(profile_dir / "BepInEx/plugins/Ns-Beta/manifest.json"));

    // Takes effect for the next server process, which reads the saved configuration. profiles[1]
    // is the Gale profile, added after the one from SetUp.
    config.profiles[1].allow_write = true;
    save();
    EXPECT_EQ(call("toggle_mod", toggle, true), "Ns-Gamma-1.0.0 disabled — it will not load at the next launch.");
    EXPECT_TRUE(fs::exists(g.path / "BepInEx/plugins/Ns-Gamma/manifest.json.old"));
    std::string log = read_text(home.cache() / "vorda.log");
    // A write leaves two lines in the log, one before it starts with the profile and its folder,
    // and one with the result. A line without its partner would show a write that did not finish.
    EXPECT_NE(log.find("MCP write: toggle Ns-Gamma → off on profile \"Gale\" (" + g.path.string() + ")"),
              std::string::npos);
    EXPECT_NE(log.find("MCP write done: Ns-Gamma-1.0.0 disabled"), std::string::npos);
}

TEST_F(McpWrites, UpdateHoldsOlderVersionsAndReleasesTheNewest) {
    // One session whose steps build on each other: going down from 1.0.1 to 1.0.0 sets a hold, and
    // going up to 1.0.2, the newest, lifts it again. The list after each step shows the mark come
    // and go. The last three calls must fail without a download.
    std::vector<std::string> out = calls(
        {
            {"update_mod", {{"mod", "Ns-Alpha-1.0.0"}}},
            {"list_mods"},
            {"update_mod", {{"mod", "ns-alpha-1.0.2"}}},
            {"list_mods"},
            {"update_mod", {{"mod", "Ns-Alpha-1.0.0;rm"}}},
            {"update_mod", {{"mod", "Ns-Alpha-..%2F..%2Fx"}}},
            {"update_mod", {{"mod", "Ns-Zeta-1.0.0"}}},
        },
        true);
    // Without the hold, the next "update all" would bring the newer version straight back. The
    // answer therefore says that the hold was set and how to release it.
    EXPECT_EQ(out[0],
              "Installed Ns-Alpha-1.0.1 → 1.0.0 (older than the newest: now HELD, updates skip it; release with "
              "hold_mod). The change is live at the next launch (or already on disk, if the game is not running).");
    EXPECT_NE(out[1].find("  Ns-Alpha-1.0.0 v1.0.0 [held]\n"), std::string::npos) << out[1];
    EXPECT_EQ(out[2],
              "Installed Ns-Alpha-1.0.0 → 1.0.2. The change is live at the next launch (or already on disk, if the "
              "game is not running).");
    EXPECT_NE(out[3].find("  Ns-Alpha-1.0.2 v1.0.2\n"), std::string::npos) << out[3];
    // Characters outside a valid Thunderstore name are refused before an address or a path is
    // built from them, including a percent-encoded "../".
    EXPECT_EQ(out[4], "Error: Invalid Thunderstore name: Ns-Alpha-1.0.0;rm");
    EXPECT_EQ(out[5], "Error: Invalid Thunderstore name: Ns-Alpha-..%2F..%2Fx");
    EXPECT_EQ(out[6], "Error: This mod is not installed in \"Main\": Ns-Zeta");
    // One download for each of the two successful updates and none for the three refused ones.
    EXPECT_EQ(ts.count_requests("/package/download/"), 2u);
    json manifest = json::parse(read_text(profile_dir / "BepInEx/plugins/Ns-Alpha/manifest.json"));
    EXPECT_EQ(manifest["version_number"], "1.0.2");
    std::string log = read_text(home.cache() / "vorda.log");
    EXPECT_NE(log.find("MCP write: update Ns-Alpha-1.0.0 on profile \"Main\""), std::string::npos);
    EXPECT_NE(log.find("MCP write done: Ns-Alpha-1.0.1 → 1.0.0"), std::string::npos);
}

// holds.json that cannot be written: the version change stands, and the
// answer says the hold was not saved instead of calling the mod HELD.
TEST_F(McpWrites, HoldThatCannotBeSavedIsNotReportedAsHeld) {
    // Puts a folder where the lock file belongs, so opening it fails. The folder is not empty, so
    // a plain remove cannot clear it away either.
    fs::create_directories(home.config() / "holds.lock" / "in-the-way");
    std::vector<std::string> out = calls({{"update_mod", {{"mod", "Ns-Alpha-1.0.0"}}}, {"list_mods"}}, true);
    const std::string start = "Installed Ns-Alpha-1.0.1 → 1.0.0 (older than the newest, but the hold could not be saved: "
                              "Cannot open: " + (home.config() / "holds.lock").string();
    // rfind with position 0 looks at the very start only, so this is a prefix check. What follows
    // the path is the system's reason and is left open.
    EXPECT_EQ(out[0].rfind(start, 0), 0u) << out[0];
    EXPECT_EQ(out[0].find("HELD"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("  Ns-Alpha-1.0.0 v1.0.0\n"), std::string::npos) << out[1];
    EXPECT_EQ(out[1].find("[held]"), std::string::npos) << out[1];
    EXPECT_FALSE(fs::exists(home.config() / "holds.json"));
}

// A damaged holds.json is set aside, not replaced without a word: the answer
// carries the warning, the old text stays beside the fresh file.
TEST_F(McpWrites, DamagedHoldsFileIsSetAsideAndTheAnswerSaysSo) {
    // The trailing comma makes this invalid JSON, although a person can still read the old hold in
    // it. That is why the text is worth keeping.
    const std::string damaged = "{\"0000000f\": [\"other-mod\"],}";
    write_text(home.config() / "holds.json", damaged);
    std::vector<std::string> out = calls({{"hold_mod", {{"mod", "Ns-Alpha"}, {"held", true}}}}, true);
    std::smatch m;
    // The pattern leaves the folder and the digits of the new name open. Its group captures the
    // path from the answer, and the next check reads that file, so the path given to the reader
    // must really lead to the old text.
    ASSERT_TRUE(std::regex_match(out[0], m, std::regex("Ns-Alpha is now held at 1\\.0\\.1\\.\n\nWarning: [^\n]*holds\\.json could "
                                                       "not be read; kept it as ([^\n]*holds\\.json\\.broken-[0-9-]+)")))
        << out[0];
    EXPECT_EQ(read_text(m[1].str()), damaged);
    // Holds are stored per profile id with the mod's name in lower case. The new file has just the
    // hold made now; the old entry is found in the kept copy alone.
    EXPECT_EQ(read_text(home.config() / "holds.json"), "{\n  \"0000000a\": [\n    \"ns-alpha\"\n  ]\n}");
}

TEST_F(McpWrites, HoldRemoveAndToggle) {
    // Order matters: each hold and toggle changes what the next call finds. The second hold is a
    // repeat, as is the second release. The toggles without "on" flip the state, off and then on,
    // and the one with "on": true finds the mod already enabled. The last call tries to put a line
    // of its own into the log.
    std::vector<std::string> out = calls(
        {
            {"hold_mod", {{"mod", "ns-alpha-9"}, {"held", true}}},
            {"hold_mod", {{"mod", "Ns-Alpha"}, {"held", true}}},
            {"hold_mod", {{"mod", "Ns-Alpha"}, {"held", false}}},
            {"hold_mod", {{"mod", "Ns-Alpha"}, {"held", false}}},
            {"toggle_mod", {{"mod", "ns-alpha"}}},
            {"toggle_mod", {{"mod", "Ns-Alpha"}}},
            {"toggle_mod", {{"mod", "Ns-Alpha"}, {"on", true}}},
            {"remove_mod", {{"mod", "ns-beta"}}},
            {"remove_mod", {{"mod", "Ns-Beta"}}},
            {"remove_mod", {{"mod", "Ns-Gone\n2026-01-01 00:00:00 forged line"}}},
        },
        true);
    // The version in "ns-alpha-9" is ignored. The answer uses the installed spelling and the
    // installed version 1.0.1.
    EXPECT_EQ(out[0], "Ns-Alpha is now held at 1.0.1.");
    EXPECT_EQ(out[1], "Ns-Alpha was already held.");
    EXPECT_EQ(out[2], "Hold of Ns-Alpha released.");
    EXPECT_EQ(out[3], "Ns-Alpha was not held.");
    EXPECT_EQ(out[4], "Ns-Alpha-1.0.1 disabled — it will not load at the next launch.");
    EXPECT_EQ(out[5], "Ns-Alpha-1.0.1 enabled.");
    EXPECT_EQ(out[6], "Ns-Alpha-1.0.1 enabled.");
    EXPECT_EQ(out[7], "Removed Ns-Beta-2.0.0 (its config files were kept).");
    // The second removal finds nothing left and says so, instead of reporting success again.
    EXPECT_EQ(out[8], "Error: This mod is not installed in \"Main\": Ns-Beta");
    EXPECT_TRUE(fs::exists(profile_dir / "BepInEx/plugins/Ns-Alpha/manifest.json"));
    EXPECT_FALSE(fs::exists(profile_dir / "BepInEx/plugins/Ns-Beta"));
    EXPECT_EQ(read_text(profile_dir / "BepInEx/config/Ns.Beta.cfg"), "keep = 1\n");
    EXPECT_TRUE(held_mods("0000000a").empty());
    std::string log = read_text(home.cache() / "vorda.log");
    EXPECT_NE(log.find("MCP write: remove ns-beta on profile \"Main\""), std::string::npos);
    EXPECT_NE(log.find("MCP write done: removed Ns-Beta-2.0.0"), std::string::npos);
    // The agent's words cannot start a line of their own in the log.
    EXPECT_EQ(log.find("\n2026-01-01 00:00:00 forged line"), std::string::npos);
    EXPECT_NE(log.find("MCP write: remove Ns-Gone 2026-01-01 00:00:00 forged line"), std::string::npos);
}

// The loader's folder carries no version: the hold names the one the profile
// records, and names none rather than a placeholder when nothing records it.
TEST_F(McpWrites, HoldOfTheLoaderNamesItsRecordedVersion) {
    const json hold = {{"mod", "bepinex-bepinexpack"}, {"held", true}};
    const json release = {{"mod", "BepInEx-BepInExPack"}, {"held", false}};
    // Nothing records a version yet, so the sentence ends without one. Releasing in the same
    // session leaves no hold behind, and the next hold_mod is a new one and not "already held".
    EXPECT_EQ(calls({{"hold_mod", hold}, {"hold_mod", release}}, true),
              (std::vector<std::string>{"BepInEx-BepInExPack is now held.", "Hold of BepInEx-BepInExPack released."}));
    config.profiles[0].bepinex_pack = "5.4.2100";
    save();
    EXPECT_EQ(call("hold_mod", hold, true), "BepInEx-BepInExPack is now held at 5.4.2100.");
    // The stored key is lower case however the mod was written, which is why the release above
    // works in another spelling.
    EXPECT_EQ(held_mods("0000000a"), (std::set<std::string>{"bepinex-bepinexpack"}));
}

// ---- Modpack: pack_info, verify, pull, verify_and_repair -------------------------------

// On each server kind. The friend's link has no server kind, as links made
// before links kept one: the tools find it out from the server.
class McpPack : public McpE2E, public ::testing::WithParamInterface<fakes::ForgeKind> {
protected:
    // Creates a forge with an empty repository and two profiles linked to it: the owner's, with
    // four files ready to publish, and the friend's, which is empty and active. Nothing is
    // published yet; a test calls publish() when it needs a version.
    void SetUp() override {
        McpE2E::SetUp();
        forge = GetParam() == fakes::ForgeKind::GitLab ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
        ASSERT_TRUE(forge->start());
        forge->add_user("owner", "Owner");
        forge->add_token("tok-owner", "owner");
        forge->add_repo("owner", "pack");

        Profile& owner = add_profile("0000000a", "Owner copy");
        owner.kind = ProfileKind::folder();
        Link own;
        own.remote = remote();
        own.role = Role::Owner;
        own.pack = "Crew Pack";
        owner.link = own;
        // These four files are the whole pack. The answers "4 file(s) changed" and "4 files ok" in
        // the tests below are counted from them.
        write_text(owner.path / "winhttp.dll", "doorstop dll");
        write_text(owner.path / "BepInEx/core/BepInEx.dll", std::string(5000, 'B'));
        write_text(owner.path / "BepInEx/plugins/Team-One/one.dll", "one v1");
        write_text(owner.path / "BepInEx/config/one.cfg", "speed = 1\n");
        // A copy, so publish() keeps working with the owner's link even when a test changes the
        // profile in config.
        owner_profile = owner;

        Profile& friend_ = add_profile("0000000b", "Friend");
        Link sub;
        // No kind is set here, unlike in remote(). The tools have to ask the server what it is.
        sub.remote = new_remote_config(forge->url(), "owner", "pack");
        friend_.link = sub;
        friend_dir = friend_.path;
        // Calls without a "profile" argument therefore act on the friend's copy. The owner's is
        // named where it is meant.
        config.active_profile = "0000000b";
        save();
    }

    // The owner's way to the repository, with the server kind filled in, so that publishing needs
    // no probing.
    RemoteConfig remote() const {
        RemoteConfig r = new_remote_config(forge->url(), "owner", "pack");
        r.kind = GetParam() == fakes::ForgeKind::GitLab ? ServerKind::GitLab : ServerKind::Forgejo;
        return r;
    }

    // Publishes what is in the owner's folder at this moment, through the library in the test
    // process and not through the server under test. The review comes first because the upload
    // base is made from it. Returns the new version, or an empty string if publishing failed.
    std::string publish(const std::string& message) {
        ForgeClient client = forge_client_with_token(remote(), std::string_view("tok-owner"));
        auto review = review_push(client, owner_profile, no_progress(), make_cancel_flag());
        EXPECT_TRUE(review.ok()) << review.error().full();
        UploadBase base = upload_base_from_review(*review);
        auto out = publish_pack(client, owner_profile, "Crew Pack", message, base, &*review, no_progress(),
                                make_cancel_flag());
        EXPECT_TRUE(out.ok()) << out.error().full();
        return out.ok() ? out->manifest.version : std::string();
    }

    // Created in SetUp, since which fake it is depends on the test parameter.
    std::unique_ptr<fakes::FakeForge> forge;
    Profile owner_profile;
    fs::path friend_dir;
};

INSTANTIATE_TEST_SUITE_P(Kinds, McpPack, ::testing::Values(fakes::ForgeKind::Forgejo, fakes::ForgeKind::GitLab),
                         [](const auto& info) { return info.param == fakes::ForgeKind::GitLab ? "GitLab" : "Forgejo"; });

TEST_P(McpPack, PackInfoBeforeAndAfterPublishing) {
    // Both extra profiles are copies of the friend's with a new id and name. One points to a
    // server that cannot be reached, the other loses its link.
    config.profiles.push_back(config.profiles[1]);
    config.profiles.back().id = "0000000c";
    config.profiles.back().name = "Nowhere";
    config.profiles.back().link->remote = new_remote_config("http://127.0.0.1:1", "o", "r");
    config.profiles.push_back(config.profiles[1]);
    config.profiles.back().id = "0000000d";
    config.profiles.back().name = "Plain";
    config.profiles.back().link.reset();
    save();
    // The part of the answer that stays the same before and after publishing, because pack_info
    // only reads and does not change the installed version.
    const std::string head = "Modpack: " + forge->url() + "/owner/pack on " + forge->url() +
                             "\nOwner: owner\nRole: subscriber\nInstalled version: none\n";
    std::vector<std::string> out = calls({{"pack_info"}, {"pack_info", {{"profile", "Nowhere"}}}, {"pack_info", {{"profile", "Plain"}}}});
    EXPECT_EQ(out[0], head + "The modpack has no published version yet.\n");
    // An unreachable server does not spoil the answer: what the link itself knows is still
    // printed, and the reason stands in place of the latest version.
    EXPECT_TRUE(out[1].starts_with("Modpack: http://127.0.0.1:1/o/r on http://127.0.0.1:1\nOwner: o\nRole: subscriber\n"
                                   "Installed version: none\nCould not fetch the latest version: "))
        << out[1];
    EXPECT_EQ(out[2], "This profile is not linked to a modpack (it is not a subscription).");

    std::string version = publish("First");
    EXPECT_EQ(call("pack_info"), head + "Latest published version: " + version +
                                     " (0 mods)\nThis profile is OUTDATED: an update is available (the agent can "
                                     "suggest running the Update on the Update screen).\n");
}

TEST_P(McpPack, PullVerifyAndRepair) {
    // An empty repository is not an error for pull, and the answer says that there is nothing to
    // do.
    EXPECT_EQ(call("pull", json::object(), true), "The modpack has no published version yet; nothing to pull.");
    std::string version = publish("First");
    // Now that there is something to pull, the same call without writes is refused, and the next
    // check shows that no file arrived.
    EXPECT_EQ(call("pull"), kWritesDisabled);
    EXPECT_FALSE(fs::exists(friend_dir / "winhttp.dll"));

    // The second pull in the same session must see the version that the first one recorded, and
    // the integrity check then finds all four files.
    std::vector<std::string> out = calls({{"pull"}, {"pull"}, {"pack_info"}, {"verify"}}, true);
    EXPECT_EQ(out[0], "Updated to " + version + " (4 file(s) changed).");
    EXPECT_EQ(out[1], "Already up to date (" + version + ").");
    EXPECT_EQ(out[2].find("OUTDATED"), std::string::npos) << out[2];
    EXPECT_EQ(out[3], "Integrity check of \"Friend\" (compared with modpack version " + version +
                          "):\n4 files ok, 0 missing, 0 modified\n"
                          "\nEverything matches the modpack: a broken install is not the cause.\n");
    EXPECT_EQ(read_text(friend_dir / "BepInEx/plugins/Team-One/one.dll"), "one v1");
    // Read from disk, because the test's own config does not know the installed version that the
    // server has just saved.
    AppConfig saved = load();
    ASSERT_TRUE(saved.profiles[1].link);
    EXPECT_EQ(saved.profiles[1].link->installed_version, version);

    // Damage the copy: one file changed, one gone, one that the pack lacks.
    write_text(friend_dir / "BepInEx/plugins/Team-One/one.dll", "tampered");
    fs::remove(friend_dir / "BepInEx/config/one.cfg");
    write_text(friend_dir / "BepInEx/plugins/Stray/stray.dll", "x");
    out = calls({{"verify"}, {"verify_and_repair"}, {"verify_and_repair"}}, true);
    // Of the four pack files one is gone and one differs, which leaves 2 ok. The stray dll is not
    // part of the pack and is counted apart as extra. The read-only check announces what an update
    // would delete.
    EXPECT_EQ(out[0], "Integrity check of \"Friend\" (compared with modpack version " + version +
                          "):\n2 files ok, 1 missing, 1 modified, 1 extra\n"
                          "\nMissing files:\n  BepInEx/config/one.cfg\n"
                          "\nModified files:\n  BepInEx/plugins/Team-One/one.dll\n"
                          "\nExtra files (deleted on update):\n  BepInEx/plugins/Stray/stray.dll\n");
    // The two bad files are fetched again. The extra one is deleted without being counted in this
    // sentence; a check below looks for it on disk.
    EXPECT_EQ(out[1], "Repaired: 1 missing and 1 modified file(s) re-downloaded. After repair: 4 files ok, 0 missing, "
                      "0 modified.");
    EXPECT_EQ(out[2], "Everything matches (4 files ok) — no repair needed.");
    EXPECT_EQ(read_text(friend_dir / "BepInEx/plugins/Team-One/one.dll"), "one v1");
    EXPECT_EQ(read_text(friend_dir / "BepInEx/config/one.cfg"), "speed = 1\n");
    EXPECT_FALSE(fs::exists(friend_dir / "BepInEx/plugins/Stray/stray.dll"));
    std::string log = read_text(home.cache() / "vorda.log");
    EXPECT_NE(log.find("MCP write: pull on profile \"Friend\" (" + friend_dir.string() + ")"), std::string::npos);
    EXPECT_NE(log.find("MCP write: verify and repair on profile \"Friend\""), std::string::npos);
    // A subscriber's copy gets no snapshot: the published version is all it holds.
    EXPECT_TRUE(list_snapshots(snapshots_dir("0000000b")).empty());
    // Nothing but the kind probe was asked in the Forgejo/Gitea form of a GitLab server.
    if (GetParam() == fakes::ForgeKind::GitLab) {
        // The first count takes in requests of any method below /api/v1/, the second just the
        // version probe. Equal numbers mean that nothing else was asked there.
        EXPECT_EQ(forge->count_requests("", "/api/v1/"), forge->count_requests("GET", "/api/v1/version"));
    }
}

// The owner's unpublished files are nowhere else: before a repair or a pull
// deletes them they go into an automatic snapshot, and the answer counts them.
TEST_P(McpPack, OwnersUnpublishedFilesAreSnapshottedBeforeTheyAreDeleted) {
    std::string version = publish("First");
    const fs::path own = owner_profile.path;
    const fs::path snapshots = snapshots_dir("0000000a");
    struct Case {
        const char* tool;
        const char* file;
        std::string answer_start;
    };
    // Both ways to bring a copy in line delete extra files, one in the plugins folder and one in
    // the config folder. For pull the deletion is the one changed file in its answer.
    const Case cases[] = {
        {"verify_and_repair", "BepInEx/plugins/Me-WorkInProgress/wip.dll",
         "Repaired: 0 missing and 0 modified file(s) re-downloaded. After repair: 4 files ok, 0 missing, 0 modified. "},
        {"pull", "BepInEx/config/Me.Draft.cfg", "Updated to " + version + " (1 file(s) changed). "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        write_text(own / c.file, "unpublished work");
        std::string answer = call(c.tool, {{"profile", "Owner copy"}}, true);
        std::vector<Snapshot> list = list_snapshots(snapshots);
        ASSERT_FALSE(list.empty()) << answer;
        // The newest snapshot comes first, so in the second round this is the one made by pull and
        // not the one from the repair.
        const Snapshot& s = list.front();
        EXPECT_EQ(answer, c.answer_start + "1 file(s) that the published version does not hold were deleted. The files "
                                           "as they were are in the automatic snapshot " +
                              s.id + " (vorda-cli snapshot restore " + s.id + " --profile 0000000a).");
        EXPECT_FALSE(fs::exists(own / c.file));
        // The file must be in the snapshot with its content and under the same relative path, so
        // that the restore command in the answer can bring it back.
        EXPECT_EQ(read_text(s.path / c.file), "unpublished work");
        EXPECT_TRUE(s.auto_);
        EXPECT_EQ(s.label, "before update " + version);
    }
    EXPECT_EQ(list_snapshots(snapshots).size(), 2u);

    // Without a snapshot nothing is deleted.
    write_text(own / "BepInEx/plugins/Me-WorkInProgress/wip.dll", "more work");
    // Puts a file where the snapshots folder belongs, so no snapshot can be made. The repair then
    // has to stop before its first deletion, and the file must still hold its text.
    fs::remove_all(snapshots);
    write_text(snapshots, "not a folder");
    std::string refused = call("verify_and_repair", {{"profile", "Owner copy"}}, true);
    EXPECT_TRUE(refused.starts_with("Error: The automatic snapshot failed, nothing was changed: Cannot create: "))
        << refused;
    EXPECT_EQ(read_text(own / "BepInEx/plugins/Me-WorkInProgress/wip.dll"), "more work");
}

// An update that fails after it kept the owner's files says where they are,
// beside its error: here a folder of the owner's own stands where the
// published version has a file, and the update can delete what is in it but
// not put the file in its place.
TEST_P(McpPack, AnOwnersUpdateThatFailsAfterItsSnapshotNamesIt) {
    const fs::path own = owner_profile.path;
    write_text(own / "BepInEx/notes.dll", "published notes");
    publish("First");
    // The published file makes way for a folder of the same name with a file of the owner's in it.
    // The pack still wants a file at that path.
    fs::remove(own / "BepInEx/notes.dll");
    write_text(own / "BepInEx/notes.dll/draft.txt", "unpublished work");
    for (const char* tool : {"pull", "verify_and_repair"}) {
        SCOPED_TRACE(tool);
        std::string answer = call(tool, {{"profile", "Owner copy"}}, true);
        std::vector<Snapshot> list = list_snapshots(snapshots_dir("0000000a"));
        ASSERT_FALSE(list.empty()) << answer;
        const Snapshot& kept = list.front();
        EXPECT_EQ(read_text(kept.path / "BepInEx/notes.dll/draft.txt"), "unpublished work");
        EXPECT_TRUE(answer.starts_with("Error: A directory is in the file's place: ")) << answer;
        // The answer ends with the id of the newest snapshot and the command to restore it, so the
        // error does not leave the reader guessing where the draft went.
        EXPECT_TRUE(answer.ends_with(". The files as they were are in the automatic snapshot " + kept.id +
                                     " (vorda-cli snapshot restore " + kept.id + " --profile 0000000a)."))
            << answer;
        // The failed update had already deleted the draft, so it is written again for the second
        // tool, which needs the same starting point.
        write_text(own / "BepInEx/notes.dll/draft.txt", "unpublished work");
    }
}

// A save that fails once an owner's update changed the files still tells
// what the update did and where the owner's files are kept: config.json is
// replaced by a newer version's while the tool reads the modpack.
TEST_P(McpPack, AFailedSaveAfterAnOwnersUpdateNamesTheUpdateAndItsSnapshot) {
    std::string version = publish("First");
    const fs::path own = owner_profile.path;
    // The configuration as it was after SetUp, put back after each case because the hook below
    // overwrites the file.
    const std::string saved_config = read_text(config_file_path());
    const struct {
        const char* tool;
        std::string done;
    } cases[] = {
        {"pull", "Error: Updated to " + version + " (1 file(s) changed), but the config could not be saved: "},
        {"verify_and_repair",
         "Error: Repaired: 0 missing and 0 modified file(s) re-downloaded, but the config could not be saved: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        write_text(own / "BepInEx/plugins/Me-Wip/wip.dll", "unpublished work");
        // Runs in the test process just before the fake serves manifest.json, so the tool has
        // already loaded its configuration and finds another file when it saves. Version 99 is one
        // that it must not overwrite.
        forge->before_next("GET", "manifest.json",
                           [] { write_text(config_file_path(), R"({"version": 99, "profiles": []})"); });
        std::string answer = call(c.tool, {{"profile", "Owner copy"}}, true);
        // Restored at once, so the second tool starts from a usable configuration.
        write_text(config_file_path(), saved_config);
        std::vector<Snapshot> list = list_snapshots(snapshots_dir("0000000a"));
        ASSERT_FALSE(list.empty()) << answer;
        const Snapshot& kept = list.front();
        EXPECT_TRUE(answer.starts_with(c.done)) << answer;
        EXPECT_TRUE(answer.ends_with(". 1 file(s) that the published version does not hold were deleted. The files as "
                                     "they were are in the automatic snapshot " +
                                     kept.id + " (vorda-cli snapshot restore " + kept.id + " --profile 0000000a)."))
            << answer;
        // The deletion did happen although the save failed. This is why the answer must report the
        // update and the snapshot and not the save error alone.
        EXPECT_FALSE(fs::exists(own / "BepInEx/plugins/Me-Wip/wip.dll"));
    }
}

// Each answer names its snapshot as the place where the owner's files are:
// no later repair may prune it.
TEST_P(McpPack, OwnerRepairsInARowKeepEveryDeletedFileInASnapshot) {
    publish("First");
    const fs::path own = owner_profile.path;
    auto file = [](int i) { return "BepInEx/plugins/Me-Wip/wip" + std::to_string(i) + ".dll"; };
    // Each round adds one unpublished file and has it removed by a repair, so there are four
    // occasions on which an older snapshot could be dropped.
    for (int i = 1; i <= 4; ++i) {
        write_text(own / file(i), "work " + std::to_string(i));
        std::string answer = call("verify_and_repair", {{"profile", "Owner copy"}}, true);
        ASSERT_TRUE(answer.starts_with("Repaired: ")) << answer;
        ASSERT_FALSE(fs::exists(own / file(i)));
    }
    std::vector<Snapshot> list = list_snapshots(snapshots_dir("0000000a"));
    for (int i = 1; i <= 4; ++i) {
        // It does not matter which snapshot holds the file, but one of them must, with the text of
        // its own round.
        bool held = std::any_of(list.begin(), list.end(), [&](const Snapshot& s) {
            return fs::is_regular_file(s.path / file(i)) && read_text(s.path / file(i)) == "work " + std::to_string(i);
        });
        EXPECT_TRUE(held) << file(i);
    }
}

// A pull or a repair downloads for minutes; config.json may be gone, damaged
// or busy when it records the version. The configuration the tool started
// from is written then (no profile is lost), the answer names a damaged
// file's new name, and a file that must stay is left as it was, the answer
// saying that the save failed instead of reporting success.
TEST_P(McpPack, PullAndRepairOverAGoneDamagedOrBusyFileLoseNoProfile) {
    using testing::SaveOutcome;
    const std::string version = publish("First");
    // A third profile that no tool touches. If it is still there afterwards, the whole
    // configuration was written back and not just the profile in use.
    add_profile("0000000c", "Third");
    config.active_profile = "0000000b";
    for (const char* tool : {"pull", "verify_and_repair"}) {
        for (const auto& c : testing::config_file_state_cases()) {
            SCOPED_TRACE(fmt::format("{}, {}", tool, c.name));
            // Files set aside by an earlier case would spoil the count below, which expects
            // exactly one or none.
            for (const fs::path& p : testing::config_set_asides()) fs::remove(p);
            // An empty folder and no installed version make both tools download again in each
            // round. Without a download the hook would not fire.
            fs::remove_all(friend_dir);
            fs::create_directories(friend_dir / "BepInEx/plugins");
            config.profiles[1].link->installed_version.reset();
            save();
            // Made anew for each case. It is released by hand after the call, so that the file can
            // be read for the checks while the loop body still runs.
            testing::ConfigFileStateGuard guard;
            std::string before;
            bool existed = true, hooked = false;
            // A package file: the download has begun.
            forge->before_next("GET", "/brevik-files/", [&] {
                // Brings config.json into the state under test while the server is waiting for a
                // package file, then notes what the file looks like, so that the checks can tell
                // whether it was left alone.
                guard.apply(c.state, std::chrono::milliseconds(300));
                before = read_text(config_file_path());
                existed = fs::exists(config_file_path());
                hooked = true;
            });
            const std::string answer = call(tool, json::object(), true);
            guard.release();
            // If the download never reached the hook, the file was never disturbed and the case
            // would pass without testing anything.
            ASSERT_TRUE(hooked) << answer;
            const bool success = answer.starts_with("Updated to ") || answer.starts_with("Repaired: ");
            if (c.outcome == SaveOutcome::Refused) {
                EXPECT_FALSE(success) << answer;
                // What the update did stays told beside the failed save.
                EXPECT_NE(answer.find(", but the config could not be saved: "), std::string::npos) << answer;
                // The reason for the failed save is built into a sentence; two full stops in a row
                // would mean that both parts brought their own.
                EXPECT_EQ(answer.find(".."), std::string::npos) << answer;
                EXPECT_EQ(fs::exists(config_file_path()), existed);
                if (existed) {
                    EXPECT_EQ(read_text(config_file_path()), before);
                }
                continue;
            }
            EXPECT_TRUE(success) << answer;
            AppConfig now = load();
            // All three profiles must be back, and the one that was updated must carry the new
            // version, whatever had happened to the file.
            ASSERT_EQ(now.profiles.size(), 3u) << answer;
            ASSERT_TRUE(now.profiles[1].link);
            EXPECT_EQ(now.profiles[1].link->installed_version, std::optional<std::string>(version));
            auto asides = testing::config_set_asides();
            // A damaged file is kept under a new name, and the answer must give that very path. In
            // the other written cases nothing is set aside and no warning appears.
            if (c.outcome == SaveOutcome::WrittenSetAside) {
                ASSERT_EQ(asides.size(), 1u);
                EXPECT_NE(answer.find("\n\nWarning: config.json cannot be read ("), std::string::npos) << answer;
                EXPECT_NE(answer.find("set aside: " + asides[0].string()), std::string::npos) << answer;
            } else {
                EXPECT_TRUE(asides.empty());
                EXPECT_EQ(answer.find("Warning"), std::string::npos) << answer;
            }
        }
    }
}

TEST_P(McpPack, RepairOfAnUnlinkedProfileNeedsAModpack) {
    // The owner's profile without its link. Its folder still holds the four files, but there is no
    // server left to fetch them from.
    Profile& lone = config.profiles[0];
    lone.link.reset();
    save();
    // The first verification records the state; a change after it needs a modpack to repair from.
    EXPECT_TRUE(call("verify", {{"profile", "Owner copy"}}).find("saved the current state") != std::string::npos);
    // Differs from the state recorded by the verification before it, so there is something to
    // repair. The tool must say that it has no source, not that everything matches.
    write_text(config.profiles[0].path / "BepInEx/plugins/Team-One/one.dll", "changed");
    EXPECT_EQ(call("verify_and_repair", {{"profile", "Owner copy"}}, true),
              "Error: This profile is not linked to a modpack");
}

}  // namespace
}  // namespace vorda
