// The MCP server's pure parts: request framing and canonical answers, the
// argument readers, the mod argument, the GitHub lookup's text helpers and
// answer readers.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bin/mcp/github.hpp"
#include "bin/mcp/server.hpp"
#include "bin/mcp/tools.hpp"
#include "lib/json.hpp"
#include "support/temp_home.hpp"
#include "support/text_forms.hpp"

namespace vorda {
namespace {

using testing::ScopedEnv;

// A text that does not parse is reported with its own content but does not stop the calling test,
// which carries on with a default JsonValue. The result has to be checked before value() is moved
// out, because a failed parse has none.
JsonValue parse(const std::string& text) {
    auto v = parse_json_value(text);
    EXPECT_TRUE(v.ok()) << text;
    return v.ok() ? std::move(v).value() : JsonValue();
}

// Answers are compared as whole strings, so spacing and member order count too. Sorting reaches
// every depth of the echoed id, while arrays keep their order: {"z":1,"a":...} comes back with a
// before z, but [3,{...}] still starts with 3.
TEST(McpFraming, AnswersAreCompactSortedAndEchoTheId) {
    struct Case {
        std::string line;
        std::optional<std::string> answer;
    };
    // An id of null still marks a request and is answered; only an absent id makes a notification.
    // A method that is missing or not a string gives the same -32601 error as an unknown one, with
    // an empty name. The id 18446744073709551615 is 2^64-1, which neither a signed 64-bit integer
    // nor a double can echo exactly.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"method":"ping","id":null})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":"a\u0001\u001fé/\"x","method":"ping"})",
         "{\"id\":\"a\\u0001\\u001f\xC3\xA9/\\\"x\",\"jsonrpc\":\"2.0\",\"result\":{}}"},
        {R"({"id":{"z":1,"a":{"y":[3,{"c":1,"b":2}],"x":true}},"method":"ping"})",
         R"({"id":{"a":{"x":true,"y":[3,{"b":2,"c":1}]},"z":1},"jsonrpc":"2.0","result":{}})"},
        // A repeated member name: the later one counts, in the request and in the echo.
        {R"({"id":{"k":1,"k":2},"method":"nope","method":"ping"})", R"({"id":{"k":2},"jsonrpc":"2.0","result":{}})"},
        {R"({"id":-5,"method":"ping"})", R"({"id":-5,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":18446744073709551615,"method":"ping"})", R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":1.5,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
        {R"({"id":[1,"b\n"],"method":"ping"})", R"({"id":[1,"b\n"],"jsonrpc":"2.0","result":{}})"},
        {R"({"id":7,"method":"tools/unknown"})",
         R"({"error":{"code":-32601,"message":"Method not found: tools/unknown"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":"PING"})", R"({"error":{"code":-32601,"message":"Method not found: PING"},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":7})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":7,"method":5})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":7,"jsonrpc":"2.0"})"},
        {R"({"id":8,"method":"notifications/initialized"})",
         R"({"error":{"code":-32601,"message":"Method not found: notifications/initialized"},"id":8,"jsonrpc":"2.0"})"},
        // No answer: notifications, non-objects, batches, broken text.
        {R"({"jsonrpc":"2.0","method":"ping"})", std::nullopt},
        {R"({})", std::nullopt},
        {R"([{"id":1,"method":"ping"}])", std::nullopt},
        {R"("ping")", std::nullopt},
        {R"(42)", std::nullopt},
        {R"(null)", std::nullopt},
        {R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})", std::nullopt},
        {R"({"id":1,"method":"ping"} x)", std::nullopt},
        {R"({"id":1,"method":"ping")", std::nullopt},
        // A NUL byte ends nothing: what follows it is still trailing text.
        {std::string(R"({"id":1,"method":"ping"})") + std::string(1, '\0') + "junk", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Both sides are optionals, so an answer where none is due fails just as a missing or
        // different answer does.
        EXPECT_EQ(handle_mcp_line(c.line), c.answer);
    }
}

TEST(McpFraming, NestingLimitIs127Levels) {
    // The outer object is the first level, so depth - 1 arrays go inside it: nested(127) is one
    // object around 126 arrays. The depth must be at least 1, since a negative count cast to
    // size_t would ask for a huge string.
    auto nested = [](int depth) {
        return std::string(R"({"id":)") + std::string(static_cast<size_t>(depth - 1), '[') +
               std::string(static_cast<size_t>(depth - 1), ']') + R"(,"method":"ping"})";
    };
    // The limit is inclusive: 127 levels are answered, and one more makes the line unreadable,
    // which gives no answer at all rather than an error.
    EXPECT_TRUE(handle_mcp_line(nested(127)).has_value());
    EXPECT_FALSE(handle_mcp_line(nested(128)).has_value());
}

// The environment value "1" decides first, then vorda.writes if it is present, then vorda_writes.
// A present vorda.writes settles the matter even with the wrong type: the text "true" beside
// vorda_writes:true gives false. Only a JSON true switches writes on, so the number 1 does not.
TEST(McpFraming, InitializeSetsWritesByTheFirstRuleThatApplies) {
    struct Case {
        std::optional<std::string> env;
        std::string params;
        bool writes;
    };
    // Environment values other than exactly "1", such as "true" or " 1", neither enable nor forbid
    // writes; the capabilities then decide as if the variable were unset.
    const std::vector<Case> cases = {
        {std::nullopt, R"({})", false},
        {std::nullopt, R"({"capabilities":{"vorda.writes":true}})", true},
        {std::nullopt, R"({"capabilities":{"vorda_writes":true}})", true},
        {std::nullopt, R"({"capabilities":{"vorda.writes":"true","vorda_writes":true}})", false},
        {std::nullopt, R"({"capabilities":{"vorda.writes":false,"vorda_writes":true}})", false},
        {std::nullopt, R"({"capabilities":{"vorda":{"writes":true}}})", false},
        {std::nullopt, R"({"capabilities":{"vorda_writes":1}})", false},
        {std::string("1"), R"({"capabilities":{"vorda.writes":false}})", true},
        {std::string("true"), R"({"capabilities":{"vorda.writes":false}})", false},
        {std::string("true"), R"({"capabilities":{"vorda_writes":true}})", true},
        {std::string(" 1"), R"({})", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.params + " env=" + c.env.value_or("(unset)"));
        ScopedEnv env("VORDA_MCP_WRITES", c.env);
        // Starting from the opposite value proves that initialize assigns the flag in both
        // directions. Without this, a row expecting false would pass even if the call left the
        // session alone.
        mcp_session().writes = !c.writes;
        auto answer = handle_mcp_line(R"({"id":1,"method":"initialize","params":)" + c.params + "}");
        // This must be fatal, because the answer is dereferenced below.
        ASSERT_TRUE(answer);
        EXPECT_EQ(mcp_session().writes.load(), c.writes);
        EXPECT_NE(answer->find(c.writes ? R"("writes":true)" : R"("writes":false)"), std::string::npos) << *answer;
    }
    // A notification changes nothing.
    ScopedEnv env("VORDA_MCP_WRITES", std::nullopt);
    // Empty params in a real request would turn writes off, so a flag that is still true
    // afterwards shows the line without an id was not acted on.
    mcp_session().writes = true;
    EXPECT_FALSE(handle_mcp_line(R"({"method":"initialize","params":{}})"));
    EXPECT_TRUE(mcp_session().writes.load());
    // The session outlives this test, so the flag is put back to false for whatever runs next in
    // the same process.
    mcp_session().writes = false;
}

TEST(McpFraming, InitializeEchoesOnlyATextProtocolVersion) {
    // The expected tail has writes:false written into it, so the variable must be unset here.
    ScopedEnv env("VORDA_MCP_WRITES", std::nullopt);
    // The tail begins with the quote that closes the protocol version and the head ends with the
    // one that opens it, so a version placed between them completes the JSON.
    const std::string tail =
        R"(","serverInfo":{"name":"vorda-mcp","title":"VORDA — Lethal Company modpack diagnostics","version":"1.2.0","writes":false}}})";
    const std::string head = R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":")";
    EXPECT_EQ(handle_mcp_line(R"({"id":1,"method":"initialize"})"), head + "2024-11-05" + tail);
    EXPECT_EQ(handle_mcp_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":2025}})"),
              head + "2024-11-05" + tail);
    // An empty string is still text and is echoed as such; the default 2024-11-05 is used only
    // when the member is absent or not a string.
    EXPECT_EQ(handle_mcp_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":""}})"), head + tail);
    EXPECT_EQ(handle_mcp_line(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})"),
              head + "2025-11-25" + tail);
    // The title has 42 characters, but its dash takes three bytes in UTF-8, which makes 44. A
    // source file compiled under another encoding would show up here.
    EXPECT_EQ(std::string("VORDA — Lethal Company modpack diagnostics").size(), 44u);
}

// Counts are taken from JSON integers and held between 1 and 20000: 25000 becomes 20000 and 0
// becomes 1. A negative number gives the fallback of 100 instead of the lower bound, and so do
// 50.0 and 1e2, although their values are whole. Strings come back untrimmed.
TEST(McpArguments, ReadersTakeOnlyTheirOwnType) {
    JsonValue args = parse(R"({"s":"x ","n":"5","i":25000,"z":0,"neg":-3,"f":50.0,"e":1e2,"ok":42,"b":true,"nb":"true"})");
    EXPECT_EQ(string_argument(args, "s"), "x ");
    EXPECT_EQ(string_argument(args, "i"), "");
    EXPECT_EQ(string_argument(args, "missing"), "");
    struct CountCase {
        const char* name;
        uint64_t expected;
    };
    for (const CountCase& c : std::vector<CountCase>{
             {"n", 100}, {"i", 20000}, {"z", 1}, {"neg", 100}, {"f", 100}, {"e", 100}, {"ok", 42}, {"missing", 100}}) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(count_argument(args, c.name, 100), c.expected);
    }
    EXPECT_EQ(flag_argument(args, "b"), std::optional<bool>(true));
    // An empty optional keeps "not given as a boolean" apart from an explicit false, so a caller
    // can apply its own default.
    EXPECT_EQ(flag_argument(args, "nb"), std::nullopt);
    EXPECT_EQ(flag_argument(args, "missing"), std::nullopt);

    // Arguments that are not an object have no members.
    JsonValue array = parse(R"([{"s":"x"}])");
    // The object inside the array does have an "s", but the readers do not look into elements.
    EXPECT_EQ(string_argument(array, "s"), "");
    EXPECT_EQ(count_argument(array, "s", 7), 7u);
}

// The namespace ends at the first dash and a required version starts after the last, so
// Ns-My-Mod-1.0.0 keeps My-Mod as its name. Empty pieces are accepted, as in Ns--1.0. Ns-Name
// fails only when a version is required, since its single dash is already used for the namespace.
TEST(McpArguments, ModArgumentPieces) {
    struct Case {
        std::string text;
        bool version_required;
        std::optional<std::vector<std::string>> parts;  // namespace, name, version
    };
    const std::vector<Case> cases = {
        {"BepInEx-BepInExPack", false, std::vector<std::string>{"BepInEx", "BepInExPack", ""}},
        {"Ns-Name-1.2.3", false, std::vector<std::string>{"Ns", "Name", "1.2.3"}},
        {"Ns-Name-1.2.3", true, std::vector<std::string>{"Ns", "Name", "1.2.3"}},
        {"Ns-My-Mod-1.0.0", true, std::vector<std::string>{"Ns", "My-Mod", "1.0.0"}},
        {"Ns--1.0", true, std::vector<std::string>{"Ns", "", "1.0"}},
        {"-Name", false, std::vector<std::string>{"", "Name", ""}},
        {"Ns-Name", true, std::nullopt},
        {"NsName", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_mod_argument(c.text, c.version_required);
        // Rejected rows have no parts to compare, so the loop must move on before c.parts is
        // dereferenced.
        if (!c.parts) {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().full(),
                      "Invalid mod id: \"" + c.text + "\" (expected: Ns-Name or Ns-Name-version)");
            continue;
        }
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r->namespace_, (*c.parts)[0]);
        EXPECT_EQ(r->name, (*c.parts)[1]);
        EXPECT_EQ(r->version, (*c.parts)[2]);
        EXPECT_TRUE(r->enabled);
    }
}

// Letter case and surrounding whitespace are ignored and a version may follow, but the name must
// match to its end: one extra X is enough to fail.
TEST(McpArguments, BepInExPackNames) {
    for (const char* yes : {"BepInEx-BepInExPack", "bepinex-bepinexpack", "  BEPINEX-BepInExPack\t",
                            "BepInEx-BepInExPack-5.4.2100"})
        EXPECT_TRUE(is_bepinex_pack(yes)) << yes;
    for (const char* no : {"BepInEx-BepInExPackX", "BepInEx-BepInEx", "Other-BepInExPack", ""})
        EXPECT_FALSE(is_bepinex_pack(no)) << no;
}

// A final newline closes the last line instead of opening an empty one, and it is left out of the
// result. Only \n separates lines, so a \r stays attached. Blank lines count: "\n\nx\n" holds two
// empty lines and x, and its last two give "\nx".
TEST(McpLogs, LastLines) {
    EXPECT_EQ(last_lines("a\nb\nc\nd\n", 3), "b\nc\nd");
    EXPECT_EQ(last_lines("a\nb\nc\nd", 3), "b\nc\nd");
    EXPECT_EQ(last_lines("a\r\nb\r\n", 1), "b\r");
    EXPECT_EQ(last_lines("a\nb", 10), "a\nb");
    EXPECT_EQ(last_lines("", 5), "");
    EXPECT_EQ(last_lines("\n\n", 1), "");
    EXPECT_EQ(last_lines("\n\nx\n", 2), "\nx");
}

// tail_logs and recent_errors read a long UTF-16 log's end in its encoding.
TEST(McpLogs, ALongUtf16LogReadsAsText) {
    testing::TempDir t;
    std::string text;
    // The text is grown past half the read limit because each of these ASCII characters takes two
    // bytes in UTF-16. The file therefore exceeds kMcpLogReadBytes by at least 2048 bytes, and the
    // read has to begin partway through it.
    text.reserve(kMcpLogReadBytes / 2 + 4096);
    while (text.size() < kMcpLogReadBytes / 2 + 1024) text += "[Info   :   BepInEx] Loading [Mimics 2.4.1]\r\n";
    // The accented letter is one UTF-16 unit but two UTF-8 bytes, so it comes out right only if
    // the tail is really converted.
    text += "[Error  :  Mimics] NullReferenceException for Ren\u00e9\r\n";
    testing::write_text(t / "LogOutput.log", test::utf16_with_bom(text, true));
    auto read = read_log_text(t / "LogOutput.log");
    ASSERT_TRUE(read.ok()) << read.error().full();
    EXPECT_EQ(last_lines(*read, 2),
              "[Info   :   BepInEx] Loading [Mimics 2.4.1]\r\n[Error  :  Mimics] NullReferenceException for Ren\u00e9\r");
    // The result must be an exact suffix of the original, with no stray character where the read
    // began. An empty string would also pass this, which is why the last two lines are compared
    // first.
    EXPECT_TRUE(text.ends_with(*read));
}

TEST(McpGithub, FormEncoding) {
    // A space becomes a plus sign, including a trailing one, and reserved characters become a
    // percent sign with two uppercase hex digits.
    EXPECT_EQ(form_urlencode("repo:a/b is:issue is:open crash on load"),
              "repo%3Aa%2Fb+is%3Aissue+is%3Aopen+crash+on+load");
    EXPECT_EQ(form_urlencode("repo:a/b is:issue is:open "), "repo%3Aa%2Fb+is%3Aissue+is%3Aopen+");
    // Escaping works byte by byte, so one Cyrillic letter of two bytes yields two escapes.
    EXPECT_EQ(form_urlencode("\xD0\x9E_2~-."), "%D0%9E_2~-.");
    EXPECT_EQ(form_urlencode(""), "");
    EXPECT_EQ(form_urlencode_char(0x0a), "%0A");
    // A literal plus must be escaped, because an unescaped one would be read back as a space.
    EXPECT_EQ(form_urlencode_char('+'), "%2B");
}

// Each removed character is replaced by one space, so the length holds in characters, not bytes:
// the three-byte euro sign also leaves a single space. With the colon gone, typed words cannot
// form a search qualifier such as repo:.
TEST(McpGithub, CleaningKeepsLettersNumbersAndTheLength) {
    EXPECT_EQ(clean_search_query("crash on load!"), "crash on load ");
    EXPECT_EQ(clean_search_query("Ошибка_2 (NRE)"), "Ошибка_2  NRE ");
    EXPECT_EQ(clean_search_query("a\tb\"c'd/e:f"), "a b c d e f");
    // Non-ASCII digits and letter-like numbers stay; symbols go.
    EXPECT_EQ(clean_search_query("٣ Ⅻ ½ v1.2-x €"), "٣ Ⅻ ½ v1.2-x  ");
}

TEST(McpGithub, OwnerAndRepositoryNames) {
    for (const char* ok : {"a", "Some-Org", "x1"}) EXPECT_TRUE(is_valid_github_owner(ok)) << ok;
    // The last entry has 40 characters, one more than GitHub allows for an owner name.
    for (const char* bad : {"", "-lead", "a_b", "a.b", "a/b", "..", "a b", "0123456789012345678901234567890123456789"})
        EXPECT_FALSE(is_valid_github_owner(bad)) << bad;
    for (const char* ok : {"repo", "my.repo_name-2", "..x", ".github"}) EXPECT_TRUE(is_valid_github_repo(ok)) << ok;
    // The names . and .. are refused because they would act as path steps in a URL, yet longer
    // names may start with dots. The characters /, %, ? and # would change how the URL is read.
    for (const char* bad : {"", ".", "..", "a/b", "a%2F", "a?b", "a#b"}) EXPECT_FALSE(is_valid_github_repo(bad)) << bad;
}

TEST(McpGithub, ApiBaseSeamAcceptsOnlyLoopback) {
    struct Case {
        std::optional<std::string> env;
        std::string base;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "https://api.github.com"},
             {std::string("http://127.0.0.1:8080/"), "http://127.0.0.1:8080"},
             {std::string("http://localhost:1"), "http://localhost:1"},
             {std::string("http://[::1]:9"), "http://[::1]:9"},
             {std::string("https://evil.example"), "https://api.github.com"},
             {std::string("http://127.0.0.1.evil.example"), "https://api.github.com"},
             {std::string("http://localhost@evil.example"), "https://api.github.com"},
             {std::string("http://127.0.0.1:80@evil.example"), "https://api.github.com"},
             {std::string("http://127.0.0.1:@evil.example"), "https://api.github.com"},
             {std::string("http://127.0.0.1/api"), "http://127.0.0.1/api"},
         }) {
        ScopedEnv env("VORDA_GITHUB_API", c.env);
        EXPECT_EQ(github_api_base(), c.base) << c.env.value_or("(unset)");
    }
}

TEST(McpGithub, AnswerReaders) {
    // A null pull_request means an ordinary issue, as the API marks pull requests with an object
    // there. Unknown members such as color are skipped, and the second entry shows that body and
    // labels may be absent.
    auto list = parse_github_issue_list(
        R"([{"number":1,"title":"t","state":"open","html_url":"u","pull_request":null,"body":null,"labels":[{"name":"bug","color":"x"}]},
            {"number":2,"title":"p","state":"open","html_url":"v","pull_request":{"url":"x"},"comments":3}])");
    ASSERT_TRUE(list.ok()) << list.error().full();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_FALSE((*list)[0].pull_request);
    EXPECT_FALSE((*list)[0].body.has_value());
    EXPECT_EQ((*list)[0].labels.at(0).name, "bug");
    EXPECT_TRUE((*list)[1].pull_request);
    EXPECT_EQ((*list)[1].comments, 3u);

    auto missing = parse_github_issue_list(R"([{"number":1,"state":"open","html_url":"u"}])");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().full().find("missing field `title`"), std::string::npos) << missing.error().full();
    // A repeated field is an error here, unlike in the request lines above, where the later one
    // counts.
    auto twice = parse_github_search(R"({"items":[{"number":1,"number":2,"title":"t","state":"s","html_url":"u"}]})");
    ASSERT_FALSE(twice.ok());
    EXPECT_NE(twice.error().full().find("duplicate field `number`"), std::string::npos) << twice.error().full();
    EXPECT_FALSE(parse_github_search(R"({"total_count":0})").ok());
    EXPECT_FALSE(parse_github_search(R"({"items":[]} [])").ok());
    EXPECT_FALSE(parse_github_search("").ok());
}

// Issues 1 and 3 are pull requests, so a limit of 2 must yield 2 and 4. Applying the limit first
// would take 1 and 2 and leave a single issue.
TEST(McpGithub, CollectDropsPullRequestsBeforeCounting) {
    std::vector<GithubIssue> in(5);
    for (size_t i = 0; i < in.size(); ++i) in[i].number = i + 1;
    in[0].pull_request = true;
    in[2].pull_request = true;
    auto out = collect_issues(in, 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].number, 2u);
    EXPECT_EQ(out[1].number, 4u);
}

TEST(McpGithub, IssueListText) {
    std::vector<GithubIssue> issues(3);
    // The fields are filled by position, so reordering the members of GithubIssue would change
    // what these rows mean. This one checks that the title is trimmed and that whitespace runs in
    // the body, line breaks included, shrink to one space.
    issues[0] = {12, "  Crash on load \n", "open", "https://github.com/a/b/issues/12", 4, "2024-03-05T10:00:00Z",
                 std::string("  First line\n\n second\tline  "), {{"bug"}, {"help wanted"}}, false};
    // An empty date prints nothing before the comma, a body of only whitespace gets no line, and
    // no labels means no parentheses.
    issues[1] = {3, "No date", "closed", "https://github.com/a/b/issues/3", 0, "", std::string(" \n\t "), {}, false};
    // Dates are normally cut to their first 10 bytes, but here that cut would split the two-byte
    // letter, so the text is shown whole. The body is one character over the limit of 280 and is
    // shortened with an ellipsis.
    issues[2] = {4, "Long", "open", "u", 1, "2024-01-0\xC3\xA9xx", std::string(281, 'x'), {}, false};
    std::string text = format_issue_list("a", "b", issues, "  crash  ");
    std::string expected =
        "3 issue(s) of github.com/a/b matching \"crash\":\n"
        "\n#12 [open] Crash on load (bug, help wanted)\n  updated 2024-03-05, 4 comment(s) \u00b7 "
        "https://github.com/a/b/issues/12\n"
        "  First line second line\n"
        "\n#3 [closed] No date\n  updated , 0 comment(s) \u00b7 https://github.com/a/b/issues/3\n"
        "\n#4 [open] Long\n  updated 2024-01-0\xC3\xA9xx, 1 comment(s) \u00b7 u\n"
        "  " + std::string(280, 'x') + "\u2026\n";
    EXPECT_EQ(text, expected);

    issues[2].body = std::string(280, 'y');
    // Exactly 280 characters still fit: the newline right after the last y shows that no ellipsis
    // was added.
    EXPECT_NE(format_issue_list("a", "b", issues, "").find("  " + std::string(280, 'y') + "\n"), std::string::npos);

    // A query of only spaces counts as none, so the heading names the sort order instead of a
    // match.
    EXPECT_EQ(format_issue_list("o", "r", {}, " "), "0 issue(s) of github.com/o/r (most recently updated first):\n  (none)\n");
}

}  // namespace
}  // namespace vorda
