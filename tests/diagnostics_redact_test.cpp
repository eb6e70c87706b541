/*
 * Checks that stored secrets are gathered and then replaced by *** in log text, JSON and the
 * config dump. The flow under test has two steps: collect_redaction_values builds a list from the
 * config, the credentials file and the webhooks file next to it, and redact_log_text or
 * redact_config_json takes that list as its known values. The list has to arrive sorted by falling
 * length, because a short value may be part of a longer one. Text rules that need no list are
 * tested on their own through red.
 */
#include "diagnostics/redact.hpp"

#include <gtest/gtest.h>

#include "support/redaction_cases.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {

// Without known values nothing but the built-in context and shape rules can replace anything,
// which is what the case table relies on.
std::string red(std::string_view text, const std::vector<std::string>& known = {}) {
    return redact_log_text(text, known);
}

AppConfig config_with_secrets() {
    AppConfig c;
    c.legacy_write_token = "legacywrite0001";
    Profile p;
    p.id = "0123abcd";
    p.name = "Friends";
    p.path = "/home/u/profiles/0123abcd";
    Link l;
    l.remote.server = "https://git.example.org";
    l.remote.owner = "owner";
    l.remote.repo = "pack";
    l.remote.read_token = "readtoken-abcdef";
    p.link = l;
    c.profiles.push_back(p);
    // The copy brings a link along, so the next lines may dereference it; it gives the config a
    // linked profile whose read token is empty.
    Profile q = p;
    q.id = "99990000";
    q.link->remote.read_token = "";
    c.profiles.push_back(q);
    return c;
}

}  // namespace

TEST(RedactText, ContextAndShapeRules) {
    for (const auto& c : redaction_cases()) EXPECT_EQ(red(c.in), c.out) << c.in;
}

TEST(RedactText, KnownValuesAnywhereLongestFirst) {
    // The second value is part of the first. Replaced in the wrong order, the long one would
    // become ghp_longer***alue and most of it would stay readable.
    std::vector<std::string> known = {"ghp_longertokenvalue", "tokenv"};
    // Sorted the way collect_redaction_values sorts them.
    EXPECT_EQ(red("url https://x.org/a?k=ghp_longertokenvalue&z", known), "url https://x.org/a?k=***&z");
    // Known values match inside a word too; no separator is needed on either side.
    EXPECT_EQ(red("in-wordXghp_longertokenvalueY", known), "in-wordX***Y");
    EXPECT_EQ(red("short tokenv tail", known), "short *** tail");
}

TEST(RedactJson, MembersNamedLikeSecrets) {
    auto doc = parse_json_value(R"({"a":{"token":"x","password":"","list":[{"refresh":"r"}]},"read_token":5,"name":"n"})");
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> found;
    collect_secret_json_values(doc.value(), found);
    EXPECT_EQ(found, (std::vector<std::string>{"r", "", "x"}));  // keys in ascending order: list, password, token
    redact_json_secrets(doc.value());
    // Only non-empty strings turn into ***: the empty password stays empty, and read_token keeps
    // its number although its name matches.
    EXPECT_EQ(write_json(doc.value(), false, true),
              R"({"a":{"list":[{"refresh":"***"}],"password":"","token":"***"},"name":"n","read_token":5})");
}

TEST(RedactCollect, StoredSecretsOfEveryKind) {
    TempHome home;
    fs::path creds = home.config() / "credentials.json";
    write_text(creds, R"([
  {"server": "https://git.example.org", "kind": "oauth", "access": "oauth-access-123456",
   "refresh": "oauth-refresh-654321", "login": "me", "client_secret": "clientsecret42"},
  {"server": "https://gl.example.com", "kind": "token", "access": "glpat-xxxxyyyyzzzz", "login": "me"},
  {"server": "https://short.example.com", "kind": "token", "access": "abc", "login": "me"}
])");
    write_text(home.config() / "webhooks.json",
               R"({"0123abcd": "https://discord.com/api/webhooks/1234567890/Wh-TOKEN_abcdefgh"})");
    auto values = collect_redaction_values(config_with_secrets(), creds);
    // A webhook is expected as the whole URL, as its last path part alone, with JSON-escaped
    // slashes, and percent-encoded with upper-case and with lower-case hex digits, since a plain
    // text search finds none of these through another.
    for (std::string want : {"legacywrite0001", "readtoken-abcdef", "oauth-access-123456", "oauth-refresh-654321",
                             "clientsecret42", "glpat-xxxxyyyyzzzz",
                             "https://discord.com/api/webhooks/1234567890/Wh-TOKEN_abcdefgh", "Wh-TOKEN_abcdefgh",
                             "https:\\/\\/discord.com\\/api\\/webhooks\\/1234567890\\/Wh-TOKEN_abcdefgh",
                             "https%3A%2F%2Fdiscord.com%2Fapi%2Fwebhooks%2F1234567890%2FWh-TOKEN_abcdefgh",
                             "https%3a%2f%2fdiscord.com%2fapi%2fwebhooks%2f1234567890%2fWh-TOKEN_abcdefgh"})
        EXPECT_NE(std::find(values.begin(), values.end(), want), values.end()) << want;
    // A value of three characters is left out of the list; as a known value it would also match
    // inside ordinary words.
    EXPECT_EQ(std::find(values.begin(), values.end(), "abc"), values.end());
    // Replacement works through the list in order, so no value may come before a longer one.
    for (size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i - 1].size(), values[i].size());
    for (size_t i = 0; i < values.size(); ++i)
        for (size_t j = i + 1; j < values.size(); ++j) EXPECT_NE(values[i], values[j]);

    // A missing or broken credentials file only means fewer values.
    write_text(creds, "{broken");
    // The unreadable file costs its own entries and nothing more: the tokens held in the config
    // are still collected.
    auto fewer = collect_redaction_values(config_with_secrets(), creds);
    EXPECT_NE(std::find(fewer.begin(), fewer.end(), "readtoken-abcdef"), fewer.end());
    EXPECT_EQ(std::find(fewer.begin(), fewer.end(), "oauth-access-123456"), fewer.end());
}

TEST(RedactCollect, EverySecretLeavesTheLogWhateverItsForm) {
    TempHome home;
    fs::path creds = home.config() / "credentials.json";
    // The access token holds a plus and a slash because both change under percent-encoding, and
    // the slash also changes when JSON escapes it.
    write_text(creds, R"([{"server": "https://git.example.org", "kind": "oauth", "access": "oauth+access/1234",
   "refresh": "oauth-refresh-654321", "login": "me"}])");
    const std::string hook = "https://discord.com/api/webhooks/1234567890/Wh-TOKEN_abcdefgh";
    write_text(home.config() / "webhooks.json", "{\"0123abcd\": \"" + hook + "\"}");
    auto known = collect_redaction_values(config_with_secrets(), creds);
    // The line with the other host name does not contain the stored URL, so its token has to be
    // caught without it.
    const std::string log =
        "2024-05-01 10:00:00 push with legacywrite0001\n"
        "2024-05-01 10:00:01 GET https://git.example.org/raw?ref=main&rt=readtoken-abcdef\n"
        "2024-05-01 10:00:02 {\"t\":\"oauth+access\\/1234\"}\n"
        "2024-05-01 10:00:03 q=oauth%2Baccess%2F1234 and oauth-refresh-654321\n"
        "2024-05-01 10:00:04 posting to " + hook + "?wait=true\n"
        "2024-05-01 10:00:05 posting to https://discordapp.com/api/webhooks/1234567890/Wh-TOKEN_abcdefgh\n"
        "2024-05-01 10:00:06 {\"url\":\"https:\\/\\/discord.com\\/api\\/webhooks\\/1234567890\\/Wh-TOKEN_abcdefgh\"}\n";
    std::string out = redact_log_text(log, known);
    // Fragments are searched for as well as whole values, so a replacement that leaves one half of
    // a token behind fails here.
    for (std::string secret : {"legacywrite0001", "readtoken-abcdef", "oauth+access", "access/1234", "access%2F1234",
                               "access\\/1234", "oauth-refresh", "Wh-TOKEN_abcdefgh"})
        EXPECT_EQ(out.find(secret), std::string::npos) << secret << "\n" << out;
    // The URL goes as one piece, while the timestamp before it and the query after it stay
    // readable.
    EXPECT_NE(out.find("2024-05-01 10:00:04 posting to ***?wait=true"), std::string::npos) << out;
}

TEST(RedactConfig, SortedMembersAndSecretsReplaced) {
    TempHome home;
    AppConfig c = config_with_secrets();
    // No credentials file has been written in this home, so the known values come from the config
    // alone.
    auto known = collect_redaction_values(c, home.config() / "credentials.json");
    std::string text = redact_config_json(c, known);
    EXPECT_EQ(text.find("legacywrite0001"), std::string::npos);
    EXPECT_EQ(text.find("readtoken-abcdef"), std::string::npos);
    EXPECT_NE(text.find("\"legacy_write_token\": \"***\""), std::string::npos) << text;
    EXPECT_NE(text.find("\"read_token\": \"***\""), std::string::npos) << text;
    EXPECT_LT(text.find("\"active_profile\""), text.find("\"profiles\""));
    EXPECT_LT(text.find("\"profiles\""), text.find("\"settings\""));
    EXPECT_LT(text.find("\"settings\""), text.find("\"version\""));
    // The text must still parse after the replacements, so *** may not break a quote or an escape.
    auto back = parse_json_value(text);
    EXPECT_TRUE(back.ok()) << text;
}
