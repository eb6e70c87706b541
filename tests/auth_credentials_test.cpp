// Stored logins, refresh and renewal, the token login, server addresses and
// the legacy token migration, against fake forges on loopback.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "lib/applog.hpp"
#include "auth/oauth.hpp"
#include "auth/credentials.hpp"
#include "fakes/fake_forge.hpp"
#include "lib/state_file.hpp"
#include "support/config_helpers.hpp"
#include "support/temp_home.hpp"

// POSIX leaves it to the program to declare this variable. The two-process test copies it to build
// the environment of its children.
extern char** environ;

namespace vorda {
namespace {

using fakes::ForgeKind;

// The client id registered for the Forgejo logins here. Those logins are stored without a client
// id of their own, so a refresh depends on the code under test falling back to its built-in id.
const std::string kTea = "d57cb8c4-630c-4168-8324-ec79935e18d4";

Credentials token_login(const std::string& server, const std::string& access, const std::string& login = "alice") {
    Credentials c;
    c.server = server;
    c.kind = AuthKind::Token;
    c.access = access;
    c.login = login;
    return c;
}

// Runs the store functions on a credentials file inside a temporary home. googletest builds a new
// fixture for each test, so every test starts with its own home and no stored logins.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { start_log(); }
    // Clears whatever clock a test installed. The seam is global, so a fixed time would otherwise
    // reach the tests that run after this one in the same process.
    void TearDown() override { set_clock_seam_for_testing({}); }
    TokenStore store() const { return TokenStore{home.config() / "credentials.json"}; }
    // Takes the store lock first and keeps it in a local, so it is released only after
    // save_credentials has returned. A lock that cannot be taken comes back as the status, and
    // nothing is saved.
    Status save(Credentials c) {
        auto lock = lock_credentials_store(store());
        if (!lock.ok()) return std::move(lock).error();
        return save_credentials(store(), std::move(c));
    }
    testing::TempHome home;
};

// Compares the stored file byte by byte, so a changed key order, indent or null rule shows up
// here. An absent refresh token, expiry or client id is written as null, while an absent
// server_kind leaves its key out. The first address is given with spaces and three trailing
// slashes, and both the key and the server field must hold the trimmed form.
TEST_F(StoreTest, FileFormatKeysAndPermissions) {
    ASSERT_TRUE(save(token_login("  http://b.example/// ", "tok-b", "bob")).ok());
    Credentials a = token_login("https://a.example", "tok-a");
    a.kind = AuthKind::OAuth;
    a.refresh = "r";
    a.expires_at = 1700000000;
    a.client_id = "cid";
    a.server_kind = ServerKind::GitLab;
    ASSERT_TRUE(save(a).ok());
    std::string text = testing::read_text(store().path);
    EXPECT_EQ(text,
              "{\n"
              "  \"http://b.example\": {\n"
              "    \"server\": \"http://b.example\",\n"
              "    \"kind\": \"token\",\n"
              "    \"access\": \"tok-b\",\n"
              "    \"refresh\": null,\n"
              "    \"expires_at\": null,\n"
              "    \"client_id\": null,\n"
              "    \"login\": \"bob\"\n"
              "  },\n"
              "  \"https://a.example\": {\n"
              "    \"server\": \"https://a.example\",\n"
              "    \"kind\": \"oauth\",\n"
              "    \"access\": \"tok-a\",\n"
              "    \"refresh\": \"r\",\n"
              "    \"expires_at\": 1700000000,\n"
              "    \"client_id\": \"cid\",\n"
              "    \"server_kind\": \"GitLab\",\n"
              "    \"login\": \"alice\"\n"
              "  }\n"
              "}");
    struct stat st {};
    ASSERT_EQ(::stat(store().path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode. What remains must be 0600, since the file
    // holds tokens in plain text and only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Lookups must trim the address in the same way as saving does, or a login stored under the
    // short form would not be found from what a user typed.
    auto found = find_credentials(store(), " http://b.example// ");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->server, "http://b.example");
    EXPECT_EQ(found->refresh, std::nullopt);
    EXPECT_EQ(found->server_kind, std::nullopt);
    // Compares the whole record, so each field that takes part in the comparison has to survive
    // the trip through the file.
    EXPECT_EQ(*find_credentials(store(), "https://a.example"), a);

    // A second login of the same server replaces the first.
    ASSERT_TRUE(save(token_login("http://b.example", "tok-b2", "bob")).ok());
    EXPECT_EQ(find_credentials(store(), "http://b.example")->access, "tok-b2");
    // Still two records: the new login took the place of the one with the same address and was not
    // added beside it.
    EXPECT_EQ(load_credentials(store()).value().size(), 2u);
}

// Reading and saving treat a broken file differently. A lookup finds no login and leaves the file
// where it is; only a save moves it aside and then starts a new store. The record here is valid
// JSON but lacks the login field, which is enough to make the whole file count as corrupt.
TEST_F(StoreTest, CorruptFileIsSetAsideOnSave) {
    testing::write_text(store().path, R"({"http://x": {"server": "http://x", "kind": "token", "access": "a"}})");
    EXPECT_EQ(find_credentials(store(), "http://x"), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(store().path));
    auto parsed = parse_credentials_file(store().path);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().message(), "Corrupt token file: " + store().path.string());
    EXPECT_NE(parsed.error().full().find("missing field `login`"), std::string::npos);

    ASSERT_TRUE(save(token_login("http://y", "b")).ok());
    bool moved = false;
    // The name of the moved file ends in the time of the move, which this test does not fix, so it
    // looks for the prefix among the files of the config directory.
    for (const auto& e : std::filesystem::directory_iterator(home.config()))
        moved = moved || e.path().filename().string().rfind("credentials.json.broken-", 0) == 0;
    EXPECT_TRUE(moved);
    auto map = load_credentials(store());
    ASSERT_TRUE(map.ok());
    // Only the record just saved is there. Nothing from the corrupt file is carried over, not even
    // the fields that could be read.
    EXPECT_EQ(map->size(), 1u);
    EXPECT_NE(testing::read_text(home.cache() / "vorda.log").find("Corrupt token file moved aside: "), std::string::npos);

    // A file that is empty or holds only white space is an empty store, not a corrupt one, so
    // loading it succeeds with no records.
    for (std::string blank : {"", "  \n\t "}) {
        testing::write_text(store().path, blank);
        EXPECT_TRUE(load_credentials(store()).value().empty());
    }
    // The kind may also be written as an object with one key, and an unknown key such as extra is
    // ignored, so this record still loads.
    testing::write_text(store().path, R"({"http://x": {"server": "http://x", "kind": {"oauth": null}, "access": "a", "login": "l", "extra": 1}})");
    EXPECT_EQ(find_credentials(store(), "http://x")->kind, AuthKind::OAuth);
    // An unknown kind, unlike an unknown key, makes the lookup find nothing.
    testing::write_text(store().path, R"({"http://x": {"server": "http://x", "kind": "sso", "access": "a", "login": "l"}})");
    EXPECT_EQ(find_credentials(store(), "http://x"), std::nullopt);
}

TEST_F(StoreTest, TwoSetAsidesWithinOneSecondAreBothKept) {
    // The stopped clock gives both moves the same time stamp, 20260203-040506, so the second one
    // has to find another name instead of replacing the first file.
    testing::FixedClock clock(2026, 2, 3, 4, 5, 6);
    (void)take_set_aside_notices();  // none of earlier tests
    const std::string first = R"({"http://x": {"server": "http://x"}})";
    // This text breaks off before the closing brace and so is not JSON at all, while the first one
    // parses as JSON but lacks required fields. Both kinds of damage must be kept unchanged.
    const std::string second = "{\"http://y\": 5";
    for (const std::string& text : {first, second}) {
        // Overwrites the store that the previous round saved, so each save meets a corrupt file
        // again.
        testing::write_text(store().path, text);
        ASSERT_TRUE(save(token_login("http://z", "z")).ok());
    }
    const std::string base = (home.config() / "credentials.json.broken-20260203-040506").string();
    EXPECT_EQ(testing::read_text(base), first);
    // The second file gets -2 after the same time stamp. Both texts are compared in full, so
    // neither move may alter or overwrite what it sets aside.
    EXPECT_EQ(testing::read_text(base + "-2"), second);
    // Each move is told: the log line and the notice for the user.
    auto notices = take_set_aside_notices();
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[1], "Corrupt token file moved aside: " + base + "-2");
    EXPECT_NE(testing::read_text(home.cache() / "vorda.log").find(notices[0]), std::string::npos);
    // Text that is not UTF-8 (a login name from a server answer) is refused; the file still reads.
    std::string before = testing::read_text(store().path);
    auto refused = save(token_login("http://w", "w", "bad\xff"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().full(), "Not valid UTF-8: http://w.login");
    EXPECT_EQ(testing::read_text(store().path), before);
    EXPECT_TRUE(parse_credentials_file(store().path).ok());
}

TEST_F(StoreTest, LogOutAndStoredLogin) {
    // Logging out of a server without a stored login succeeds, and it must not create a store file
    // as a side effect.
    ASSERT_TRUE(log_out_of_server(store(), "http://nobody").ok());
    EXPECT_FALSE(std::filesystem::exists(store().path));
    ASSERT_TRUE(save(token_login("http://x", "a")).ok());
    EXPECT_EQ(stored_login(store(), "http://x/"), "alice");
    // A record whose access token is blank can be saved, but it does not count as a login:
    // stored_login gives nothing, and access_token_for reports that the user is not logged in.
    Credentials emptied = token_login("http://z", " ");
    ASSERT_TRUE(save(emptied).ok());
    EXPECT_EQ(stored_login(store(), "http://z"), std::nullopt);
    auto blank = access_token_for(store(), "http://z");
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error().full(), "You are not logged in to http://z");
    ASSERT_TRUE(log_out_of_server(store(), "http://x//").ok());
    EXPECT_EQ(find_credentials(store(), "http://x"), std::nullopt);
}

// With the clock at 1000, a lifetime of 3600 gives 4600. The largest uint64_t does not fit the
// signed result at all, and the largest int64_t fits but overflows once 1000 is added. Both must
// stop at the int64_t maximum, because a wrapped value would be negative and make a new token look
// long expired.
TEST(Expiry, SaturatesInsteadOfWrapping) {
    set_clock_seam_for_testing({.wall_now = [] { return WallTime(std::chrono::seconds(1000)); }});
    EXPECT_EQ(expiry_from_now(3600), 4600);
    EXPECT_EQ(expiry_from_now(std::numeric_limits<uint64_t>::max()), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(expiry_from_now(uint64_t(std::numeric_limits<int64_t>::max())), std::numeric_limits<int64_t>::max());
    // There is no fixture with a TearDown here, so the test clears the clock itself.
    set_clock_seam_for_testing({});
}

// ---- Refresh and renewal -------------------------------------------------------

class LoginTest : public ::testing::TestWithParam<ForgeKind> {
protected:
    // Starts a fake forge of the kind under test, with one user, one repository, an OAuth
    // application and the personal token pat. An ASSERT that fails in SetUp keeps the test body
    // from running against a forge that is not there.
    void SetUp() override {
        start_log();
        fake = gitlab() ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
        ASSERT_TRUE(fake->start());
        fake->add_user("alice");
        fake->add_repo("alice", "pack");
        fake->add_oauth_app(client_id(), {"http://127.0.0.1"});
        fake->add_token("pat", "alice");
    }
    void TearDown() override { set_clock_seam_for_testing({}); }
    bool gitlab() const { return GetParam() == ForgeKind::GitLab; }
    std::string client_id() const { return gitlab() ? "gl-app" : kTea; }
    std::string token_path() const { return gitlab() ? "/oauth/token" : "/login/oauth/access_token"; }
    TokenStore store() const { return TokenStore{home.config() / "credentials.json"}; }

    // Gets a real token pair from the forge and wraps it in a record without saving it. The caller
    // picks the expiry: 0 is long past and makes the next token request refresh, while no value
    // means the clock gives no reason to refresh.
    Credentials oauth_login(std::optional<int64_t> expires_at) {
        auto [access, refresh] = fake->issue_oauth_tokens("alice", client_id());
        Credentials c;
        c.server = fake->url();
        c.kind = AuthKind::OAuth;
        c.access = access;
        c.refresh = refresh;
        c.expires_at = expires_at;
        // Only the GitLab record names its client. The Forgejo one leaves it empty, so the refresh
        // has to supply the id itself.
        c.client_id = gitlab() ? std::optional<std::string>(client_id()) : std::nullopt;
        c.server_kind = gitlab() ? ServerKind::GitLab : ServerKind::Forgejo;
        c.login = "alice";
        return c;
    }
    // Returns void because the ASSERT macros leave the function with a plain return. A failure in
    // here is recorded, but the calling test goes on.
    void save(Credentials c) {
        auto lock = lock_credentials_store(store());
        ASSERT_TRUE(lock.ok());
        ASSERT_TRUE(save_credentials(store(), std::move(c)).ok());
    }
    RemoteConfig remote() const {
        RemoteConfig r = new_remote_config(fake->url(), "alice", "pack");
        r.kind = gitlab() ? ServerKind::GitLab : ServerKind::Forgejo;
        return r;
    }
    // Only the leading part of the repository address, which is enough for the request counts and
    // the planned failures below.
    std::string repo_path() const { return gitlab() ? "/api/v4/projects/" : "/api/v1/repos/"; }

    testing::TempHome home;
    std::unique_ptr<fakes::FakeForge> fake;
};

// The lambda gives each instance a readable suffix, so a failing test is listed as .../GitLab or
// .../Forgejo instead of by its index.
INSTANTIATE_TEST_SUITE_P(Kinds, LoginTest, ::testing::Values(ForgeKind::Forgejo, ForgeKind::GitLab),
                         [](const auto& info) { return info.param == ForgeKind::GitLab ? "GitLab" : "Forgejo"; });

// Pins both sides of the limit. At 1,000,000 an expiry of 1,000,060 leaves 60 seconds, and the
// stored token is returned without a request. An expiry of 1,000,059 leaves 59, and the token is
// renewed.
TEST_P(LoginTest, RefreshOnlyInTheLastMinute) {
    set_clock_seam_for_testing({.wall_now = [] { return WallTime(std::chrono::seconds(1'000'000)); }});
    Credentials c = oauth_login(1'000'060);
    save(c);
    auto fresh = access_token_for(store(), fake->url() + "/");
    ASSERT_TRUE(fresh.ok()) << fresh.error().full();
    EXPECT_EQ(fresh.value(), c.access);
    EXPECT_EQ(fake->count_requests("POST", token_path()), 0u);

    Credentials due = oauth_login(1'000'059);
    save(due);
    auto renewed = access_token_for(store(), fake->url());
    ASSERT_TRUE(renewed.ok()) << renewed.error().full();
    EXPECT_NE(renewed.value(), due.access);
    EXPECT_EQ(fake->count_requests("POST", token_path()), 1u);
    auto stored = find_credentials(store(), fake->url());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->access, renewed.value());
    // The refresh token changes together with the access token. Storing only the new access token
    // would leave a spent refresh token behind, and the next renewal would fail.
    EXPECT_NE(stored->refresh, due.refresh);
    // The new expiry is counted from the fixed clock: 1,007,200 for GitLab and 1,003,600 for
    // Forgejo, from the lifetimes their fakes answer with.
    EXPECT_EQ(stored->expires_at, 1'000'000 + (gitlab() ? 7200 : 3600));
    EXPECT_EQ(stored->login, "alice");
    EXPECT_EQ(stored->server_kind, due.server_kind);
    // The refresh must be the last request the forge saw, and its form has to begin with these two
    // fields in this order.
    auto body = fake->requests().back().body;
    EXPECT_EQ(body.rfind("grant_type=refresh_token&client_id=", 0), 0u);

    // Without an expiry a non-blank access token is never refreshed by time.
    save(oauth_login(std::nullopt));
    ASSERT_TRUE(access_token_for(store(), fake->url()).ok());
    // The count is still the one from the renewal above, so this call sent nothing.
    EXPECT_EQ(fake->count_requests("POST", token_path()), 1u);
}

// Separates the two outcomes of a failed refresh. When the server refuses the token, the login is
// useless and is removed. When the server merely fails, the token may still work, so the login
// stays for another try.
TEST_P(LoginTest, RejectedRefreshRemovesTheLoginAndOtherFailuresKeepIt) {
    Credentials c = oauth_login(0);
    c.refresh = "unknown-refresh-token";
    save(c);
    auto rejected = access_token_for(store(), fake->url());
    ASSERT_FALSE(rejected.ok());
    EXPECT_EQ(rejected.error().full(), kLoginExpired);
    EXPECT_EQ(find_credentials(store(), fake->url()), std::nullopt);
    std::string log = testing::read_text(home.cache() / "vorda.log");
    EXPECT_NE(log.find("Token refresh rejected ("), std::string::npos);
    // The log tells of the refusal but must not contain the refresh token itself.
    EXPECT_EQ(log.find("unknown-refresh-token"), std::string::npos);

    save(oauth_login(0));
    fake->fail_next("POST", token_path(), 500, "");
    auto failed = access_token_for(store(), fake->url());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().full(),
              "Failed to refresh the login: The server may have renewed the login without confirming it; logging in "
              "again fixes that: Token request: HTTP 500: ");
    EXPECT_TRUE(find_credentials(store(), fake->url()).has_value());

    // With the access token expired and a blank refresh token there is nothing left to renew with,
    // so the login is removed just as after a refusal.
    Credentials no_refresh = oauth_login(0);
    no_refresh.refresh = "  ";
    save(no_refresh);
    auto expired = access_token_for(store(), fake->url());
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error().full(), kLoginExpired);
    EXPECT_EQ(find_credentials(store(), fake->url()), std::nullopt);
}

// Once the refresh went out, only the server's own answer says what became of
// the refresh token: a failing server, a proxy's page or a closed connection
// may follow a renewal whose new token never arrived.
TEST_P(LoginTest, RefreshAnswersThatDoNotConfirmAskForANewLogin) {
    using fakes::ProxyFault;
    // The common start of the messages for answers that leave the outcome open. Each case below
    // adds what was received.
    const std::string unconfirmed =
        "Failed to refresh the login: The server may have renewed the login without confirming it; logging in again "
        "fixes that: ";
    struct Case {
        std::string name;
        std::function<void()> arrange;
        std::string text;  // empty: a new token
        bool prefix_only = false;
        bool kept = true;  // the stored login stays
    } cases[] = {
        {"200 JSON", [] {}, ""},
        {"400 invalid_grant",
         [&] {
             fake->fail_next("POST", token_path(), 400,
                             R"({"error":"invalid_grant","error_description":"The refresh token is invalid."})");
         },
         kLoginExpired, false, false},
        {"500 JSON", [&] { fake->fail_next("POST", token_path(), 500, R"({"error":"server_error"})"); },
         unconfirmed + "Token request: HTTP 500: server_error"},
        {"502 page",
         [&] {
             // The proxy answers with an HTML page in place of the forge. The message may take
             // only the page's heading, as the check for an angle bracket further down makes sure.
             fake->proxy_next("POST", token_path(), true,
                              ProxyFault{ProxyFault::Kind::Answer, 502,
                                         "<!DOCTYPE html>\n<html><head>\n<title>\n502 Bad Gateway\n</title></head>"
                                         "<body><h1>502 Bad Gateway</h1></body></html>",
                                         "text/html"});
         },
         unconfirmed + "Token request: HTTP 502: 502 Bad Gateway"},
        {"504 page held back", [&] { fake->proxy_next("POST", token_path(), false, fakes::proxy_gateway_timeout()); },
         unconfirmed + "Token request: HTTP 504: 504 Gateway Time-out"},
        {"cut", [&] { fake->proxy_next("POST", token_path(), true, ProxyFault{ProxyFault::Kind::Cut, 0, "", ""}); },
         unconfirmed + "The server 127.0.0.1 closed the connection without an answer: ", true},
    };
    // Each round issues a new pair and saves it over the previous record, so a token spent or a
    // login removed in one case does not affect the next. The expiry of 0 makes every call go to
    // the token endpoint, where the arranged fault waits.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Credentials due = oauth_login(0);
        save(due);
        c.arrange();
        auto token = access_token_for(store(), fake->url());
        auto stored = find_credentials(store(), fake->url());
        if (c.text.empty()) {
            ASSERT_TRUE(token.ok()) << token.error().full();
            ASSERT_TRUE(stored.has_value());
            EXPECT_EQ(stored->access, token.value());
            continue;
        }
        ASSERT_FALSE(token.ok());
        const std::string full = token.error().full();
        // Only the beginning is compared for the cut connection, because the end of that message
        // is not fixed by this table.
        if (c.prefix_only) {
            EXPECT_TRUE(full.starts_with(c.text)) << full;
        } else {
            EXPECT_EQ(full, c.text);
        }
        EXPECT_EQ(full.find('<'), std::string::npos) << full;
        // The refresh token was part of the request just sent, so it must not turn up in the
        // message shown to the user.
        EXPECT_EQ(full.find(*due.refresh), std::string::npos) << full;
        EXPECT_EQ(stored.has_value(), c.kept);
        if (stored) {
            // A login that is kept must be kept unchanged, or the next try would send a different
            // token.
            EXPECT_EQ(stored->refresh, due.refresh);
        }
    }

    // A renewal the server made without its answer arriving: the next try
    // finds the stored refresh token spent, and only a new login helps.
    save(oauth_login(0));
    // Here the forge handles the refresh before the connection is cut, so its new tokens are lost
    // on the way. The first call fails but keeps the login; the second sends the same refresh
    // token again, is refused, and ends with the expired login message.
    fake->proxy_next("POST", token_path(), true, ProxyFault{ProxyFault::Kind::Cut, 0, "", ""});
    ASSERT_FALSE(access_token_for(store(), fake->url()).ok());
    auto again = access_token_for(store(), fake->url());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().full(), kLoginExpired);
}

// Follows a token that is refused although its record names no expiry. The first read gets a 401,
// the token is checked at the user address, one refresh follows, and the read is repeated with the
// new token. That makes two repository reads, one user read and one token request; higher counts
// would mean that it retries more than once.
TEST_P(LoginTest, RejectedAccessTokenIsRenewedAndTheReadRepeatedOnce) {
    Credentials c = oauth_login(std::nullopt);
    save(c);
    fake->expire_token(c.access);
    auto client = logged_in_client(store(), remote());
    ASSERT_TRUE(client.ok()) << client.error().full();
    auto info = check_repo_access(client.value());
    ASSERT_TRUE(info.ok()) << info.error().full();
    EXPECT_EQ(fake->count_requests("POST", token_path()), 1u);
    EXPECT_EQ(fake->count_requests("GET", repo_path()), 2u);
    // The renewal checked the token at the user address of the stored kind.
    EXPECT_EQ(fake->count_requests("GET", gitlab() ? "/api/v4/user" : "/api/v1/user"), 1u);
    EXPECT_NE(find_credentials(store(), fake->url())->access, c.access);
}

// A personal token cannot be refreshed, so a 401 is followed by a look at the user address. Only
// when the token fails there too is the login removed; a refusal by a single address must not cost
// the user a login that still works.
TEST_P(LoginTest, PersonalTokenRejectionIsConfirmedBeforeRemoval) {
    Credentials c = token_login(fake->url(), "pat");
    c.server_kind = gitlab() ? std::optional<ServerKind>(ServerKind::GitLab) : std::nullopt;
    save(c);
    auto client = logged_in_client(store(), remote());
    ASSERT_TRUE(client.ok());
    // A passing 401 on a token that still reads the user: nothing changes.
    fake->fail_next("GET", repo_path(), 401, "{}");
    // Reads through http_get directly, which hands back the 401 as an ordinary answer, so the
    // status can be checked.
    auto once = http_get(client.value(), gitlab() ? gitlab_project_url(client.value()) : forgejo_repo_url(client.value()));
    ASSERT_TRUE(once.ok());
    EXPECT_EQ(once->status, 401);
    EXPECT_TRUE(find_credentials(store(), fake->url()).has_value());

    // From here on both the repository and the user address refuse the token, which confirms the
    // rejection.
    fake->revoke_token("pat");
    auto gone = check_repo_access(client.value());
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().full(), kLoginExpired);
    EXPECT_EQ(find_credentials(store(), fake->url()), std::nullopt);
}

TEST_P(LoginTest, TokenLoginDetectsTheServerKind) {
    // The detected kind is cached for the whole process. An entry left by an earlier test could
    // let the login pass without detecting anything.
    clear_server_kind_cache_for_testing();
    auto c = login_with_token(fake->url() + "/", "  pat  ");
    ASSERT_TRUE(c.ok()) << c.error().full();
    EXPECT_EQ(c->server, fake->url());
    EXPECT_EQ(c->kind, AuthKind::Token);
    EXPECT_EQ(c->access, "pat");
    EXPECT_EQ(c->login, "alice");
    EXPECT_EQ(c->server_kind, gitlab() ? ServerKind::GitLab : ServerKind::Forgejo);
    EXPECT_EQ(c->refresh, std::nullopt);

    auto bad = login_with_token(fake->url(), "nope");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message(), "The token does not work on this server");

    // Empties the list so that the count of 0 below proves that a blank token is refused before a
    // request goes out.
    fake->clear_requests();
    auto empty = login_with_token(fake->url(), "   ");
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().full(), "The token is empty");
    EXPECT_EQ(fake->requests().size(), 0u);
}

// A stored kind is used as it is and costs no request. Without one, the client asks the version
// address once, on GitLab as well as on Forgejo, and settles the kind from that. The remote
// configuration is built without a kind here, so it cannot supply the answer.
TEST_P(LoginTest, LoggedInClientTakesTheKindOfTheStoredLoginElseProbes) {
    ServerKind expected = gitlab() ? ServerKind::GitLab : ServerKind::Forgejo;
    struct Case {
        std::optional<ServerKind> stored;
        size_t probes;
    } cases[] = {{expected, 0}, {std::nullopt, 1}};
    for (const auto& c : cases) {
        // Without this, a kind remembered from an earlier login could make the expected probe
        // disappear.
        clear_server_kind_cache_for_testing();
        fake->clear_requests();
        Credentials login = token_login(fake->url(), "pat");
        login.server_kind = c.stored;
        save(login);
        auto client = logged_in_client(store(), new_remote_config(fake->url() + "/", "alice", "pack"));
        ASSERT_TRUE(client.ok()) << client.error().full();
        EXPECT_EQ(client->server_kind(), expected);
        auto user = fetch_current_user(client.value());
        ASSERT_TRUE(user.ok()) << user.error().full();
        EXPECT_EQ(user.value(), "alice");
        EXPECT_EQ(fake->count_requests("GET", "/api/v1/version"), c.probes);
    }
}

TEST_P(LoginTest, LegacyTokenIsMovedOnce) {
    clear_server_kind_cache_for_testing();
    AppConfig cfg = default_config();
    cfg.legacy_write_token = " pat ";
    // Two profiles point to the same server, once with a trailing slash. The migration has to see
    // them as one: one address in the result and one check of the user.
    for (std::string server : {fake->url(), fake->url() + "/"}) {
        Profile p;
        // The slash makes one address a character longer, so the parity of the length differs and
        // the two profiles get different ids.
        p.id = server.size() % 2 ? "00000001" : "00000002";
        p.link = Link{};
        p.link->remote = new_remote_config(server, "alice", "pack");
        p.link->role = Role::Owner;
        cfg.profiles.push_back(p);
    }
    auto moved = migrate_legacy_write_token(cfg, store());
    ASSERT_TRUE(moved.ok()) << moved.error().full();
    EXPECT_EQ(moved.value(), std::vector<std::string>{fake->url()});
    // The token must leave the configuration once it is in the store, or the next start would move
    // it again.
    EXPECT_TRUE(cfg.legacy_write_token.empty());
    EXPECT_EQ(find_credentials(store(), fake->url())->access, "pat");
    EXPECT_EQ(find_credentials(store(), fake->url())->server_kind, gitlab() ? ServerKind::GitLab : ServerKind::Forgejo);
    EXPECT_EQ(fake->count_requests("GET", "/user"), 1u);
    EXPECT_EQ(legacy_token_migration_message(moved.value()), "The legacy write token was moved to the token store: " + fake->url());
}

// Goes through the ways a migration can end without a stored login. A token the server refuses is
// dropped with its server, one that could not be checked is kept for a later try, and a blank
// token or an unusable address clears the token. Each of these returns success.
TEST(LegacyToken, RejectedDroppedUnreachableKept) {
    testing::TempHome home;
    start_log();
    TokenStore store{home.config() / "credentials.json"};
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    AppConfig cfg = default_config();
    cfg.legacy_write_token = "stale";
    // The configuration here sets no profile link, so the server to ask comes from this field.
    cfg.legacy_write_server = fake->url() + "/";
    auto dropped = migrate_legacy_write_token(cfg, store);
    ASSERT_TRUE(dropped.ok());
    EXPECT_TRUE(dropped->empty());
    EXPECT_TRUE(cfg.legacy_write_token.empty());
    EXPECT_EQ(cfg.legacy_write_server, std::nullopt);

    cfg.legacy_write_token = "t";
    // The test counts on nothing listening on this port, so the connection fails and the token can
    // be neither confirmed nor refused. It must then stay in the configuration.
    cfg.legacy_write_server = "http://127.0.0.1:1";
    auto kept = migrate_legacy_write_token(cfg, store);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(cfg.legacy_write_token, "t");
    EXPECT_TRUE(cfg.legacy_write_server.has_value());

    // A token of blanks is cleared without further checks, and the server field is left exactly as
    // it was.
    cfg.legacy_write_token = "  ";
    cfg.legacy_write_server = "/ ";
    ASSERT_TRUE(migrate_legacy_write_token(cfg, store).ok());
    EXPECT_TRUE(cfg.legacy_write_token.empty());
    EXPECT_EQ(cfg.legacy_write_server, "/ ");

    cfg.legacy_write_token = "x";
    cfg.legacy_write_server = "not an address";
    ASSERT_TRUE(migrate_legacy_write_token(cfg, store).ok());
    EXPECT_TRUE(cfg.legacy_write_token.empty());
}

// ---- Two processes refreshing one login ----------------------------------------

// Run as a child process by the test below: waits for the start signal, asks
// for a token and writes what it got.
TEST(CredentialsChild, RefreshOnce) {
    // The variable is set only by the parent test, so a normal run of the whole program skips this
    // test.
    const char* server = std::getenv("VORDA_FORGE_CHILD_SERVER");
    if (!server) GTEST_SKIP() << "child process only";
    std::string go = std::getenv("VORDA_FORGE_CHILD_GO");
    // Polls for the signal file for at most 2000 x 5 ms, about 10 seconds, so a child whose parent
    // died does not wait forever. Only the existence of the file matters, not its text.
    for (int i = 0; i < 2000 && !std::filesystem::exists(go); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    auto token = access_token_for(TokenStore::in_config_dir(), server);
    ASSERT_TRUE(token.ok()) << token.error().full();
    // Writes the token to a file of its own, which lets the parent compare what the two children
    // received.
    testing::write_text(std::getenv("VORDA_FORGE_CHILD_OUT"), token.value());
}

// Starts this test program twice as child processes that need a refresh at the same moment, and
// expects a single token request. Separate processes are needed because the lock has to work
// between programs, not just between threads.
TEST(CredentialsProcesses, TwoProcessesMakeOneRefresh) {
    testing::TempHome home;
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    fake->add_user("alice");
    fake->add_oauth_app(kTea, {"http://127.0.0.1"});
    auto [access, refresh] = fake->issue_oauth_tokens("alice", kTea);
    Credentials c;
    c.server = fake->url();
    c.kind = AuthKind::OAuth;
    c.access = access;
    c.refresh = refresh;
    // Expired 100 seconds ago by the real clock, which the children also use: a clock seam set
    // here would not reach them.
    c.expires_at = now_unix_seconds() - 100;
    c.server_kind = ServerKind::Forgejo;
    c.login = "alice";
    TokenStore store = TokenStore::in_config_dir();
    {
        // The block releases the lock before the children start. Held any longer, it would keep
        // them from the store.
        auto lock = lock_credentials_store(store);
        ASSERT_TRUE(lock.ok());
        ASSERT_TRUE(save_credentials(store, c).ok());
    }
    // The refresh takes a while, so the second process meets the held lock.
    fake->before_next("POST", "/login/oauth/access_token", [] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });

    // On Linux this link names the running program, so the children run the same test binary
    // wherever it was built.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::string go = (home.root() / "go").string();
    std::vector<pid_t> pids;
    for (int i = 0; i < 2; ++i) {
        // Each child gets a copy of the parent's environment, and with it the settings that lead
        // to the same store, plus three variables of its own. Only the output file differs between
        // the two.
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("VORDA_FORGE_CHILD_SERVER=" + fake->url());
        env_text.push_back("VORDA_FORGE_CHILD_GO=" + go);
        env_text.push_back("VORDA_FORGE_CHILD_OUT=" + (home.root() / ("out" + std::to_string(i))).string());
        // The pointers are taken only after the last string was added. A later push_back could
        // move the strings and leave them dangling. The list ends with a null pointer, as
        // posix_spawn requires.
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        // Limits the child to its one test; without the filter it would run this test as well and
        // start children of its own.
        std::string filter = "--gtest_filter=CredentialsChild.RefreshOnce";
        char* argv[] = {self.data(), filter.data(), nullptr};
        pid_t pid = 0;
        ASSERT_EQ(posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, envp.data()), 0);
        pids.push_back(pid);
    }
    // Gives both children time to start and reach their waiting loop, so that the signal sets them
    // off almost together.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    testing::write_text(go, "go");
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // A googletest program exits with 0 only when its tests passed, so a failed assertion in a
        // child shows up here.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The process that gets the lock second must read the store again, find the renewed login and
    // use it. If it went by the record it read before waiting, it would send the spent refresh
    // token.
    EXPECT_EQ(fake->count_requests("POST", "/login/oauth/access_token"), 1u);
    std::string stored = find_credentials(store, fake->url())->access;
    EXPECT_NE(stored, access);
    EXPECT_EQ(testing::read_text(home.root() / "out0"), stored);
    EXPECT_EQ(testing::read_text(home.root() / "out1"), stored);
}

// ---- Addresses ----------------------------------------------------------------

TEST(ServerAddresses, Validation) {
    // Surrounding spaces and trailing slashes go, while the port and the path below the host stay.
    EXPECT_EQ(validate_server_address("  https://git.example.com:3000/sub// ").value(), "https://git.example.com:3000/sub");
    EXPECT_EQ(validate_server_address("http://h").value(), "http://h");
    // Refused are addresses without a host, without a scheme, with the scheme in capitals and with
    // a space inside. Spaces at the ends are trimmed, but one in the middle is an error.
    for (std::string bad : {"https://", "https:////", "git.example.com", "HTTPS://x", "https:// x", "https://a b"}) {
        auto r = validate_server_address(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    // The message quotes the address after trimming the spaces but with its trailing slash.
    EXPECT_EQ(validate_server_address("  ftp://x/ ").error().full(),
              "Invalid server address: \"ftp://x/\" (expected: https://git.example.com)");
}

}  // namespace
}  // namespace vorda
