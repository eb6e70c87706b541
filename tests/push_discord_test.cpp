/*
 * Exercises Discord announcements from the stored address to the posted message. An address is
 * checked and stored under an id, the announcement text is built from a manifest and a mod diff,
 * and the post's answer becomes a success or a readable error. The fixture starts a fake Discord
 * and redirects the base address to it, so tests can use real-looking discord.com addresses while
 * the requests reach the fake. Several tests also check that the webhook's id or token stays out
 * of errors and the log.
 */
#include "push/discord.hpp"

#include <gtest/gtest.h>

#include "lib/applog.hpp"
#include "fakes/fake_discord.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// The id and token must match the pair the fixture registers with the fake, or posts to this
// address would be rejected. The same two strings are searched for in error texts and the log.
const std::string kHook = "https://discord.com/api/webhooks/123456/tok-EN_x";

TEST(WebhookAddress, AcceptsOnlyDiscordWebhooks) {
    // The cases pin the rule down: https only, an exact lower-case host from a short list, a
    // numeric id and a non-empty token of letters, digits, '-' and '_'. Further path segments
    // after the token are accepted, but a '?' inside it is not.
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {
        {"https://discord.com/api/webhooks/1/a", true},
        {"https://discordapp.com/api/webhooks/123/abc-DEF_9", true},
        {"https://ptb.discord.com/api/webhooks/123/abc", true},
        {"https://canary.discord.com/api/webhooks/123/abc", true},
        {"https://discord.com/api/webhooks/123/abc/slack/more", true},
        {"http://discord.com/api/webhooks/123/abc", false},
        {"https://Discord.com/api/webhooks/123/abc", false},
        {"https://discord.com.evil.example/api/webhooks/123/abc", false},
        {"https://evil.example/api/webhooks/123/abc", false},
        {"https://discord.com/api/webhooks/123", false},
        {"https://discord.com/api/webhooks/123/", false},
        {"https://discord.com/api/webhooks/12a/abc", false},
        {"https://discord.com/api/webhooks/123/ab?c", false},
        {"https://discord.com/api/webhooks//abc", false},
        {"https://discord.com/api/hooks/123/abc", false},
        {"https://discord.com", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_discord_webhook_url(c.url), c.ok) << c.url;
}

class DiscordTest : public ::testing::Test {
protected:
    // Declared before the fake, so the temporary home is destroyed after it.
    TempHome home;
    fakes::FakeDiscord discord;
    void SetUp() override {
        ASSERT_TRUE(discord.start());
        discord.add_webhook("123456", "tok-EN_x");
        // The override is set through a free function and outlives the fixture object, so TearDown
        // has to clear it. Otherwise later code would keep posting to a server that is gone.
        set_discord_base_for_testing(discord.url());
        start_log();
    }
    void TearDown() override { set_discord_base_for_testing(std::nullopt); }
    std::string log_text() { return read_text(home.cache() / "vorda.log"); }
    Manifest manifest() {
        Manifest m;
        // The spaces around the name are deliberate test data: the announcement text trims them,
        // while the log line keeps them.
        m.pack = "  Crew Pack ";
        m.version = "2026.11.06-180000";
        return m;
    }
};

TEST_F(DiscordTest, StoresTrimmedAddressesOwnerOnly) {
    ASSERT_TRUE(set_webhook_url("aaaaaaaa", "  " + kHook + " \n").ok());
    EXPECT_EQ(webhook_url_for("aaaaaaaa"), kHook);
    fs::path file = home.config() / "webhooks.json";
    // Masking with perms::all leaves the permission bits, which must be exactly read and write for
    // the owner, since the address contains the token.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A refused address must leave the stored one untouched, which the lookup after the error
    // confirms.
    auto bad = set_webhook_url("aaaaaaaa", "https://evil.example/api/webhooks/1/x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "This is not a Discord webhook URL (https://discord.com/api/webhooks/…).");
    EXPECT_EQ(webhook_url_for("aaaaaaaa"), kHook);

    // Text that is blank after trimming clears the entry, just as nullopt does, and is not
    // reported as an invalid address.
    ASSERT_TRUE(set_webhook_url("aaaaaaaa", std::string("   ")).ok());
    EXPECT_EQ(webhook_url_for("aaaaaaaa"), std::nullopt);
    // Clearing an id without an entry still writes the file.
    fs::remove(file);
    ASSERT_TRUE(set_webhook_url("bbbbbbbb", std::nullopt).ok());
    EXPECT_EQ(read_text(file), "{}");
}

TEST_F(DiscordTest, BrokenStoreIsKeptAsideNotOverwritten) {
    fs::path file = home.config() / "webhooks.json";
    // The JSON lacks its closing brace, so it cannot be parsed. A lookup then finds no address
    // instead of failing.
    write_text(file, "{\"aaaaaaaa\": 5");
    EXPECT_EQ(webhook_url_for("aaaaaaaa"), std::nullopt);
    ASSERT_TRUE(set_webhook_url("bbbbbbbb", kHook).ok());
    // After one lookup and one write there must be exactly one copy set aside, with the original
    // bytes, so that entries can still be recovered by hand.
    int aside = 0;
    for (auto& e : fs::directory_iterator(home.config()))
        if (e.path().filename().string().starts_with("webhooks.json.broken-")) {
            ++aside;
            EXPECT_EQ(read_text(e.path()), "{\"aaaaaaaa\": 5");
        }
    EXPECT_EQ(aside, 1);
    EXPECT_EQ(webhook_url_for("bbbbbbbb"), kHook);
}

TEST_F(DiscordTest, PostsTheMessageObjectDiscordExpects) {
    ASSERT_TRUE(send_webhook(" " + kHook + " ", "hello <@everyone>").ok());
    auto posts = discord.posts();
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].path, "/api/webhooks/123456/tok-EN_x");
    EXPECT_EQ(posts[0].content_type, "application/json");
    EXPECT_EQ(posts[0].user_agent, "vorda/1.2.0");
    // The empty parse list tells Discord to notify nobody, so mention text passes through
    // unchanged without pinging anyone. The body is compared as a whole string, so key order
    // matters too.
    EXPECT_EQ(posts[0].body, "{\"allowed_mentions\":{\"parse\":[]},\"content\":\"hello <@everyone>\",\"username\":\"VORDA\"}");
    EXPECT_EQ(posts[0].status, 204);
}

TEST_F(DiscordTest, MapsAnswersToMessagesWithoutTheAddress) {
    struct Case {
        int status;
        std::string text;
    } cases[] = {
        {429, "Discord rate limit: try again in a minute."},
        {500, "Discord did not confirm the message; it may have been posted: Discord: HTTP 500: Internal Server Error"},
        {201, "Discord: HTTP 201"},
    };
    // Each prepared answer serves one request. 201 counts as a failure although it is a 2xx code;
    // the next test shows 200 and 204 as successes.
    for (const auto& c : cases) {
        discord.fail_next(c.status);
        auto st = send_webhook(kHook, "x");
        ASSERT_FALSE(st.ok()) << c.status;
        EXPECT_EQ(st.error().full(), c.text);
    }
    // This address has a valid form, so it is sent, and the fake refuses the unknown token. An
    // unknown id gives the same text.
    auto wrong_token = send_webhook("https://discord.com/api/webhooks/123456/other", "x");
    ASSERT_FALSE(wrong_token.ok());
    EXPECT_EQ(wrong_token.error().full(), "Discord rejected the webhook (deleted or wrong URL?).");
    auto unknown = send_webhook("https://discord.com/api/webhooks/999/tok", "x");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error().full(), "Discord rejected the webhook (deleted or wrong URL?).");
    auto invalid = send_webhook("https://example.com/api/webhooks/1/x", "x");
    ASSERT_FALSE(invalid.ok());
    // Three prepared answers plus the wrong token and the unknown id make 5. The example.com
    // address adds none because it is refused before anything is sent.
    EXPECT_EQ(discord.posts().size(), 5u);

    // Nothing listens here: the transport error names neither the address nor the token.
    discord.stop();
    auto down = send_webhook(kHook, "x");
    ASSERT_FALSE(down.ok());
    EXPECT_EQ(down.error().message(), "Discord is not reachable");
    EXPECT_EQ(down.error().full().find("tok-EN_x"), std::string::npos) << down.error().full();
    EXPECT_EQ(down.error().full().find("123456"), std::string::npos) << down.error().full();
}

// Past the send, only Discord's own refusal says the message was not posted:
// a failure of Discord or of a proxy in front of it, or a connection closed
// without an answer, may come after the message was posted, and cannot be
// read back.
TEST_F(DiscordTest, AnswersThatDoNotConfirmSayTheMessageMayHaveBeenPosted) {
    const std::string unconfirmed = "Discord did not confirm the message; it may have been posted: ";
    // The text ends in a colon because a transport detail follows that is not fixed here; cases
    // using it therefore compare only the beginning.
    const std::string cut = unconfirmed + "The server discord.com closed the connection without an answer: ";
    struct Case {
        int status;  // 0: the connection closed without an answer
        bool posted;
        std::string text;  // empty: success
        bool prefix_only = false;
    } cases[] = {
        {204, true, ""},
        {200, true, ""},
        {400, false, "Discord: HTTP 400: Invalid Form Body"},
        {404, false, "Discord rejected the webhook (deleted or wrong URL?)."},
        {500, false, unconfirmed + "Discord: HTTP 500: Internal Server Error"},
        {500, true, unconfirmed + "Discord: HTTP 500: Internal Server Error"},
        {502, false, unconfirmed + "Discord: HTTP 502: 502 Bad Gateway"},
        {502, true, unconfirmed + "Discord: HTTP 502: 502 Bad Gateway"},
        {504, false, unconfirmed + "Discord: HTTP 504: 504 Gateway Time-out"},
        {504, true, unconfirmed + "Discord: HTTP 504: 504 Gateway Time-out"},
        {0, false, cut, true},
        {0, true, cut, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << (c.posted ? " after posting" : " without posting"));
        // Clearing the record lets each case expect exactly one request of its own.
        discord.clear();
        // 204 needs no preparation, being the fake's normal answer to a known webhook.
        if (c.status == 204) {
        } else if (c.posted) {
            discord.post_then_answer(c.status);
        } else {
            discord.fail_next(c.status);
        }
        auto st = send_webhook(kHook, "hello");
        auto posts = discord.posts();
        // One request per case means there is no retry. After an unconfirmed answer a second
        // attempt could post the message twice.
        ASSERT_EQ(posts.size(), 1u);
        EXPECT_EQ(posts[0].posted, c.posted);
        if (c.text.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().full();
            continue;
        }
        ASSERT_FALSE(st.ok());
        const std::string full = st.error().full();
        if (c.prefix_only) {
            EXPECT_TRUE(full.starts_with(c.text)) << full;
        } else {
            EXPECT_EQ(full, c.text);
        }
        // A '<' would mean that markup from an error page had reached the user.
        EXPECT_EQ(full.find('<'), std::string::npos) << full;
        EXPECT_EQ(full.find("tok-EN_x"), std::string::npos) << full;
        EXPECT_EQ(full.find("123456"), std::string::npos) << full;
    }
}

TEST_F(DiscordTest, AnnouncementQuotesTheMessageAndListsModChanges) {
    Manifest m = manifest();
    // The message is trimmed as a whole, then every line gets its own quote mark, so the second
    // line is quoted too.
    m.message = "  First line\nsecond line  ";
    ModListDiff none;
    EXPECT_EQ(announcement_text(m, none, std::nullopt),
              "📦 **Crew Pack** – new version **2026.11.06-180000**\n"
              "> First line\n> second line\n"
              "Config or file changes only.\n"
              "Update in VORDA: Update → ⬇ Update now.");

    ModListDiff d;
    // Changes are listed as added, updated, removed, toggled. Only the first two show versions;
    // the removed and switched-off mods appear by name alone.
    d.added.push_back(new_mod_ref("Team", "NewMod", "1.0.0"));
    d.updated.emplace_back(new_mod_ref("Team", "Up", "1.0.0"), new_mod_ref("Team", "Up", "2.0.0"));
    d.removed.push_back(new_mod_ref("Team", "Gone", "3.0.0"));
    ModRef off = new_mod_ref("Team", "Off", "1.0.0");
    off.enabled = false;
    d.toggled.push_back(off);
    m.message = "";
    // With an empty message the quote block disappears completely. The link stands in angle
    // brackets, which stops Discord from adding a preview.
    EXPECT_EQ(announcement_text(m, d, std::string("https://example.org/p")),
              "📦 **Crew Pack** – new version **2026.11.06-180000**\n"
              "**Mods:** " + mod_changes_summary(d) + "\n"
              "➕ NewMod 1.0.0\n⬆️ Up 1.0.0 → 2.0.0\n➖ Gone\n⏸️ Off\n"
              "Update in VORDA: Update → ⬇ Update now. <https://example.org/p>");
}

TEST_F(DiscordTest, LongAnnouncementsAreCutByCharacters) {
    Manifest m = manifest();
    ModListDiff none;
    std::string base = announcement_text(m, none, std::nullopt);
    // Counts UTF-8 characters by skipping continuation bytes, those of the form 10xxxxxx. "é"
    // takes two bytes but counts as one.
    auto chars = [](const std::string& s) {
        size_t n = 0;
        for (unsigned char c : s) n += (c & 0xC0) != 0x80;
        return n;
    };
    // The quoted message adds "> " and a line break around its text.
    size_t fixed = chars(base) + 3;
    // The text now has exactly 2000 characters, the most Discord accepts in a message, and must
    // come through uncut.
    m.message = std::string(2000 - fixed, 'x');
    std::string exact = announcement_text(m, none, std::nullopt);
    EXPECT_EQ(chars(exact), 2000u);
    EXPECT_EQ(exact.find("…"), std::string::npos);
    // One character more, written with two-byte characters at the end.
    m.message = std::string(2000 - fixed - 1, 'x') + "éé";
    // One 'x' fewer and two "é" more give 2001 characters, just over the limit.
    std::string cut = announcement_text(m, none, std::nullopt);
    // The 1992 are 1990 characters of text plus the line break and the ellipsis. A count in bytes
    // would come out higher, as the ellipsis alone takes three.
    EXPECT_EQ(chars(cut), 1992u);
    EXPECT_TRUE(cut.ends_with("\n…"));
    ASSERT_TRUE(send_webhook(kHook, cut).ok());
}

TEST_F(DiscordTest, AnnouncesOnlyWithAWebhookAndLogsWithoutTheAddress) {
    ModListDiff none;
    // Having no webhook is a normal outcome: the call succeeds with NotSent, posts nothing and
    // leaves no Discord line in the log.
    auto not_sent = announce_on_discord("aaaaaaaa", manifest(), none, std::nullopt);
    ASSERT_TRUE(not_sent.ok());
    EXPECT_EQ(*not_sent, Announced::NotSent);
    EXPECT_TRUE(discord.posts().empty());
    EXPECT_EQ(log_text().find("Discord"), std::string::npos);

    ASSERT_TRUE(set_webhook_url("aaaaaaaa", kHook).ok());
    auto sent = announce_on_discord("aaaaaaaa", manifest(), none, std::string(kAnnouncementLink));
    ASSERT_TRUE(sent.ok()) << sent.error().full();
    EXPECT_EQ(*sent, Announced::Sent);
    ASSERT_EQ(discord.posts().size(), 1u);
    // The odd spacing comes from the untrimmed pack name: "announced " followed by "  Crew Pack "
    // gives three spaces before the name and two after it.
    EXPECT_NE(log_text().find("Discord: announced   Crew Pack  2026.11.06-180000"), std::string::npos) << log_text();

    discord.fail_next(429);
    // A failed announcement is both returned to the caller and logged. The token search that
    // follows covers the whole log, including the line from the successful post.
    auto failed = announce_on_discord("aaaaaaaa", manifest(), none, std::nullopt);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(log_text().find("Discord announcement failed: Discord rate limit: try again in a minute."), std::string::npos);
    EXPECT_EQ(log_text().find("tok-EN_x"), std::string::npos);
}

}  // namespace
}  // namespace vorda
