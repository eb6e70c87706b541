// The forge client against fake Forgejo and GitLab servers on loopback.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_forge.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "manifest/manifest.hpp"
#include "remote/remote.hpp"
#include "support/file_size_limit.hpp"
#include "support/ports.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

using fakes::ForgeKind;
using fakes::FakeForge;
using testing::hash_of;
using testing::noise_bytes;

// Builds a manifest with a single file entry, where the version, message and file hash are the
// caller's choice. A test that needs a real second commit has to pass another hash:
// upload_manifest does not count a new version alone as a change, as PublishUpdateAndStaleHandle
// shows with 1.0.0 and 1.0.1.
Manifest sample_manifest(const std::string& version, const std::string& message, const std::string& file_hash) {
    Manifest m;
    m.format = 1;
    m.pack = "Crew Pack";
    m.version = version;
    m.created = "2026-01-02T03:04:05Z";
    m.message = message;
    // The size stays 5 whatever text the hash was made from, so hash_of("x") of a single byte also
    // stands beside a 5. The tests here use the entry as manifest content and do not fetch the
    // file it names.
    m.files.push_back(FileEntry{"BepInEx/plugins/a.dll", file_hash, 5});
    return m;
}

// GoogleTest builds a new fixture object for each test and each kind, so no repo, queued fault or
// request log of one server carries over to the next test. Process-wide state does carry over: the
// server kind cache, the clock seam, the time limits and the UI language. Tests that touch these
// must put them back or clear them first.
class ForgeTest : public ::testing::TestWithParam<ForgeKind> {
protected:
    // A failed start is fatal here, and GoogleTest then skips the test body, so no test runs
    // against a dead server. Alice owns the public repo "pack". Bob has an account and a token but
    // no rights on it, which makes him the logged-in user whose writes are refused.
    void SetUp() override {
        fake = GetParam() == ForgeKind::GitLab ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
        ASSERT_TRUE(fake->start());
        fake->add_user("alice", "Alice A");
        fake->add_token("tok-alice", "alice");
        fake->add_user("bob", "Bob B");
        fake->add_token("tok-bob", "bob");
        fake->add_repo("alice", "pack");
    }

    bool gitlab() const { return GetParam() == ForgeKind::GitLab; }

    // The kind is filled in at once, so clients built from this config send no version probe and
    // the request counts in the tests hold just the requests under test. Tests of detection call
    // new_remote_config themselves, which leaves the kind empty.
    RemoteConfig remote(const std::string& owner = "alice", const std::string& repo = "pack") const {
        RemoteConfig r = new_remote_config(fake->url(), owner, repo);
        r.kind = gitlab() ? ServerKind::GitLab : ServerKind::Forgejo;
        return r;
    }
    // Passing std::nullopt gives an anonymous client, and leaving the argument out gives Alice's.
    // The string view handed on borrows from the by-value parameter and is valid only until this
    // call returns. Both arms of the conditional must become an optional view, hence the explicit
    // type.
    ForgeClient client(std::optional<std::string> token = std::string("tok-alice")) const {
        return forge_client_with_token(remote(), token ? std::optional<std::string_view>(*token) : std::nullopt);
    }
    // The key under which the fake server files its packages. In GitLab they belong to a project,
    // so the key is "alice/pack"; in Forgejo they belong to the owner, so it is "alice" alone.
    // Reading or planting a package file with the wrong form would miss what the client stored.
    std::string scope() const { return gitlab() ? "alice/pack" : "alice"; }

    // Writes a file into the temp folder.
    std::filesystem::path local_file(const std::string& name, const std::string& content) {
        auto p = tmp.path() / name;
        testing::write_text(p, content);
        return p;
    }

    // Members are destroyed in reverse order: the fake server goes first, then the temp folder,
    // then the temp home. Keep the server last in this list so that it is gone before the folders
    // are.
    testing::TempHome home;
    testing::TempDir tmp;
    std::unique_ptr<FakeForge> fake;
};

// Runs each TEST_P twice. The lambda puts the kind into the test's name, as in
// Kinds/ForgeTest.RepoAccessRights/GitLab, where the default would be a bare index. GoogleTest
// accepts only letters, digits and underscores in these names.
INSTANTIATE_TEST_SUITE_P(Kinds, ForgeTest, ::testing::Values(ForgeKind::Forgejo, ForgeKind::GitLab),
                         [](const auto& info) { return info.param == ForgeKind::GitLab ? "GitLab" : "Forgejo"; });

// ---- Core --------------------------------------------------------------------

TEST(ForgeAddresses, EncodingAndSlashes) {
    // The server is assigned again after construction so that its two trailing slashes reach the
    // URL builders as they stand, whatever new_remote_config does with its argument. The expected
    // URLs show that both are dropped before the API path is added.
    RemoteConfig r = new_remote_config("https://git.example.com", "", "");
    r.server = "https://git.example.com//";
    r.owner = "my team";
    r.repo = "a/b~c";
    // A token of nothing but spaces counts as no token, so such a client is anonymous and does not
    // send an empty credential.
    ForgeClient c = forge_client_with_token(r, std::string_view("   "));
    EXPECT_FALSE(c.auth.has_token());
    // Owner and repo are encoded as separate path components. The slash in "a/b~c" becomes %2F and
    // cannot open another path segment, the space becomes %20, and the tilde becomes %7E although
    // URLs would allow it plain.
    EXPECT_EQ(forgejo_repo_url(c), "https://git.example.com/api/v1/repos/my%20team/a%2Fb%7Ec");
    r.kind = ServerKind::GitLab;
    r.owner = "group/sub";
    r.repo = "pack";
    // GitLab addresses a project by its full path as one component, so here the slash between
    // owner and repo is encoded too: "group/sub" and "pack" turn into group%2Fsub%2Fpack. The line
    // after this one shows that spaces around either part are cut before joining.
    EXPECT_EQ(gitlab_project_url(forge_client_with_token(r, std::nullopt)),
              "https://git.example.com/api/v4/projects/group%2Fsub%2Fpack");
    EXPECT_EQ(gitlab_project_path(" group/sub ", " pack "), "group%2Fsub%2Fpack");
    // Encoding works on UTF-8 bytes, not on characters: é is the two bytes C3 A9 and gives two
    // escapes. Letters, the hyphen, the dot and the underscore pass through.
    EXPECT_EQ(percent_encode_component("Ab-._~ é"), "Ab-._%7E%20%C3%A9");
}

TEST(ForgeErrors, ExcerptHintAndStatusThroughContexts) {
    HttpResponse r;
    r.status = 404;
    Error e = forge_api_error("Fetching manifest", r);
    // With an empty body the line break that separates the status line from the excerpt is still
    // there, so the text ends in a newline. The hint in brackets belongs to 404; the 500 below
    // gets none.
    EXPECT_EQ(e.full(), "Fetching manifest: HTTP 404 – not found (are the server/owner/repo name correct?)\n");
    r.status = 500;
    r.body = std::string(5000, 'x');
    Error long_body = forge_api_error("Ctx", r);
    // The excerpt is cut to 300 characters of the 5000, which keeps a long error page from
    // flooding the message.
    EXPECT_EQ(long_body.message(), "Ctx: HTTP 500\n" + std::string(300, 'x'));
    Error wrapped = std::move(long_body).context("Outer").context("Outermost");
    // The status is found through two added contexts, so callers may wrap an API error freely and
    // still branch on its code.
    EXPECT_EQ(find_http_status_in_chain(wrapped), 500);
    EXPECT_EQ(find_http_status_in_chain(Error("plain")), std::nullopt);
    // ENOENT is a number as well, but an errno in the chain must not pass for an HTTP status.
    // Otherwise a missing local file could be handled as a server's answer.
    EXPECT_EQ(find_http_status_in_chain(Error::from_errno(ENOENT).context("Cannot read: x")), std::nullopt);
}

TEST_P(ForgeTest, AuthorizationHeaderFormOfTheKind) {
    ASSERT_TRUE(fetch_current_user(client()).ok());
    auto reqs = fake->requests();
    ASSERT_FALSE(reqs.empty());
    // Forgejo gets the "token" scheme and GitLab the "Bearer" scheme. The last request in the log
    // is the one the call above made.
    EXPECT_EQ(reqs.back().header("Authorization"), gitlab() ? "Bearer tok-alice" : "token tok-alice");
}

TEST_P(ForgeTest, GetRetriedOnceAfterRenewalAndSecond401Returned) {
    std::atomic<int> renewals{0};
    // The provider hands out the same token each time, and the renewal reports true without
    // changing it. What is tested is therefore the control flow after a 401, not whether a new
    // token is picked up.
    ForgeClient c = forge_client_with_provider(
        remote(), [] { return Result<std::optional<std::string>>(std::optional<std::string>("tok-alice")); },
        [&] {
            ++renewals;
            return Result<bool>(true);
        });
    std::string url = gitlab() ? gitlab_project_url(c) : forgejo_repo_url(c);
    // The last argument is how many matching requests fail. With one 401 queued, the first GET
    // fails, the renewal runs, and the repeated GET reaches the real handler and gets 200: two
    // requests and one renewal.
    fake->fail_next("GET", gitlab() ? "/projects/" : "/repos/", 401, "{}", 1);
    auto r = http_get(c, url);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(fake->count_requests("GET", gitlab() ? "/projects/" : "/repos/"), 2u);

    fake->clear_requests();
    // With two 401s queued, the repeat fails as well. The client stops there and does not renew in
    // a loop, so the count is two again. The result is still ok(), because http_get hands back any
    // HTTP status as a response and leaves judging it to the caller.
    fake->fail_next("GET", gitlab() ? "/projects/" : "/repos/", 401, "{}", 2);
    auto again = http_get(c, url);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, 401);
    EXPECT_EQ(fake->count_requests("GET", gitlab() ? "/projects/" : "/repos/"), 2u);
}

TEST_P(ForgeTest, RedirectsAreNotFollowedAndCarryNoCredentials) {
    auto other = fakes::make_fake_forgejo();
    ASSERT_TRUE(other->start());
    // API calls treat a redirect as an error that carries its status, 302. The second server must
    // see no request at all, since following the redirect would tell it about the call. File
    // downloads do follow redirects; see DownloadFollowsARedirectToStorageWithoutCredentials.
    fake->redirect_next("GET", "/user", 302, other->url() + "/api/v1/user");
    auto r = fetch_current_user(client());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(find_http_status_in_chain(r.error()), 302);
    EXPECT_EQ(other->requests().size(), 0u);
}

TEST_P(ForgeTest, ErrorExcerptsNeverShowTheToken) {
    // This server echoes the token back in its own error text, and error texts end up before users
    // and in logs. The client has to replace the token inside the excerpt and leave the words
    // around it, which the two checks below look at separately.
    fake->fail_next("GET", "/user", 403, "{\"message\":\"token tok-alice lacks scope\"}");
    auto r = fetch_current_user(client());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full().find("tok-alice"), std::string::npos);
    EXPECT_NE(r.error().full().find("[redacted] lacks scope"), std::string::npos);
    // A 500 on every try: the last answer is the error.
    fake->fail_next("PUT", "/generic/", 500, "echo tok-alice", 4);
    std::string h = hash_of("abc");
    // The same must hold on the upload path, where the error that surfaces is the one of the last
    // try after all retries are used up.
    auto up = upload_file(client(), h, local_file("a", "abc"), {});
    ASSERT_FALSE(up.ok());
    EXPECT_EQ(up.error().full().find("tok-alice"), std::string::npos);
}

TEST_P(ForgeTest, ServerKindDetectedOnceAndRemembered) {
    // The cache lives in the process and outlasts a test, so an earlier test's answer for the same
    // address could hide the probe counted here.
    clear_server_kind_cache_for_testing();
    // An address with trailing slashes and the same address without them share one cache entry.
    // That is why the two calls cost a single request for the version.
    EXPECT_EQ(detect_server_kind(fake->url() + "//"), gitlab() ? ServerKind::GitLab : ServerKind::Forgejo);
    EXPECT_EQ(detect_server_kind(fake->url()), gitlab() ? ServerKind::GitLab : ServerKind::Forgejo);
    EXPECT_EQ(fake->count_requests("GET", "/api/v1/version"), 1u);
    // The probe is the first request in the log and carries no Authorization header. It goes out
    // before it is known what kind of server is listening, so no header form could be chosen yet.
    EXPECT_TRUE(fake->requests().front().header("Authorization") == std::nullopt);
}

// Clients are made without a word to the server; the first request that
// needs the kind probes, once for the server, however many clients and
// threads ask.
TEST_P(ForgeTest, ClientWithoutKindProbesOnceAtItsFirstRequest) {
    clear_server_kind_cache_for_testing();
    RemoteConfig unknown = new_remote_config(fake->url() + "/", "alice", "pack");
    ASSERT_EQ(unknown.kind, std::nullopt);
    ServerKind expected = gitlab() ? ServerKind::GitLab : ServerKind::Forgejo;
    ForgeClient with_token = forge_client_with_token(unknown, std::string_view("tok-alice"));
    ForgeClient anonymous = forge_client_read_token(unknown);
    // Building both clients has sent nothing. Anything that only makes a client, such as opening a
    // window, therefore cannot block on a slow server.
    EXPECT_EQ(fake->requests().size(), 0u);
    std::vector<std::thread> threads;
    std::atomic<int> users{0};
    // Eight threads share one client whose kind is still unknown, so they race for the first
    // probe. Each must end up with the right user, and the counter is atomic because they all add
    // to it.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            auto user = fetch_current_user(with_token);
            if (user.ok() && user.value() == "alice") ++users;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(users.load(), 8);
    EXPECT_EQ(with_token.server_kind(), expected);
    EXPECT_TRUE(check_repo_readable(anonymous).ok());
    EXPECT_EQ(anonymous.server_kind(), expected);
    // One probe serves both clients and all the threads, because the answer is kept for the server
    // and not for the client.
    EXPECT_EQ(fake->count_requests("GET", "/api/v1/version"), 1u);
    // An empty method matches every method. On GitLab the version probe has to be the sole request
    // under /api/v1/: a second one would mean that a call was sent in the Forgejo form before the
    // kind was settled. On Forgejo all calls use that path, so the count would say nothing.
    if (gitlab()) {
        EXPECT_EQ(fake->count_requests("", "/api/v1/"), 1u);
    }

    // A kind the remote already carries is used as it is, without a probe.
    clear_server_kind_cache_for_testing();
    fake->clear_requests();
    // The cache is empty again and the copy differs from the unknown config in its kind alone, so
    // the missing probe can only come from that field.
    RemoteConfig known = unknown;
    known.kind = expected;
    EXPECT_TRUE(check_repo_readable(forge_client_read_token(known)).ok());
    EXPECT_EQ(fake->count_requests("GET", "/api/v1/version"), 0u);
}

// An unanswered probe leaves the kind undetermined; the server is not asked
// again for a short while, then it is.
TEST(ServerKind, UnansweredProbeIsNotDeterminedForAWhile) {
    clear_server_kind_cache_for_testing();
    // The test owns the clock: the seam's lambda reads this variable by reference, and adding to
    // it moves time on without waiting.
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    set_clock_seam_for_testing({.monotonic_now = [&] { return now; }});
    // Restores the clock on every way out, including the early return of a failed ASSERT. It is
    // declared after the time variable and is therefore destroyed before it, so the seam does not
    // outlive the variable its lambda refers to.
    struct Restore {
        ~Restore() { set_clock_seam_for_testing({}); }
    } restore;
    // Nothing listens on this port, so the first probe fails. The fake server is started on the
    // same port further down, which keeps the URL, and with it the remembered failure, the same.
    int port = vorda::test::closed_loopback_port();
    std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(probe_server_kind(url), std::nullopt);
    EXPECT_EQ(detect_server_kind(url), std::nullopt);
    // The server comes up: within the short while it is not asked.
    auto gl = fakes::make_fake_gitlab();
    ASSERT_TRUE(gl->start(port));
    // One second short of the retry time the failure still stands, so the server that is now up
    // gets no request. The added second below lands exactly on the limit, which already counts as
    // expired.
    now += kServerKindProbeRetry - std::chrono::seconds(1);
    EXPECT_EQ(detect_server_kind(url), std::nullopt);
    ForgeClient c = forge_client_read_token(new_remote_config(url, "alice", "pack"));
    EXPECT_FALSE(c.is_gitlab());  // undetermined speaks the Forgejo/Gitea forms
    EXPECT_EQ(gl->count_requests("GET", "/api/v1/version"), 0u);
    now += std::chrono::seconds(1);
    EXPECT_EQ(detect_server_kind(url), ServerKind::GitLab);
    // The same client object now gives another answer than four lines above: it did not freeze the
    // undetermined kind but looks it up again. Its lookup is served from the cache, so the probe
    // count stays at one.
    EXPECT_TRUE(c.is_gitlab());
    EXPECT_EQ(gl->count_requests("GET", "/api/v1/version"), 1u);
}

TEST_P(ForgeTest, RepoReadableAndPrivateWithoutToken) {
    EXPECT_TRUE(check_repo_readable(client(std::nullopt)).ok());
    // The option set to true makes the repo private.
    fake->add_repo("alice", "secret", fakes::FakeRepoOptions{true});
    ForgeClient anon = forge_client_with_token(remote("alice", "secret"), std::nullopt);
    auto st = check_repo_readable(anon);
    ASSERT_FALSE(st.ok());
    // The whole text is compared: an anonymous visitor gets the plain message about a private
    // modpack, with no HTTP status line around it.
    EXPECT_EQ(st.error().full(), kModpackPrivate);
}

// Shorter limits for one test, the usual ones again after it.
// The waits before retries pass at once.
struct ShrunkLimits {
    // The limits are, in order, the seconds to wait for an API answer, the seconds without data,
    // the wait for a download's answer and the wait for an upload's answer. The floor is a number
    // of bytes a second and the span in seconds over which it is measured.
    ShrunkLimits(ForgeTimeLimits l, SpeedFloor floor) {
        set_forge_time_limits_for_testing(l);
        set_speed_floor_for_testing(floor);
        set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    }
    // The settings are global to the process, so they are reset in a destructor: a failed ASSERT
    // returns from the test at once and would otherwise leave later tests with limits of one
    // second. Do not nest two of these, as the inner one resets to the defaults and not to the
    // outer one's values.
    ~ShrunkLimits() {
        set_forge_time_limits_for_testing(std::nullopt);
        set_speed_floor_for_testing(std::nullopt);
        set_clock_seam_for_testing({});
    }
};

// An API answer may be slow to begin: it is awaited for its own limit, not
// cut by the no-data limit or the speed floor. Once it flows, only the floor
// ends it, never an overall limit. A server that was reached says which of
// the two went wrong; one that cannot be reached is told apart from both.
TEST_P(ForgeTest, AnApiAnswerIsAwaitedAndASlowOneIsToldFromSilence) {
    // Below the floor's span and the no-data limit many times over, the
    // answer's first byte and its whole body still come in time.
    {
        // The answer comes after 3 seconds. That is within the 20 allowed for an API answer but
        // three times the no-data limit and the floor's span, both 1 second, so the call passes
        // only if those two do not run before the first byte.
        ShrunkLimits limits(ForgeTimeLimits{20, 1, 30, 30}, SpeedFloor{1024, 1});
        fake->answer_late_next("GET", "", 3000);
        auto late = check_repo_readable(client());
        EXPECT_TRUE(late.ok()) << late.error().full();
    }
    // The 9000 letters are there for length. At 200 bytes every 100 ms the text takes about 4.5
    // seconds, far past the 1 second allowed for the answer to begin, so success shows that this
    // limit does not cover the body.
    std::string m = write_manifest(sample_manifest("1.0.0", "notes " + std::string(9000, 'n'), hash_of("x")));
    fake->put_file("alice", "pack", "main", "manifest.json", m, "First");
    {
        // 2 KiB/s for four seconds and more: above the floor the whole time.
        ShrunkLimits limits(ForgeTimeLimits{1, 1, 30, 30}, SpeedFloor{1024, 1});
        fake->trickle_next("GET", "/raw", 200, 100);
        auto t0 = std::chrono::steady_clock::now();
        auto got = download_latest_manifest(client());
        // Makes sure the body really was slow. Without this check a trickle that did not take
        // effect would let the test pass for nothing.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
        ASSERT_TRUE(got.ok()) << got.error().full();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->version, "1.0.0");
    }
    {
        // The no-data limit is now 30 seconds, so that just the answer limit and the floor can end
        // a request. The first call stays silent and runs into the former; the second starts at
        // once but crawls and runs into the latter.
        ShrunkLimits limits(ForgeTimeLimits{1, 30, 30, 30}, SpeedFloor{1024, 1});
        // Late on every try.
        fake->answer_late_next("GET", "", 4000, 4);
        auto silent = check_repo_readable(client());
        ASSERT_FALSE(silent.ok());
        EXPECT_EQ(silent.error().full(), "The server 127.0.0.1 did not answer in 1 s: No data was received for 1 seconds");

        // 20 bytes every 100 ms is about 200 bytes a second, well under the 1024 asked for. Four
        // requests are slowed because the client tries again, and a fast later try would hide the
        // error.
        fake->trickle_next("GET", "/raw", 20, 100, 4);
        auto slow = download_latest_manifest(client());
        ASSERT_FALSE(slow.ok());
        EXPECT_EQ(slow.error().full(), "The server 127.0.0.1 answered too slowly: less than 1024 bytes a second for 1 seconds");

        // In Hungarian it is said once too, in Hungarian throughout.
        set_ui_language(UiLanguage::Hungarian);
        fake->trickle_next("GET", "/raw", 20, 100, 4);
        auto lassu = download_latest_manifest(client());
        // The language goes back before the first ASSERT, since a failure there returns and would
        // leave the remaining tests with Hungarian messages.
        set_ui_language(UiLanguage::English);
        ASSERT_FALSE(lassu.ok());
        EXPECT_EQ(lassu.error().full(),
                  "A(z) 127.0.0.1 szerver túl lassan válaszolt: kevesebb mint 1024 bájt másodpercenként, 1 másodpercen át");
    }
    {
        std::string data = "stored bytes";
        std::string h = hash_of(data);
        fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
        // A download has a wait of its own for its answer, the third value. All the other limits
        // are 30 seconds or more, so within the 4 seconds of silence nothing else can be what ends
        // it.
        ShrunkLimits limits(ForgeTimeLimits{30, 30, 1, 30}, SpeedFloor{1024, 60});
        fake->answer_late_next("GET", h, 4000, 4);
        auto dl = download_pack_file(client(), h, tmp.path() / "late.part", data.size(), {}, make_cancel_flag());
        ASSERT_FALSE(dl.ok());
        EXPECT_EQ(dl.error().full(), "The server 127.0.0.1 did not answer in 1 s: No data was received for 1 seconds");
    }
    RemoteConfig nowhere = remote();
    nowhere.server = "http://127.0.0.1:" + std::to_string(vorda::test::closed_loopback_port());
    auto unreachable = check_repo_readable(forge_client_with_token(nowhere, std::nullopt));
    ASSERT_FALSE(unreachable.ok());
    // rfind with start position 0 can match only at the beginning, so comparing it with 0 means
    // "starts with". The rest of the text is the transport's own wording and is left open. The
    // same idiom is used further down wherever a message has a variable tail.
    EXPECT_EQ(unreachable.error().full().rfind("Failed to reach the server: " + nowhere.server + ": ", 0), 0u)
        << unreachable.error().full();
}

// A client that carries a cancel flag ends every wait of its requests as
// soon as the flag is set, the wait for a late answer among them.
TEST_P(ForgeTest, ACancelEndsTheWaitForAnAnswerAtOnce) {
    fake->answer_late_next("GET", "", 30000);
    CancelFlag cancel = make_cancel_flag();
    // The flag is shared: the client reads the one that the thread below sets.
    ForgeClient c = with_cancel(client(), cancel);
    std::thread canceller([cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancel->store(true);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = fetch_server_manifest_state(c);
    auto took = std::chrono::steady_clock::now() - t0;
    // The thread is joined before any ASSERT. Returning with a thread that is still joinable would
    // end the whole test program.
    canceller.join();
    ASSERT_FALSE(r.ok());
    // The result must be marked as cancelled and not look like a time-out, so that callers can
    // tell the user's own wish from a failing server. The 10 seconds below are a generous bound
    // against the 30 the server would have taken.
    EXPECT_TRUE(r.error().is_cancelled()) << r.error().full();
    EXPECT_LT(took, std::chrono::seconds(10));
}

// ---- Generic package files ----------------------------------------------------

TEST_P(ForgeTest, UploadThenDownloadRoundTripsBytes) {
    std::string data = noise_bytes(1500000, 1);
    std::string h = hash_of(data);
    // The callback receives the bytes moved since its last call, not a running total, so callers
    // have to add them up.
    uint64_t sent = 0;
    auto st = upload_file(client(), h, local_file("up.bin", data), [&](uint64_t n) { sent += n; });
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(sent, data.size());
    // The storage layout: the package is "brevik-files", its version is the first two hex digits
    // of the hash, and the file is named by the full hash. Both sides must agree on this, or files
    // already stored would no longer be found.
    EXPECT_EQ(fake->package_file(scope(), "brevik-files", h.substr(0, 2), h), data);
    auto reqs = fake->requests();
    EXPECT_EQ(reqs.back().method, "PUT");
    EXPECT_EQ(reqs.back().header("Content-Type"), "application/octet-stream");

    auto names = list_package_files(client(), h.substr(0, 2));
    ASSERT_TRUE(names.ok()) << names.error().full();
    ASSERT_EQ(names->count(h), 1u);
    // The listing tells the stored copy's size and checksum.
    EXPECT_EQ(names->at(h).size, data.size());
    EXPECT_EQ(names->at(h).sha256, h);
    EXPECT_TRUE(stored_copy_is_whole(names->at(h), h, data.size()));

    auto part = tmp.path() / "dl.part";
    uint64_t got = 0;
    // The download is anonymous although the upload needed a token: reading from a public repo
    // takes no login.
    auto dl = download_pack_file(client(std::nullopt), h, part, data.size(), [&](uint64_t n) { got += n; }, make_cancel_flag());
    ASSERT_TRUE(dl.ok()) << dl.error().full();
    EXPECT_EQ(testing::read_text(part), data);
    EXPECT_EQ(got, data.size());
}

TEST_P(ForgeTest, AFailedDownloadWriteNamesThePartFile) {
    std::string data = noise_bytes(300000, 5);
    std::string h = hash_of(data);
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    auto part = tmp.path() / "full.part";
    Status dl;
    {
        // Writing past 65536 bytes fails with EFBIG, long before the 300000 bytes are in. The
        // limit has a scope of its own so that it is lifted before the checks run, and the status
        // is declared outside to outlast it.
        testing::FileSizeLimit limit(65536);
        dl = download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag());
    }
    ASSERT_FALSE(dl.ok());
    // The error is the local one, with the part file's path and the system's reason. It must not
    // be dressed up as an interrupted download, because trying again would not help.
    EXPECT_EQ(dl.error().full(), "Cannot write: " + part.string() + ": File too large");
}

TEST_P(ForgeTest, PausedDownloadResumesWithRange) {
    std::string data = noise_bytes(3000000, 2);
    std::string h = hash_of(data);
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    auto part = tmp.path() / "r.part";
    CancelFlag cancel = make_cancel_flag();
    // The first progress report sets the cancel flag, so the download stops with part of the data
    // written. With 3000000 bytes to go, the first report comes long before the end.
    auto first = download_pack_file(client(), h, part, data.size(), [&](uint64_t) { cancel->store(true); }, cancel);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().full(), "Paused");
    // The part file must survive the pause with something in it, but not everything; otherwise the
    // second call would have nothing to resume.
    uint64_t have = std::filesystem::file_size(part);
    ASSERT_GT(have, 0u);
    ASSERT_LT(have, data.size());

    fake->clear_requests();
    uint64_t reported = 0;
    auto second = download_pack_file(client(), h, part, data.size(), [&](uint64_t n) { reported += n; }, make_cancel_flag());
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_EQ(testing::read_text(part), data);
    // The sum is the whole size although just the rest was fetched: a resumed download reports the
    // bytes already on disk too. A progress bar can therefore start at zero and still reach the
    // end.
    EXPECT_EQ(reported, data.size());
    auto reqs = fake->requests();
    ASSERT_EQ(reqs.size(), 1u);
    // The range is open-ended and starts at the part file's size. Status 206 confirms that the
    // server sent the remainder and not the whole file.
    EXPECT_EQ(reqs[0].header("Range"), "bytes=" + std::to_string(have) + "-");
    EXPECT_EQ(reqs[0].status, 206);
}

TEST_P(ForgeTest, ADrippingDownloadEndsAtTheSpeedFloorAndResumesLater) {
    std::string data = noise_bytes(200000, 7);
    std::string h = hash_of(data);
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    // Every try drips (each continuing the last), and the waits between them pass at once.
    fake->drip_next_downloads(30000, 200, 4);
    set_speed_floor_for_testing(SpeedFloor{1024, 2});
    set_clock_seam_for_testing(ClockSeam{.sleep = [](std::chrono::nanoseconds) {}});
    auto part = tmp.path() / "drip.part";
    auto t0 = std::chrono::steady_clock::now();
    auto first = download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag());
    auto took = std::chrono::steady_clock::now() - t0;
    // Seam and floor go back to normal right after the call, before any ASSERT can return. The
    // second download below thus runs under the usual limits.
    set_clock_seam_for_testing({});
    set_speed_floor_for_testing(std::nullopt);
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().full(),
              "The download was interrupted: The server is too slow: less than 1024 bytes a second for 2 seconds");
    // Four tries, each ended by the floor.
    EXPECT_LT(took, std::chrono::seconds(80));
    // What arrived stays for the next attempt, which asks for the rest only.
    ASSERT_TRUE(std::filesystem::exists(part));
    // This size has to be read before the second download, which completes the file. It is the
    // offset the next Range header must carry.
    uint64_t have = std::filesystem::file_size(part);
    EXPECT_GE(have, 50000u);
    EXPECT_LT(have, data.size());
    fake->clear_requests();
    auto second = download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag());
    ASSERT_TRUE(second.ok()) << second.error().full();
    EXPECT_EQ(testing::read_text(part), data);
    auto reqs = fake->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=" + std::to_string(have) + "-");
}

TEST_P(ForgeTest, ServerIgnoringRangeStartsOver) {
    std::string data = noise_bytes(400000, 3);
    std::string h = hash_of(data);
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    fake->set_ignore_range(true);
    auto part = tmp.path() / "ign.part";
    // The 1000 bytes are a correct prefix, so the client has every reason to resume and does ask
    // for a range. The server answers 200 with the full body, which must replace the part file.
    // Appending it would give 401000 bytes and a wrong hash.
    testing::write_text(part, data.substr(0, 1000));
    uint64_t reported = 0;
    auto st = download_pack_file(client(), h, part, data.size(), [&](uint64_t n) { reported += n; }, make_cancel_flag());
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(testing::read_text(part), data);
    EXPECT_EQ(fake->requests().back().header("Range"), "bytes=1000-");
    EXPECT_EQ(fake->requests().back().status, 200);
    // The old prefix was thrown away, so it is not counted as received.
    EXPECT_EQ(reported, data.size());
}

TEST_P(ForgeTest, DownloadFollowsARedirectToStorageWithoutCredentials) {
    std::string data = noise_bytes(300000, 4);
    std::string h = hash_of(data);
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    // A second server without any token stands in for external storage. It holds the file under
    // the same path, because the path is cut from the client's own URL by removing the first
    // server's address.
    auto storage = gitlab() ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
    ASSERT_TRUE(storage->start());
    storage->add_user("alice");
    storage->add_repo("alice", "pack");
    storage->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    std::string url = package_file_url(client(), h).value();
    std::string path = url.substr(fake->url().size());
    auto part = tmp.path() / "s.part";
    // A partial file is in place, so the redirected request has to keep its Range header while it
    // loses its Authorization header. Dropping both would fetch the whole file, and keeping both
    // would hand the token to another host.
    testing::write_text(part, data.substr(0, 1000));
    fake->redirect_next("GET", h, 302, storage->url() + path);
    auto st = download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag());
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(testing::read_text(part), data);
    auto reqs = storage->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("Authorization"), std::nullopt);
    EXPECT_EQ(reqs[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(reqs[0].status, 206);
}

TEST_P(ForgeTest, PartialAsLargeAsExpectedIsFetchedWhole) {
    std::string data = "hello world";
    std::string h = hash_of(data);
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    auto part = tmp.path() / "big.part";
    // These 23 bytes are more than the 11 expected, so they cannot be the start of the wanted
    // file. The client asks without a Range header and overwrites them; a range starting at 23
    // would lie beyond the end.
    testing::write_text(part, "garbage garbage garbage");
    ASSERT_TRUE(download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag()).ok());
    EXPECT_EQ(testing::read_text(part), data);
    EXPECT_EQ(fake->requests().back().header("Range"), std::nullopt);
}

TEST_P(ForgeTest, CorruptDownloadsFailAndLeaveNoFile) {
    struct Case {
        std::string stored;
        std::string text;
    } cases[] = {
        {"hellO world", "Corrupt download (hash mismatch): "},
        {"hello world!", "Corrupt download (larger than expected): "},
        {"hello worl", "Corrupt download (hash mismatch): "},
    };
    std::string data = "hello world";
    std::string h = hash_of(data);
    for (const auto& cs : cases) {
        fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, cs.stored);
        auto part = tmp.path() / "c.part";
        auto st = download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full(), cs.text + h);
        // The part file is deleted after a corrupt download. If it stayed, the next attempt would
        // resume on top of bad bytes and fail again.
        EXPECT_FALSE(std::filesystem::exists(part));
    }
    // A resumed download that turns out too long is refused the same way.
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, "hello world and more");
    auto part = tmp.path() / "c2.part";
    // The 5 bytes on disk plus the 15 the server still sends make 20, more than the 11 expected.
    // The size check therefore has to count the kept prefix together with the new bytes.
    testing::write_text(part, "hello");
    auto st = download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), "Corrupt download (larger than expected): " + h);
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_P(ForgeTest, MissingFileIsDownloadErrorWithoutPartial) {
    std::string h = hash_of("nothing here");
    auto part = tmp.path() / "m.part";
    auto st = download_pack_file(client(), h, part, 12, {}, make_cancel_flag());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(find_http_status_in_chain(st.error()), 404);
    EXPECT_EQ(st.error().full().rfind("Download (" + h + "): HTTP 404", 0), 0u);
    // The error page's body must not end up in the part file, and no empty file may be left for a
    // later resume.
    EXPECT_FALSE(std::filesystem::exists(part));
}

TEST_P(ForgeTest, HashesAreCheckedBeforeAnyRequest) {
    // The hash becomes part of a URL, so its form is checked first. The values fail for a path
    // with dots and slashes, for capitals, for length, for a slash in the last place, and for a
    // letter outside the hex digits. Uploads, downloads and the URL builder all apply the check,
    // and the server sees no request.
    for (std::string bad : {std::string("../../etc/passwd"), std::string(64, 'A'), std::string("ab"),
                            std::string(63, 'a') + "/", std::string(64, 'g')}) {
        EXPECT_FALSE(package_file_url(client(), bad).ok()) << bad;
        EXPECT_FALSE(upload_file(client(), bad, local_file("x", "x"), {}).ok());
        EXPECT_FALSE(download_pack_file(client(), bad, tmp.path() / "x.part", 1, {}, make_cancel_flag()).ok());
    }
    EXPECT_EQ(fake->requests().size(), 0u);
}

TEST_P(ForgeTest, UploadNeedsALoginAndRejectsAChangedFile) {
    std::string h = hash_of("abc");
    // The missing login is noticed on the client's side, before any byte of the file is sent.
    auto st = upload_file(client(std::nullopt), h, local_file("a", "abc"), {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), kLoginRequired);
    EXPECT_EQ(fake->requests().size(), 0u);

    // Named by a hash that is not its content: stored, then removed again.
    auto changed = upload_file(client(), h, local_file("b", "abd"), {});
    ASSERT_FALSE(changed.ok());
    EXPECT_EQ(changed.error().full(), "The file changed during upload, try again: " + path_display(tmp.path() / "b"));
    EXPECT_EQ(fake->count_requests("DELETE", h), 1u);
    if (!gitlab()) EXPECT_EQ(fake->package_file(scope(), "brevik-files", h.substr(0, 2), h), std::nullopt);

    auto missing = upload_file(client(), h, tmp.path() / "nope", {});
    ASSERT_FALSE(missing.ok());
    // message() is the outermost text, without the system's reason that full() would append.
    EXPECT_EQ(missing.error().message(), "Cannot read: " + path_display(tmp.path() / "nope"));
}

TEST_P(ForgeTest, UploadOfAStoredFileSucceeds) {
    std::string data = "same bytes";
    std::string h = hash_of(data);
    fake->put_package_file(scope(), "brevik-files", h.substr(0, 2), h, data);
    // By default the GitLab fake accepts a second file of the same name; this makes it refuse one.
    if (gitlab()) fake->set_reject_duplicates(true);
    auto st = upload_file(client(), h, local_file("s", data), {});
    EXPECT_TRUE(st.ok()) << st.error().full();
    // The server did refuse, with 400 or 409, and the upload still counts as a success: the name
    // is the hash of the content, so a file that is already there is the file that was to be sent.
    EXPECT_EQ(fake->requests().back().status, gitlab() ? 400 : 409);
}

TEST_P(ForgeTest, UploadWithoutPermissionIsAnApiError) {
    std::string h = hash_of("abc");
    // Bob's client has a token and so passes the local login check. It is the server that turns
    // him away.
    auto st = upload_file(forge_client_with_token(remote(), std::string_view("tok-bob")), h, local_file("a", "abc"), {});
    ASSERT_FALSE(st.ok());
    // Forgejo's package API answers every refusal with 401, GitLab with 403.
    EXPECT_EQ(find_http_status_in_chain(st.error()), gitlab() ? 403 : 401);
    EXPECT_EQ(st.error().full().rfind("Upload (" + path_display(tmp.path() / "a") + "): HTTP", 0), 0u);
}

TEST_P(ForgeTest, UploadAfter401RenewsButDoesNotResend) {
    std::string h = hash_of("abc");
    int renewals = 0;
    ForgeClient c = forge_client_with_provider(
        remote(), [] { return Result<std::optional<std::string>>(std::optional<std::string>("tok-alice")); },
        [&] {
            ++renewals;
            return Result<bool>(true);
        });
    // A single 401 is queued, so a repeated PUT would succeed. The client renews the login but
    // asks the user to try again and does not send the file twice, unlike a GET, which it repeats
    // by itself.
    fake->fail_next("PUT", "/generic/", 401, "{}");
    auto st = upload_file(c, h, local_file("a", "abc"), {});
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), kTokenRenewedTryAgain);
    EXPECT_EQ(renewals, 1);
    EXPECT_EQ(fake->count_requests("PUT", "/generic/"), 1u);
}

TEST_P(ForgeTest, ListingUnknownVersionIsEmpty) {
    auto names = list_package_files(client(), "ab");
    ASSERT_TRUE(names.ok()) << names.error().full();
    // A version nobody has uploaded to yet is a normal state, so it gives an empty listing and not
    // an error. Callers can then treat all its files as missing.
    EXPECT_TRUE(names->empty());
}

TEST(StoredCopies, JudgedByWhatTheListingKnows) {
    const std::string h(64, 'a'), other(64, 'b');
    struct Case {
        StoredFile stored;
        bool whole;
    } cases[] = {
        {{100, h, {}}, true},
        {{100, std::nullopt, {}}, true},
        {{std::nullopt, h, {}}, true},
        {{std::nullopt, std::nullopt, {}}, true},  // nothing known: trusted by its name
        {{99, h, {}}, false},
        {{101, std::nullopt, {}}, false},
        {{100, other, {}}, false},
        {{std::nullopt, other, {}}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(stored_copy_is_whole(c.stored, h, 100), c.whole) << c.stored.size.value_or(0);
}

TEST(GitlabPackages, ListingReadsEveryPageAndKeepsTheExactName) {
    auto fake = fakes::make_fake_gitlab();
    ASSERT_TRUE(fake->start());
    fake->add_user("alice");
    fake->add_repo("alice", "pack");
    // The name filter matches substrings: decoys fill the first page.
    for (int i = 0; i < 120; ++i) fake->put_package_file("alice/pack", "brevik-files-old" + std::to_string(i), "ab", "decoy" + std::to_string(i), "x");
    // GitLab returns at most 100 items a page, so these 105 files need a second page, just as the
    // 120 decoy packages push the real one off the first. "f104" in the result proves that the
    // last page was read. The file under version "cd" checks that the version is matched as well.
    for (int i = 0; i < 105; ++i) fake->put_package_file("alice/pack", "brevik-files", "ab", "f" + std::to_string(i), "y");
    fake->put_package_file("alice/pack", "brevik-files", "cd", "other-version", "z");
    RemoteConfig r = new_remote_config(fake->url(), "alice", "pack");
    r.kind = ServerKind::GitLab;
    auto names = list_package_files(forge_client_with_token(r, std::nullopt), "ab");
    ASSERT_TRUE(names.ok()) << names.error().full();
    EXPECT_EQ(names->size(), 105u);
    EXPECT_EQ(names->count("f104"), 1u);
    EXPECT_EQ(names->count("decoy0"), 0u);

    // A missing project is an error here, unlike a version that does not exist. Taken for an empty
    // listing, it would make every file look as if it had to be uploaded.
    fake->fail_next("GET", "/packages", 404, "{\"message\":\"404 Project Not Found\"}");
    EXPECT_FALSE(list_package_files(forge_client_with_token(r, std::nullopt), "ab").ok());
}

// ---- Manifest file -------------------------------------------------------------

TEST_P(ForgeTest, NoManifestInAReadableRepoAndPrivateRepoWithoutToken) {
    // All three ways of reading give a success without a value. "Nothing published yet" is thus
    // kept apart from a failed read, and the anonymous download below agrees.
    EXPECT_FALSE(fetch_manifest_contents(client()).value().has_value());
    EXPECT_FALSE(fetch_current_manifest(client()).value().has_value());
    EXPECT_FALSE(fetch_server_manifest_state(client()).value().has_value());
    auto latest = download_latest_manifest(client(std::nullopt));
    ASSERT_TRUE(latest.ok()) << latest.error().full();
    EXPECT_FALSE(latest->has_value());

    fake->add_repo("alice", "secret", fakes::FakeRepoOptions{true});
    ForgeClient anon = forge_client_with_token(remote("alice", "secret"), std::nullopt);
    auto st = download_latest_manifest(anon);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().full(), kModpackPrivate);
}

TEST_P(ForgeTest, PublishUpdateAndStaleHandle) {
    std::string h = hash_of("hello");
    // The spaces around the message are cut before it becomes the commit title, and the version is
    // added: "First (1.0.0)".
    Manifest v1 = sample_manifest("1.0.0", "  First  ", h);
    auto created = upload_manifest(client(), v1, UploadBase::no_manifest());
    ASSERT_TRUE(created.ok()) << created.error().full();
    // The returned flag tells whether a commit was made. False, as in the unchanged case below, is
    // a success too.
    EXPECT_TRUE(created.value());
    EXPECT_EQ(fake->commit_messages("alice", "pack", "main").back(), "First (1.0.0)");

    auto state = fetch_server_manifest_state(client());
    ASSERT_TRUE(state.ok() && state->has_value());
    ASSERT_TRUE((*state)->manifest.has_value());
    EXPECT_EQ((*state)->manifest->version, "1.0.0");
    // The handle names the state of the file that was read. The publisher passes it back as the
    // base of the next upload, so that an upload based on an older state can be recognised.
    std::string handle = (*state)->handle;
    EXPECT_FALSE(handle.empty());

    // Same content: nothing written.
    fake->clear_requests();
    Manifest same = v1;
    same.version = "1.0.1";
    auto unchanged = upload_manifest(client(), same, UploadBase::handle(handle));
    ASSERT_TRUE(unchanged.ok());
    EXPECT_FALSE(unchanged.value());
    EXPECT_EQ(fake->count_requests("POST", "") + fake->count_requests("PUT", ""), 0u);

    // A message of nothing but spaces counts as none, so the commit gets the stock title with the
    // version. The new hash is what makes this a real change.
    Manifest v2 = sample_manifest("1.1.0", "   ", hash_of("other"));
    auto updated = upload_manifest(client(), v2, UploadBase::handle(handle));
    ASSERT_TRUE(updated.ok()) << updated.error().full();
    EXPECT_TRUE(updated.value());
    EXPECT_EQ(fake->commit_messages("alice", "pack", "main").back(), "Modpack update 1.1.0");

    // The old handle is stale now; so is "no manifest".
    Manifest v3 = sample_manifest("1.2.0", "x", hash_of("third"));
    fake->clear_requests();
    // The first base was replaced by version 1.1.0, and the second claims an empty repo that is
    // not empty. Both are refused after reading the server's state, before any write is sent, as
    // the zero count after the loop shows.
    for (const UploadBase& base : {UploadBase::handle(handle), UploadBase::no_manifest()}) {
        auto stale = upload_manifest(client(), v3, base);
        ASSERT_FALSE(stale.ok());
        EXPECT_EQ(stale.error().full(), kConcurrentUpload);
    }
    EXPECT_EQ(fake->count_requests("POST", "") + fake->count_requests("PUT", ""), 0u);
}

TEST_P(ForgeTest, ConcurrentPublisherBetweenReadAndWriteIsRefused) {
    std::string h = hash_of("hello");
    ASSERT_TRUE(upload_manifest(client(), sample_manifest("1.0.0", "a", h), UploadBase::no_manifest()).ok());
    auto state = fetch_server_manifest_state(client());
    ASSERT_TRUE(state.ok() && state->has_value());
    std::string handle = (*state)->handle;

    // Another publisher commits right before our write reaches the server.
    Manifest theirs = sample_manifest("1.5.0", "theirs", hash_of("theirs"));
    std::string write_path = gitlab() ? "/repository/commits" : "/contents/manifest.json";
    // The callback runs when the write arrives, so the client's own comparison of handles has
    // already passed. The server itself must then refuse the write, and the client has to turn
    // that refusal into the same message as for a stale handle.
    fake->before_next(gitlab() ? "POST" : "PUT", write_path,
                      [&] { fake->put_file("alice", "pack", "main", "manifest.json", write_manifest(theirs), "theirs", "bob"); });
    auto ours = upload_manifest(client(), sample_manifest("2.0.0", "ours", hash_of("ours")), UploadBase::handle(handle));
    ASSERT_FALSE(ours.ok());
    EXPECT_EQ(ours.error().full(), kConcurrentUpload);
    auto now = download_latest_manifest(client());
    ASSERT_TRUE(now.ok() && now->has_value());
    // The other publisher's version is still the current one; ours did not overwrite it.
    EXPECT_EQ((*now)->version, "1.5.0");
}

// The commit of manifest.json is awaited as an upload's answer is. When no
// answer comes within that wait, the server's manifest is read again: what
// was sent, and the version is published; anything else, and it is not.
TEST_P(ForgeTest, AManifestCommitWithoutAnAnswerIsSettledByReadingTheServer) {
    const std::string write_method = gitlab() ? "POST" : "PUT";
    const std::string write_path = gitlab() ? "/repository/commits" : "/contents/manifest.json";
    struct Case {
        std::string what;
        uint32_t commit_wait_s;
        bool stored;          // the server commits before it goes silent
        bool reread_answers;  // the read that follows answers in time
        std::string error;    // empty: published
    } cases[] = {
        {"answered after the no-data limit, within the wait", 20, true, true, ""},
        {"no answer, yet the server holds what was sent", 1, true, true, ""},
        {"no answer, and the server does not hold it", 1, false, true,
         "The server did not answer the commit of manifest.json in 1 s; it was not published"},
        {"no answer, and the server cannot be read", 1, true, false,
         "The server did not answer the commit of manifest.json in 1 s, and whether it was published could not be "
         "read back: The server 127.0.0.1 did not answer in 1 s: No data was received for 1 seconds"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = fetch_server_manifest_state(client());
        ASSERT_TRUE(state.ok()) << state.error().full();
        // The base depends on whether an earlier row has published anything. The state is read
        // anew for each row, under the usual limits, because the short ones are set further down.
        UploadBase base = *state ? UploadBase::handle((*state)->handle) : UploadBase::no_manifest();
        size_t commits = fake->commit_messages("alice", "pack", "main").size();
        // The number goes into the version and into the hashed text, so each row has content of
        // its own. A repeated hash could be taken for an unchanged manifest, and no commit would
        // be sent.
        Manifest m = sample_manifest("1.0." + std::to_string(n), "v", hash_of("content " + std::to_string(n)));
        ++n;

        ShrunkLimits limits(ForgeTimeLimits{1, 1, 1, c.commit_wait_s}, SpeedFloor{1024, 1});
        // The queued 500 keeps the server from committing. The client does not get to see that
        // status, because the answer is held back for 3 seconds as well and the wait ends after 1.
        if (!c.stored) fake->fail_next(write_method, write_path, 500);
        fake->answer_late_next(write_method, write_path, 3000);
        // The reads are slowed only once the write has arrived. upload_manifest also reads the
        // server before it writes, and if those reads were late the call would fail before
        // reaching the commit.
        if (!c.reread_answers)
            // Late on every try of the read-back.
            fake->before_next(write_method, write_path, [&] { fake->answer_late_next("GET", "", 3000, 4); });
        auto sent = upload_manifest(client(), m, base);
        if (c.error.empty()) {
            ASSERT_TRUE(sent.ok()) << sent.error().full();
            EXPECT_TRUE(sent.value());
        } else {
            ASSERT_FALSE(sent.ok());
            EXPECT_EQ(sent.error().full(), c.error);
        }
        // Counting the commits shows that the client did not repeat the write to find out what had
        // become of it. A stored row adds exactly one.
        EXPECT_EQ(fake->commit_messages("alice", "pack", "main").size(), commits + (c.stored ? 1 : 0));
        // The server holds its late answers until it is done with them.
        std::this_thread::sleep_for(std::chrono::milliseconds(c.reread_answers ? 2100 : 3100));
    }
}

TEST_P(ForgeTest, ManifestAtCommitAndInvalidStoredManifests) {
    // put_file returns the id of the commit it makes. Reading the manifest at that id must give
    // 1.0.0 although the branch has moved on to 2.0.0.
    std::string first = fake->put_file("alice", "pack", "main", "manifest.json",
                                       write_manifest(sample_manifest("1.0.0", "one", hash_of("1"))), "one");
    fake->put_file("alice", "pack", "main", "manifest.json", write_manifest(sample_manifest("2.0.0", "two", hash_of("2"))), "two");
    auto old = download_manifest_at(client(std::nullopt), first);
    ASSERT_TRUE(old.ok()) << old.error().full();
    EXPECT_EQ(old->version, "1.0.0");

    // Text that is not a manifest, be it cut-off JSON or JSON of the wrong type, still gives a
    // state with a handle but without a manifest. The caller can therefore use the handle as the
    // base for replacing the broken file.
    for (std::string text : {std::string("{"), std::string("[]")}) {
        fake->put_file("alice", "pack", "main", "manifest.json", text, "broken");
        auto st = fetch_server_manifest_state(client());
        ASSERT_TRUE(st.ok()) << st.error().full();
        ASSERT_TRUE(st->has_value());
        EXPECT_FALSE((*st)->manifest.has_value());
        EXPECT_FALSE((*st)->handle.empty());
    }
    // Format 2 is well-formed but newer than the 1 these manifests use. This is an error and
    // yields no handle, so an older client does not get a base for overwriting it.
    fake->put_file("alice", "pack", "main", "manifest.json", "{\"format\": 2, \"pack\": \"x\"}", "newer");
    auto newer = fetch_server_manifest_state(client());
    ASSERT_FALSE(newer.ok());
    EXPECT_EQ(newer.error().message(), "The modpack manifest is invalid");
}

TEST_P(ForgeTest, ContentsAnswersAreDecodedStrictly) {
    std::string path = gitlab() ? "/repository/files/" : "/contents/";
    std::string key = gitlab() ? "last_commit_id" : "sha";
    struct Case {
        std::string content;
        // The doubled backslashes put JSON escapes into the answer, which decode to real line
        // breaks inside the Base64 text. A line feed is accepted from both kinds, a carriage
        // return from Forgejo alone, and missing padding from neither. In "fR==" the letter R has
        // the value 17, which leaves a set bit in the unused tail where Q, with 16, leaves none;
        // that is refused too.
        std::optional<std::string> text;  // none: the Base64 error
    } cases[] = {
        {"eyJh\\nIjox\\nfQ==", std::string("{\"a\":1}")},
        {"eyJhIjoxfQ==\\r\\n", gitlab() ? std::nullopt : std::optional<std::string>("{\"a\":1}")},
        {"eyJhIjoxfQ", std::nullopt},
        {"eyJhIjoxfR==", std::nullopt},
    };
    for (const auto& cs : cases) {
        // Used here for a prepared answer, not for a failure: the status is 200, and the body
        // replaces what the server would have said.
        fake->fail_next("GET", path, 200, "{\"" + key + "\":\"h1\",\"content\":\"" + cs.content + "\"}");
        auto r = fetch_manifest_contents(client());
        if (cs.text) {
            ASSERT_TRUE(r.ok()) << cs.content << ": " << r.error().full();
            EXPECT_EQ(r.value()->text, *cs.text);
            EXPECT_EQ(r.value()->handle, "h1");
        } else {
            ASSERT_FALSE(r.ok()) << cs.content;
            EXPECT_EQ(r.error().message(), "Invalid base64 in the server response");
        }
    }
    if (!gitlab()) {
        // The content is a valid "{}", but without the sha there is no handle to base an upload
        // on. The answer as a whole is therefore rejected, and the cause names the missing field.
        fake->fail_next("GET", path, 200, "{\"content\":\"e30=\"}");
        auto r = fetch_manifest_contents(client());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), kUnexpectedResponse);
        EXPECT_NE(r.error().full().find("missing field `sha`"), std::string::npos);
    }
}

TEST_P(ForgeTest, HistoryOfAPrivateRepoWithoutToken) {
    fake->add_repo("alice", "secret", fakes::FakeRepoOptions{true});
    fake->put_file("alice", "secret", "main", "manifest.json", "{}", "one");
    auto r = fetch_history_page(forge_client_with_token(remote("alice", "secret"), std::nullopt), 1, 25);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), kModpackPrivate);
}

TEST(ForgejoManifest, LargeManifestComesFromRawWhenContentIsLeftOut) {
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    fake->add_user("alice");
    fake->add_repo("alice", "pack");
    std::string text = write_manifest(sample_manifest("3.0.0", "big", hash_of("b")));
    fake->put_file("alice", "pack", "main", "manifest.json", text, "big");
    // The manifest is longer than 10 bytes, so the contents answer leaves its text out. The client
    // has to notice this and fetch the text by one further request under /git/blobs/, and not take
    // the missing content for an empty manifest.
    fake->set_max_blob_size(10);
    RemoteConfig r = new_remote_config(fake->url(), "alice", "pack");
    auto got = fetch_current_manifest(forge_client_with_token(r, std::nullopt));
    ASSERT_TRUE(got.ok()) << got.error().full();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->manifest.version, "3.0.0");
    EXPECT_EQ(fake->count_requests("GET", "/git/blobs/"), 1u);
}

// A manifest over the answer limit is never read: every way it is fetched
// says that it is too large, not that the empty text is broken JSON.
TEST_P(ForgeTest, AManifestOverTheAnswerLimitIsReportedTooLarge) {
    std::string huge = write_manifest(sample_manifest("3.0.0", "big", hash_of("b")));
    // The padding alone is one byte over the limit, so the file is too large whatever the rest of
    // the manifest adds. It goes in before the last character.
    huge.insert(huge.size() - 1, ",\"padding\":\"" + std::string(kForgeBodyLimit + 1, 'p') + "\"");
    fake->put_file("alice", "pack", "main", "manifest.json", huge, "huge");
    // clear() keeps the memory allocated, so shrink_to_fit() is called to ask for the release of
    // the 64 MiB before the downloads begin.
    huge.clear();
    huge.shrink_to_fit();
    // With this limit Forgejo's contents answer omits the text, so the second call below is also
    // sent to fetch the large file itself and has to meet the size limit there.
    fake->set_max_blob_size(10);
    const std::string too_large = "The modpack manifest is invalid: it is too large (over 64 MiB)";
    auto latest = download_latest_manifest(client());
    ASSERT_FALSE(latest.ok());
    EXPECT_EQ(latest.error().full(), too_large);
    auto current = fetch_current_manifest(client());
    ASSERT_FALSE(current.ok());
    EXPECT_EQ(current.error().full(), too_large);
}

// ---- History ------------------------------------------------------------------

TEST(ForgejoHistory, ServerPageSizeIsAdapted) {
    auto fake = fakes::make_fake_forgejo();
    ASSERT_TRUE(fake->start());
    fake->add_user("alice", "Alice A");
    fake->add_repo("alice", "pack");
    for (int i = 1; i <= 120; ++i)
        fake->put_file("alice", "pack", "main", "manifest.json", "v" + std::to_string(i), "Version " + std::to_string(i), "alice");
    RemoteConfig r = new_remote_config(fake->url(), "alice", "pack");
    ForgeClient c = forge_client_with_token(r, std::nullopt);
    // Forgejo caps how many commits it returns at once, by default at fewer than 100, so the
    // client has to put this page together from several server pages. The first and last entries,
    // 120 and 21, show that none is skipped or doubled at the seams.
    auto p1 = fetch_history_page(c, 1, 100);
    ASSERT_TRUE(p1.ok()) << p1.error().full();
    ASSERT_EQ(p1->entries.size(), 100u);
    EXPECT_TRUE(p1->has_more);
    EXPECT_EQ(p1->entries.front().message, "Version 120");
    EXPECT_EQ(p1->entries.back().message, "Version 21");
    EXPECT_EQ(p1->entries.front().author, "alice");
    auto p2 = fetch_history_page(c, 2, 100);
    ASSERT_TRUE(p2.ok());
    ASSERT_EQ(p2->entries.size(), 20u);
    EXPECT_FALSE(p2->has_more);
    EXPECT_EQ(p2->entries.back().message, "Version 1");
    // A page past the end is empty and not an error. has_more is false there, so a caller that
    // keeps paging stops.
    auto p3 = fetch_history_page(c, 3, 100);
    ASSERT_TRUE(p3.ok());
    EXPECT_TRUE(p3->entries.empty());
    EXPECT_FALSE(p3->has_more);
    // page 0 is page 1; sizes are clamped
    auto p0 = fetch_history_page(c, 0, 0);
    ASSERT_TRUE(p0.ok());
    EXPECT_EQ(p0->entries.size(), 1u);
    // A size of 0 is raised to 1, and the request really asks for one item.
    EXPECT_NE(fake->requests().back().target.find("limit=1"), std::string::npos);
}

TEST_P(ForgeTest, HistoryPagesAndEmptyRepositories) {
    for (int i = 1; i <= 30; ++i)
        fake->put_file("alice", "pack", "main", "manifest.json", "v" + std::to_string(i), "\nRelease " + std::to_string(i) + "\n", "alice");
    auto p1 = fetch_history_page(client(), 1, 25);
    ASSERT_TRUE(p1.ok()) << p1.error().full();
    ASSERT_EQ(p1->entries.size(), 25u);
    EXPECT_TRUE(p1->has_more);
    // The messages were stored with line breaks around them, and these are trimmed for display.
    EXPECT_EQ(p1->entries[0].message, "Release 30");
    EXPECT_FALSE(p1->entries[0].sha.empty());
    EXPECT_FALSE(p1->entries[0].date.empty());
    // GitLab's commit list gives just the name of the author, while Forgejo's also links the
    // account. The same person therefore appears as "Alice A" on one and as "alice" on the other.
    EXPECT_EQ(p1->entries[0].author, gitlab() ? "Alice A" : "alice");
    auto p2 = fetch_history_page(client(), 2, 25);
    ASSERT_TRUE(p2.ok());
    EXPECT_EQ(p2->entries.size(), 5u);
    EXPECT_FALSE(p2->has_more);
    auto old = download_manifest_at(client(), p2->entries.back().sha);
    EXPECT_FALSE(old.ok());  // "v1" is no manifest

    fake->add_repo("alice", "empty");
    auto empty = fetch_history_page(forge_client_with_token(remote("alice", "empty"), std::nullopt), 1, 25);
    // A repo without any commit gives an empty first page. The history view can show "nothing yet"
    // without special handling of errors.
    ASSERT_TRUE(empty.ok()) << empty.error().full();
    EXPECT_TRUE(empty->entries.empty());
    EXPECT_FALSE(empty->has_more);
}

TEST(HistoryRecords, ForgejoFallbacks) {
    auto list = parse_forgejo_commits_json(
        R"([{"sha":"a","commit":{"message":" m \n","author":{"name":"Ann","date":"d1"},"committer":{"name":"C","date":""}},"author":null},
            {"sha":"b","commit":{"message":"x","author":{"name":"Ann","date":"d1"},"committer":{"name":"C","date":"d2"}},"author":{"login":"ann"}}])");
    ASSERT_TRUE(list.ok()) << list.error().full();
    auto e = collect_forgejo_history(list.value());
    // The first record has an empty committer date and no linked account, so the author's date and
    // the name from the commit are used. The second has both, and there the committer's date "d2"
    // and the login "ann" win.
    EXPECT_EQ(e[0], (HistoryEntry{"a", "m", "d1", "Ann"}));
    EXPECT_EQ(e[1], (HistoryEntry{"b", "x", "d2", "ann"}));
    auto gl = parse_gitlab_commits_json(R"([{"id":"c","message":"y\n","author_name":"Bo","created_at":"d3"}])");
    ASSERT_TRUE(gl.ok());
    EXPECT_EQ(gitlab_commit_to_history(gl.value()[0]), (HistoryEntry{"c", "y", "d3", "Bo"}));
    // A record without a sha and one that gives it twice are both refused. The whole list fails
    // then; no record is quietly left out.
    EXPECT_FALSE(parse_forgejo_commits_json(R"([{"commit":{}}])").ok());
    EXPECT_FALSE(parse_forgejo_commits_json(R"([{"sha":"a","sha":"b","commit":{}}])").ok());
}

// ---- Account, access and repository creation ----------------------------------

TEST_P(ForgeTest, CurrentUserNeedsAToken) {
    auto who = fetch_current_user(client());
    ASSERT_TRUE(who.ok()) << who.error().full();
    EXPECT_EQ(who.value(), "alice");
    auto anon = fetch_current_user(client(std::nullopt));
    ASSERT_FALSE(anon.ok());
    EXPECT_EQ(anon.error().full(), kLoginRequired);
    auto bad = fetch_current_user(client(std::string("wrong")));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(find_http_status_in_chain(bad.error()), 401);
    // Three calls but two requests: the anonymous one was stopped before the network. The wrong
    // token was sent once and not repeated, since this client has no way to renew it.
    EXPECT_EQ(fake->count_requests("GET", "/user"), 2u);
}

TEST_P(ForgeTest, RepoAccessRights) {
    fake->add_repo("alice", "priv", fakes::FakeRepoOptions{true, "Secret pack"});
    // The developer role lets Bob push but not administer the repo, so can_write and is_admin come
    // out differently for him.
    fake->set_member("alice", "priv", "bob", fakes::kDeveloper);
    fake->set_topics("alice", "pack", {"brevik-modpack", "coop"});
    auto mine = check_repo_access(client());
    ASSERT_TRUE(mine.ok()) << mine.error().full();
    EXPECT_EQ(mine->owner, "alice");
    EXPECT_EQ(mine->name, "pack");
    EXPECT_EQ(mine->topics, (std::vector<std::string>{"brevik-modpack", "coop"}));
    EXPECT_FALSE(mine->private_repo);
    EXPECT_EQ(mine->can_write, Tristate::Yes);
    EXPECT_TRUE(mine->is_admin);

    auto bobs = check_repo_access(forge_client_with_token(remote("alice", "priv"), std::string_view("tok-bob")));
    ASSERT_TRUE(bobs.ok()) << bobs.error().full();
    EXPECT_TRUE(bobs->private_repo);
    EXPECT_EQ(bobs->description, "Secret pack");
    EXPECT_EQ(bobs->can_write, Tristate::Yes);
    EXPECT_FALSE(bobs->is_admin);

    auto anon = check_repo_access(forge_client_with_token(remote("alice", "priv"), std::nullopt));
    ASSERT_FALSE(anon.ok());
    EXPECT_EQ(anon.error().full(), kModpackPrivate);
    auto anon_public = check_repo_access(client(std::nullopt));
    ASSERT_TRUE(anon_public.ok());
    // Without a login the server does not say what the visitor may do, so the answer is Unknown
    // and not No. Callers must handle this third value and not treat it as false.
    EXPECT_EQ(anon_public->can_write, Tristate::Unknown);

    auto missing = check_repo_access(forge_client_with_token(remote("alice", "nope"), std::string_view("tok-alice")));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "No such repo, or you have no access: alice/nope");
    // The 404 is replaced by a message of its own, and the status is gone from the chain. Code
    // that looks for 404 there would not find it for this call.
    EXPECT_EQ(find_http_status_in_chain(missing.error()), std::nullopt);
}

TEST(GitlabAccess, ProjectLevelWinsAndBadLevelsFail) {
    auto fake = fakes::make_fake_gitlab();
    ASSERT_TRUE(fake->start());
    fake->add_user("alice");
    fake->add_token("t", "alice");
    fake->add_repo("alice", "pack");
    RemoteConfig r = new_remote_config(fake->url(), "alice", "pack");
    r.kind = ServerKind::GitLab;
    ForgeClient c = forge_client_with_token(r, std::string_view("t"));
    struct Case {
        std::string permissions;
        bool ok;
        Tristate write;
        // In GitLab, 30 is Developer, 40 Maintainer and 50 Owner; writing starts at 30 and
        // administration at 40. In the first row the project's 30 wins over the group's 50, so the
        // user is no admin. Two null levels mean No, while null permissions mean Unknown. Levels
        // of 300 and -1 are out of range and make the whole answer invalid.
        bool admin;
    } cases[] = {
        {R"({"project_access":{"access_level":30},"group_access":{"access_level":50}})", true, Tristate::Yes, false},
        {R"({"project_access":null,"group_access":null})", true, Tristate::No, false},
        {R"(null)", true, Tristate::Unknown, false},
        {R"({"project_access":null,"group_access":{"access_level":40}})", true, Tristate::Yes, true},
        {R"({"project_access":{"access_level":300}})", false, Tristate::Unknown, false},
        {R"({"project_access":{"access_level":-1}})", false, Tristate::Unknown, false},
    };
    for (const auto& cs : cases) {
        fake->fail_next("GET", "/projects/", 200,
                        R"({"path":"pack","namespace":{"path":""},"owner":{"username":"alice"},"visibility":"internal","permissions":)" +
                            cs.permissions + "}");
        auto info = check_repo_access(c);
        ASSERT_EQ(info.ok(), cs.ok) << cs.permissions;
        if (!cs.ok) {
            EXPECT_EQ(info.error().message(), kUnexpectedResponse);
            continue;
        }
        EXPECT_EQ(info->can_write, cs.write) << cs.permissions;
        EXPECT_EQ(info->is_admin, cs.admin);
        // The namespace path in the answer is empty, so the owner's user name is used in its
        // place.
        EXPECT_EQ(info->owner, "alice");
        // The visibility is "internal", which is not public, so it counts as private.
        EXPECT_TRUE(info->private_repo);
    }
}

TEST_P(ForgeTest, OwnerNamespacesArePagedSortedAndDeduplicated) {
    std::map<std::string, int> member{{"alice", fakes::kOwner}};
    // Together with the two below this makes 52 groups, which take two requests. A client that
    // stopped after its first page would come up short.
    for (int i = 0; i < 50; ++i) fake->add_org("org" + std::to_string(100 + i), member);
    fake->add_org("Beta", member);
    fake->add_org("alpha", member);
    auto names = list_owner_namespaces(client());
    ASSERT_TRUE(names.ok()) << names.error().full();
    ASSERT_EQ(names->size(), 52u);
    // The order ignores case. By plain byte values the capital B would come before the small a,
    // and "Beta" would lead.
    EXPECT_EQ((*names)[0], "alpha");
    EXPECT_EQ((*names)[1], "Beta");
    EXPECT_EQ(fake->count_requests("GET", gitlab() ? "/groups" : "/user/orgs"), 2u);
    EXPECT_FALSE(list_owner_namespaces(client(std::nullopt)).ok());
}

TEST_P(ForgeTest, CreateRepoForSelfAndGroupWithTopic) {
    fake->add_org("crew", {{"alice", fakes::kOwner}});
    // The spaces are cut from the owner, the name and the description, and "Alice" is recognised
    // as the logged-in "alice" in spite of the capital. The repo is thus made as her own and not
    // looked up as a group.
    ASSERT_TRUE(create_pack_repo(client(), " Alice ", " newpack ", " desc ").ok());
    EXPECT_TRUE(fake->has_repo("alice", "newpack"));
    EXPECT_EQ(fake->topics("alice", "newpack"), std::vector<std::string>{"brevik-modpack"});
    if (gitlab()) {
        // This has to be checked before the group repo is created below, because that creation
        // needs the group's details and may ask for them.
        EXPECT_EQ(fake->count_requests("GET", "/groups/"), 0u);
        for (const auto& r : fake->requests())
            if (r.method == "POST") {
                EXPECT_EQ(r.body.find("namespace_id"), std::string::npos);
                // GitLab creates a project in the user's own namespace when no namespace_id is
                // given. The body is compared as a whole, so any added or renamed field fails
                // here.
                EXPECT_EQ(r.body,
                          R"({"description":"desc","initialize_with_readme":true,"name":"newpack","visibility":"public"})");
            }
    }
    auto st = create_pack_repo(client(), "crew", "grouppack", "");
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_TRUE(fake->has_repo("crew", "grouppack"));
    EXPECT_EQ(fake->topics("crew", "grouppack"), std::vector<std::string>{"brevik-modpack"});

    auto taken = create_pack_repo(client(), "alice", "newpack", "");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().full(),
              "A repo with this name already exists: alice/newpack. Use the \"Existing repo\" option or choose another name.");
    auto nobody = create_pack_repo(client(), "ghosts", "x", "");
    ASSERT_FALSE(nobody.ok());
    EXPECT_EQ(nobody.error().full(), "No such user or organization: ghosts");
}

// A creation the server made but answered too late is a repo made, with its
// topic; one it did not make says so instead of "did not answer". The read
// back stands only for a name that was free before: a taken one is refused
// before anything is sent.
TEST_P(ForgeTest, ACreationAnsweredTooLateIsSettledByReadingTheRepoBack) {
    const std::string create_path = gitlab() ? "/api/v4/projects" : "/user/repos";
    // The answer limit of 1 second is the one in play: it is shorter than the 2.5 seconds of
    // silence, and the other waits and the floor's span are far longer.
    ShrunkLimits limits(ForgeTimeLimits{1, 30, 30, 30}, SpeedFloor{1024, 60});
    fake->answer_late_next("POST", create_path, 2500);
    auto made = create_pack_repo(client(), "alice", "latepack", "");
    ASSERT_TRUE(made.ok()) << made.error().full();
    EXPECT_TRUE(fake->has_repo("alice", "latepack"));
    EXPECT_EQ(fake->topics("alice", "latepack"), std::vector<std::string>{"brevik-modpack"});

    // The 500 keeps the repo from being made, and the delay below hides that status from the
    // client. It sees silence in both halves of the test and can tell them apart only by reading
    // the repo back.
    fake->fail_next("POST", create_path, 500);
    fake->answer_late_next("POST", create_path, 2500);
    auto lost = create_pack_repo(client(), "alice", "lostpack", "");
    ASSERT_FALSE(lost.ok());
    EXPECT_EQ(lost.error().full(),
              "The server did not answer the creation of the repo in 1 s, and it does not hold the repo (yet). If it "
              "appears later, link it with \"Existing repo\".");
    EXPECT_FALSE(fake->has_repo("alice", "lostpack"));

    // The log is cleared so that the last count covers this attempt alone. "pack" exists since
    // SetUp, and its presence must be seen before anything is posted; a read-back after a lost
    // answer could otherwise take that older repo for a new one.
    fake->clear_requests();
    auto taken = create_pack_repo(client(), "alice", "pack", "");
    ASSERT_FALSE(taken.ok());
    EXPECT_EQ(taken.error().full().rfind("A repo with this name already exists: alice/pack.", 0), 0u) << taken.error().full();
    EXPECT_EQ(fake->count_requests("POST", ""), 0u);
}

// Every request that changes the server, once sent, against every answer a
// server or a proxy in front of it gives, each with the server having done
// the work or not: a success stands, and so does the server's own refusal;
// anything else is settled by what the server holds when read back. What
// the server did is a success; what it did not do is the failure it is,
// with the server's words cut to their first line.
TEST_P(ForgeTest, AnAnswerPastThePointOfNoReturnIsSettledByReadingTheServerBack) {
    using fakes::ProxyFault;
    // The floor of 1 byte a second over 60 seconds keeps speed out of the picture, so a silent
    // server is recognised by the short waits.
    ShrunkLimits limits(ForgeTimeLimits{1, 1, 1, 1, 30}, SpeedFloor{1, 60});
    // One kind of change to the server. method and path pick out the request to disturb and to
    // count, and context is the text that opens its plain HTTP error. send prepares what it needs
    // and makes the change, and done looks at the server to see whether the change is there.
    struct Request {
        std::string name, method, path, context;
        // The status this server uses when it turns down such a request itself. It must end the
        // matter at once, without the texts for a change that was read back and not found.
        int refusal;
        std::string failed_not_done, silent_not_done;  // empty: the failure as it is
        std::function<Status(const std::string& id)> send;
        std::function<bool(const std::string& id)> done;
    };
    const std::string commit_failed =
        "The commit of manifest.json failed, and the server does not hold the new version: it was not published: ";
    const std::string creation_failed =
        "The creation of the repo failed, and the server does not hold the repo (yet). If it appears later, link it "
        "with \"Existing repo\".: ";
    const std::string damaged_hash = hash_of("the whole file");
    std::vector<Request> requests = {
        {"commit", gitlab() ? "POST" : "PUT", gitlab() ? "/repository/commits" : "/contents/manifest.json",
         "Uploading manifest", gitlab() ? 400 : 409, commit_failed,
         "The server did not answer the commit of manifest.json in 1 s; it was not published",
         [&](const std::string& id) -> Status {
             // The handle is fetched anew in each row, because every row that succeeds makes the
             // previous one stale.
             auto state = fetch_server_manifest_state(client());
             if (!state.ok()) return std::move(state).error();
             auto sent = upload_manifest(client(), sample_manifest(id, "v", hash_of(id)), UploadBase::handle((*state)->handle));
             if (!sent.ok()) return std::move(sent).error();
             return {};
         },
         [&](const std::string& id) {
             auto now = download_latest_manifest(client());
             return now.ok() && now->has_value() && (*now)->version == id;
         }},
        {"creation", "POST", gitlab() ? "/api/v4/projects" : "/api/v1/user/repos", "Creating repo", gitlab() ? 400 : 409,
         creation_failed,
         "The server did not answer the creation of the repo in 1 s, and it does not hold the repo (yet). If it "
         "appears later, link it with \"Existing repo\".",
         [&](const std::string& id) { return create_pack_repo(client(), "alice", "new-" + id, ""); },
         [&](const std::string& id) { return fake->has_repo("alice", "new-" + id); }},
        {"topic", "PUT", gitlab() ? "/api/v4/projects/alice%2Ftopic-" : "/topics/brevik-modpack",
         gitlab() ? "Setting topics" : "Setting topic", 400, "", "",
         [&](const std::string& id) {
             // Each row gets a repo without topics, so a topic found afterwards can only come from
             // this row's request.
             fake->add_repo("alice", "topic-" + id);
             return set_pack_topic(forge_client_with_token(remote("alice", "topic-" + id), "tok-alice"));
         },
         [&](const std::string& id) {
             auto t = fake->topics("alice", "topic-" + id);
             return std::find(t.begin(), t.end(), "brevik-modpack") != t.end();
         }},
        // The package holds one short copy under the file's name at each row.
        {"removal of a damaged copy", "DELETE", gitlab() ? "/package_files/" : "/generic/brevik-files/",
         "Removing the damaged copy (" + damaged_hash + ")", 403, "", "",
         [&](const std::string&) -> Status {
             // A row that did not delete the copy leaves it behind, and a row that did leaves
             // none. Removing and storing it again gives each row the same starting point.
             fake->remove_package_file(scope(), "brevik-files", damaged_hash.substr(0, 2), damaged_hash);
             fake->put_package_file(scope(), "brevik-files", damaged_hash.substr(0, 2), damaged_hash, "short");
             auto listed = list_package_files(client(), damaged_hash.substr(0, 2));
             if (!listed.ok()) return std::move(listed).error();
             if (!listed->count(damaged_hash)) return Error("the damaged copy is not listed");
             return delete_stored_file(client(), damaged_hash, listed->at(damaged_hash));
         },
         [&](const std::string&) {
             return !fake->package_file(scope(), "brevik-files", damaged_hash.substr(0, 2), damaged_hash);
         }},
    };
    // The commit rows read the handle of an existing manifest without checking that there is one,
    // so a first version has to be published before the loop.
    ASSERT_TRUE(upload_manifest(client(), sample_manifest("0.0.1", "first", hash_of("first")), UploadBase::no_manifest()).ok());

    ProxyFault internal{ProxyFault::Kind::Answer, 500, R"({"message":"internal error"})", "application/json"};
    ProxyFault bad_gateway{ProxyFault::Kind::Answer, 502,
                           "<html>\r\n<head><title>502 Bad Gateway</title></head>\r\n<body>\r\n<center><h1>502 Bad "
                           "Gateway</h1></center>\r\n<hr><center>nginx</center>\r\n</body>\r\n</html>\r\n",
                           "text/html"};
    ProxyFault cut{ProxyFault::Kind::Cut, 0, "", ""};
    ProxyFault hang{ProxyFault::Kind::Hang, 0, "", ""};
    struct Answer {
        std::string name;
        std::optional<ProxyFault> fault;  // none: the server's own answer
        // Whether the change really took effect on the server. Together with the fault it decides
        // the outcome: what was done must be reported as a success even if the answer was an
        // error, a cut connection or silence.
        bool done;
        std::string words;  // the first line of a failed answer's words
    };
    const std::vector<Answer> answers = {
        {"success", std::nullopt, true, ""},
        {"refusal", std::nullopt, false, ""},
        {"500 done", internal, true, ""},
        {"500 not done", internal, false, R"({"message":"internal error"})"},
        {"502 done", bad_gateway, true, ""},
        {"502 not done", bad_gateway, false, "502 Bad Gateway"},
        {"504 page done", fakes::proxy_gateway_timeout(), true, ""},
        {"504 page not done", fakes::proxy_gateway_timeout(), false, "504 Gateway Time-out"},
        {"cut done", cut, true, ""},
        {"cut not done", cut, false, ""},
        {"no answer, done", hang, true, ""},
        {"no answer, not done", hang, false, ""},
    };
    int n = 0;
    for (const Request& rq : requests) {
        for (const Answer& a : answers) {
            SCOPED_TRACE(rq.name + ", " + a.name);
            // Counts through all rows of all requests, from 1.0.1 up to 1.0.48. Versions, repo
            // names and hashed contents therefore do not repeat, and no row can be satisfied by
            // what an earlier one left.
            const std::string id = "1.0." + std::to_string(++n);
            const bool refusal = a.name == "refusal";
            if (refusal)
                fake->fail_next(rq.method, rq.path, rq.refusal, R"({"message":"refused"})");
            else if (a.fault)
                fake->proxy_next(rq.method, rq.path, a.done, *a.fault);
            // Empties the log of requests and leaves the fault just queued in place, so the count
            // below covers this row alone.
            fake->clear_requests();
            Status st = rq.send(id);
            EXPECT_EQ(rq.done(id), a.done);
            // Sent once, never repeated: a request the proxy held back never reached the server.
            EXPECT_EQ(fake->count_requests(rq.method, rq.path), a.done || refusal ? 1u : 0u);
            if (a.done) {
                EXPECT_TRUE(st.ok()) << st.error().full();
                continue;
            }
            // error() is meant for failures, so a wrong success is recorded here and the row is
            // left. The remaining rows still run.
            if (st.ok()) {
                ADD_FAILURE() << "reported as done";
                continue;
            }
            const std::string got = st.error().full();
            // The proxy's HTML page must be reduced to its words. A single angle bracket in the
            // message would mean that markup got through.
            EXPECT_EQ(got.find('<'), std::string::npos) << got;
            std::string want;
            if (refusal) {
                // A 409 on creation means that the name is taken, so it is put into words and not
                // shown as a bare status. GitLab's 400 has no such clear meaning and stays an API
                // error with the server's text.
                want = rq.name == "creation" && rq.refusal == 409
                           ? "A repo with this name already exists: alice/new-" + id
                           : rq.context + ": HTTP " + std::to_string(rq.refusal) +
                                 (rq.refusal == 403 ? " – the token lacks permission for this" : "") +
                                 "\n{\"message\":\"refused\"}";
            } else if (a.fault->kind == ProxyFault::Kind::Answer) {
                want = rq.failed_not_done + rq.context + ": HTTP " + std::to_string(a.fault->status) + "\n" + a.words;
                // Compared in full here, while the check below looks at the beginning only:
                // nothing may follow the first line of the server's words.
                EXPECT_EQ(got, want);
            } else if (a.fault->kind == ProxyFault::Kind::Cut) {
                want = rq.failed_not_done + "The server 127.0.0.1 closed the connection without an answer: ";
            } else {
                // Where the request has no wording of its own for silence, the general message
                // about the server is expected.
                want = rq.silent_not_done.empty() ? "The server 127.0.0.1 did not answer in 1 s: " : rq.silent_not_done;
            }
            EXPECT_EQ(got.rfind(want, 0), 0u) << got << "\nwanted: " << want;
        }
    }

    // A damaged copy that someone else removed since it was listed: the
    // server's 404 says it is gone, which is what was asked.
    fake->put_package_file(scope(), "brevik-files", damaged_hash.substr(0, 2), damaged_hash, "short");
    auto listed = list_package_files(client(), damaged_hash.substr(0, 2));
    ASSERT_TRUE(listed.ok() && listed->count(damaged_hash));
    // The listing above is now out of date on purpose: the entry passed to the deletion describes
    // a copy that no longer exists.
    fake->remove_package_file(scope(), "brevik-files", damaged_hash.substr(0, 2), damaged_hash);
    fake->clear_requests();
    Status gone = delete_stored_file(client(), damaged_hash, listed->at(damaged_hash));
    EXPECT_TRUE(gone.ok()) << gone.error().full();
    EXPECT_EQ(fake->count_requests("DELETE", ""), 1u);
}

TEST_P(ForgeTest, GitlabTopicKeepsExistingTopics) {
    if (!gitlab()) GTEST_SKIP() << "GitLab only";
    // GitLab stores topics as one list that is written as a whole, so the client has to read the
    // present ones and send them back with its own added. Sending its own alone would wipe "a" and
    // "b".
    fake->set_topics("alice", "pack", {"a", "b"});
    ASSERT_TRUE(set_gitlab_pack_topic(client()).ok());
    EXPECT_EQ(fake->topics("alice", "pack"), (std::vector<std::string>{"a", "b", "brevik-modpack"}));
    fake->clear_requests();
    ASSERT_TRUE(set_gitlab_pack_topic(client()).ok());
    // The topic is already there, so the second call finds nothing to change and sends no PUT.
    // Calling it again is harmless.
    EXPECT_EQ(fake->count_requests("PUT", ""), 0u);
}

TEST(RepoNames, DerivedNamesAndRule) {
    // Accented letters lose their marks and become small ASCII letters. Each run of other
    // characters, "!! " for example, turns into one hyphen, and none is left at either end.
    EXPECT_EQ(repo_name_from_pack_name("Árvíztűrő Tükörfúrógép"), "arvizturo-tukorfurogep");
    EXPECT_EQ(repo_name_from_pack_name("  My Pack!! 2  "), "my-pack-2");
    EXPECT_EQ(repo_name_from_pack_name("Ünnepi pack.git"), "unnepi-pack-git");
    // Nothing usable remains of "!!!", nor of the Cyrillic name below, so both fall back to
    // "modpack" and the result is not empty.
    EXPECT_EQ(repo_name_from_pack_name("!!!"), "modpack");
    EXPECT_EQ(repo_name_from_pack_name("Привет"), "modpack");
    // Whatever a pack is called, the derived name has to pass the rule for repo names. The 300
    // letters must have been shortened for that, since a name of 101 is refused below.
    for (std::string n : std::vector<std::string>{"Árvíztűrő Tükörfúrógép", "My Pack!! 2", "x.wiki", std::string(300, 'a'), "..a.."})
        EXPECT_TRUE(check_repo_name(repo_name_from_pack_name(n)).ok()) << n;
    EXPECT_TRUE(check_repo_name("my.repo").ok());
    EXPECT_TRUE(check_repo_name("My_Pack").ok());
    // These use allowed characters but are reserved: the ending ".git" in any mix of case, and the
    // single dot. They get a message of their own, different from the one for bad characters or
    // length.
    for (std::string n : {"pack.GIT", "."}) {
        auto st = check_repo_name(n);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full().rfind("Forgejo does not allow this repo name", 0), 0u);
    }
    // A space, a length of 101 and an empty name break the general rule. The message quotes the
    // name as it was given, so an empty one shows as a pair of quotes.
    for (std::string n : std::vector<std::string>{"a b", std::string(101, 'a'), ""}) {
        auto st = check_repo_name(n);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full().rfind("Invalid repo name: \"" + n + "\". Only ASCII letters", 0), 0u);
    }
}

}  // namespace
}  // namespace vorda
