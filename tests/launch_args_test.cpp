/*
 * Pins the text rules at both ends of a launch command. The splitter turns one typed string into
 * words and fails only on a quote left open. The quoting helpers go the other way and build the
 * line shown to the user, adding quotes just to the words that need them.
 */
#include "launch/args.hpp"

#include <gtest/gtest.h>

using namespace vorda;
using Words = std::vector<std::string>;

TEST(SplitLaunchArgs, Table) {
    struct Case { std::string text; Words want; };
    // Outside quotes a backslash takes away the meaning of a blank or a quote and otherwise stays,
    // even as the last character. Inside double quotes it does so for a quote or another
    // backslash, so \n keeps both characters. Inside single quotes it is plain text.
    const Case cases[] = {
        {"", {}},
        {" \t  ", {}},
        {"-a -b", {"-a", "-b"}},
        {"a\u00a0b", {"a", "b"}},            // no-break space separates
        {"a\u3000b\u2029c", {"a", "b", "c"}},
        {"\"\"", {""}},
        {"''", {""}},
        {"x \"\" y", {"x", "", "y"}},
        {"a\\ b", {"a b"}},
        {"a\\b", {"a\\b"}},
        {"end\\", {"end\\"}},
        {"\"q\\\"x\"", {"q\"x"}},
        {"\"a\\nb\"", {"a\\nb"}},
        {"'a\\b'", {"a\\b"}},
        {"'it'\"'\"s", {"it's"}},
        {"it's'", {"its"}},
        {"pre\"mid dle\"post", {"premid dlepost"}},
        {"\"it's\"", {"it's"}},
        {"\\\"x", {"\"x"}},
        {"--name \"my profile\" -v", {"--name", "my profile", "-v"}},
        {"\"a\\\\b\"", {"a\\b"}},
        {"árvíztűrő \"tükör fúrógép\"", {"árvíztűrő", "tükör fúrógép"}},
    };
    for (const auto& c : cases) {
        auto r = split_launch_args(c.text);
        ASSERT_TRUE(r.ok()) << c.text;
        EXPECT_EQ(r.value(), c.want) << c.text;
    }
}

TEST(SplitLaunchArgs, UnterminatedQuoteFails) {
    // In the last text the backslash does not protect the quote after it: 'a\' is a complete
    // piece, and the quote after the blank opens a second one that never closes.
    for (std::string text : {"\"open", "ok 'still open", "a b \"c", "'a\\' '"}) {
        auto r = split_launch_args(text);
        ASSERT_FALSE(r.ok()) << text;
        EXPECT_EQ(r.error().full(), "Invalid launch arguments: unterminated quote.");
    }
}

TEST(ShellQuote, PlainAndQuotedWords) {
    EXPECT_EQ(shell_quote("winhttp=n,b"), "winhttp=n,b");
    EXPECT_EQ(shell_quote("/usr/bin/steam"), "/usr/bin/steam");
    EXPECT_EQ(shell_quote("-_./:=,+@%aZ9"), "-_./:=,+@%aZ9");
    EXPECT_EQ(shell_quote("my profile"), "\"my profile\"");
    EXPECT_EQ(shell_quote(""), "\"\"");
    EXPECT_EQ(shell_quote("é"), "\"é\"");
    EXPECT_EQ(shell_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(format_env_assignment("X", "a b"), "X=\"a b\"");
}

TEST(DisplayCommand, AssignmentsProgramArguments) {
    LaunchCommand cmd;
    cmd.program = "/usr/bin/steam";
    cmd.args = {"-applaunch", "1966720"};
    cmd.env["WINEDLLOVERRIDES"] = "winhttp=n,b";
    EXPECT_EQ(display_command(cmd), "WINEDLLOVERRIDES=winhttp=n,b /usr/bin/steam -applaunch 1966720");

    LaunchCommand odd;
    odd.program = "my steam";
    // The byte FF is not valid UTF-8, so it is shown as U+FFFD (EF BF BD). B is set before A, yet
    // A is printed first.
    odd.args = {"bad\xff", ""};
    odd.env["B"] = "2";
    odd.env["A"] = "x y";
    EXPECT_EQ(display_command(odd), "A=\"x y\" B=2 \"my steam\" \"bad\xEF\xBF\xBD\" \"\"");
}
