// Every transfer that is safe to repeat, through every fault a dropping
// network or a busy server gives: cut, reset and stalled connections, and
// the passing 5xx answers. Each comes through whole, resumes where it can,
// says so on the progress line, and never sends an upload twice.
#include <mutex>

#include <gtest/gtest.h>

#include "fakes/fake_forge.hpp"
#include "fakes/fake_thunderstore.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/retry.hpp"
#include "manifest/manifest.hpp"
#include "remote/remote.hpp"
#include "support/random_bytes.hpp"
#include "support/temp_home.hpp"
#include "ts/download.hpp"
#include "ts/fetch.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using fakes::FaultRule;
using fakes::ForgeKind;
using fakes::NetFault;
using testing::FakeThunderstore;

using testing::hash_of;
using testing::noise_bytes;

// One fault: a broken connection (through a FaultRule) or status answers.
struct Fault {
    const char* name;
    // Decides which kind of fault a row is: with a value the connection breaks and status and
    // times stay 0, without one the server answers status that many times.
    std::optional<FaultRule> net;
    int status = 0;  // with `times` answers of it
    int times = 0;
    const char* reason;  // the retry notice's reason
    // False only means that the test does not look for a Range header, not that one would be
    // wrong.
    bool resumes;        // a download's retry continues the bytes it has
};

// Sets the kind and the place of the break; the other fields keep their defaults, which single
// tests change afterwards.
FaultRule rule(NetFault kind, bool halfway) {
    FaultRule r;
    r.kind = kind;
    r.halfway = halfway;
    return r;
}

// The names become parts of test names, so they must be unique and hold only letters, digits and
// underscores. The first row is also used by index further down. Http500Twice is the one status
// row that spends two retries.
const Fault kFaults[] = {
    {"CutHalfway", rule(NetFault::Cut, true), 0, 0, "connection cut", true},
    {"ResetHalfway", rule(NetFault::Reset, true), 0, 0, "connection reset", false},
    {"ResetBeforeTheBody", rule(NetFault::Reset, false), 0, 0, "connection reset", false},
    {"StallHalfway", rule(NetFault::Stall, true), 0, 0, "too slow", true},
    {"Http500Twice", std::nullopt, 500, 2, "HTTP 500", false},
    {"Http502", std::nullopt, 502, 1, "HTTP 502", false},
    {"Http503", std::nullopt, 503, 1, "HTTP 503", false},
    {"Http504", std::nullopt, 504, 1, "HTTP 504", false},
};

// Waits pass at once and are recorded; the limits are short, so a stall
// ends within a second or two.
class RetryEnv {
public:
    // The seams are global: the constructor sets them and the destructor puts the real ones back,
    // so declare one RetryEnv per test, before the first transfer, and never two at a time.
    RetryEnv() {
        set_clock_seam_for_testing(ClockSeam{.sleep = [this](std::chrono::nanoseconds d) {
            // Sleeps and notices may come from a transfer's own thread, so both are stored under
            // the mutex.
            std::lock_guard lk(mu);
            slept += std::chrono::duration_cast<std::chrono::milliseconds>(d);
        }});
        set_speed_floor_for_testing(SpeedFloor{1024, 1});
        set_forge_time_limits_for_testing(ForgeTimeLimits{5, 2, 2, 5, 10});
    }
    ~RetryEnv() {
        set_clock_seam_for_testing({});
        set_speed_floor_for_testing(std::nullopt);
        set_forge_time_limits_for_testing(std::nullopt);
    }
    // The listener holds a pointer to this object and must not outlive it. Notices are kept as the
    // text a user would read, so the tests check the wording as well.
    RetryListener listener() {
        return [this](const RetryNotice& n) {
            std::lock_guard lk(mu);
            notices.push_back(retry_notice_text(n));
        };
    }
    std::mutex mu;
    // The sum of all waits asked for, not time that passed; tests set it back to zero between
    // measurements.
    std::chrono::milliseconds slept{0};
    std::vector<std::string> notices;
};

// ---- The policy ----------------------------------------------------------

TEST(RetryPolicy, WaitsGrowAndRetryAfterLengthensThemWithinABound) {
    RetryEnv env;
    unsigned tries = 0;
    // Makes a sender that answers 503 for ever, with a Retry-After header if one is given. The
    // inner lambda copies retry_after because it runs after the outer call, and its parameter, are
    // gone.
    auto busy = [&](std::optional<std::string> retry_after) {
        return [&, retry_after](unsigned) -> Result<HttpResponse> {
            ++tries;
            HttpResponse r;
            r.status = 503;
            if (retry_after) r.headers.emplace_back("Retry-After", *retry_after);
            return r;
        };
    };
    auto last = send_with_retries(busy(std::nullopt), {}, env.listener());
    ASSERT_TRUE(last.ok());
    // When the retries run out the last answer is returned as it came: the Result is ok and the
    // caller has to look at the status.
    EXPECT_EQ(last->status, 503);
    EXPECT_EQ(tries, 4u);
    // One first try and three retries make four; the waits before the retries are 1 + 4 + 10 = 15
    // seconds.
    EXPECT_EQ(env.slept, std::chrono::seconds(15));
    EXPECT_EQ(env.notices, (std::vector<std::string>{"retrying in 1 s (1 of 3): HTTP 503",
                                                     "retrying in 4 s (2 of 3): HTTP 503",
                                                     "retrying in 10 s (3 of 3): HTTP 503"}));
    env.slept = {};
    env.notices.clear();
    (void)send_with_retries(busy("7"), {}, env.listener());
    // Retry-After can lengthen a wait but not shorten it: 7 replaces 1 and 4, while the last wait
    // stays at 10, 24 seconds in all.
    EXPECT_EQ(env.slept, std::chrono::seconds(7 + 7 + 10));
    env.slept = {};
    (void)send_with_retries(busy("100000"), {}, env.listener());
    // A server asking for 100000 seconds gets the upper bound instead, before each of the three
    // retries.
    EXPECT_EQ(env.slept, 3 * kMaxRetryAfterWait);
}

TEST(RetryPolicy, OnlyPassingFailuresAreTriedAgain) {
    RetryEnv env;
    // Not every 5xx is passing: 501 and 507 are in this list and end after one try, like the
    // successes, the redirect and the 4xx answers.
    for (long status : {200L, 206L, 301L, 400L, 401L, 403L, 404L, 409L, 413L, 501L, 507L}) {
        unsigned tries = 0;
        auto r = send_with_retries(
            [&](unsigned) -> Result<HttpResponse> {
                ++tries;
                HttpResponse a;
                a.status = status;
                return a;
            },
            {}, {});
        EXPECT_EQ(tries, 1u) << status;
    }
    unsigned tries = 0;
    // An error without any answer is not retried just because it is an error; a refused connection
    // ends at once.
    auto refused = send_with_retries(
        [&](unsigned) -> Result<HttpResponse> {
            ++tries;
            return Error("Could not connect to server");
        },
        {}, {});
    EXPECT_EQ(tries, 1u);
    EXPECT_FALSE(refused.ok());
    // A Cancel arrives as an error too and must not be taken for a broken transfer, or the user's
    // stop would start another try.
    tries = 0;
    (void)send_with_retries(
        [&](unsigned) -> Result<HttpResponse> {
            ++tries;
            return cancelled_error();
        },
        {}, {});
    EXPECT_EQ(tries, 1u);
}

TEST(RetryPolicy, ACancelEndsTheWaitAtOnce) {
    // Real sleeping: the wait is ended by the flag, not by the seam.
    auto cancel = make_cancel_flag();
    auto t0 = std::chrono::steady_clock::now();
    // The notice is given before the wait, so raising the flag in the listener cancels just as the
    // first wait begins. The result must then be the cancellation, not the 503 that led to the
    // wait.
    auto r = send_with_retries(
        [&](unsigned) -> Result<HttpResponse> {
            HttpResponse a;
            a.status = 503;
            return a;
        },
        cancel, [&](const RetryNotice&) { cancel->store(true); });
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_cancelled());
    // The first wait would last a full second; staying under 900 ms shows it was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
}

// ---- Thunderstore --------------------------------------------------------

struct TsTransfer {
    // Also selects the branch in the test body, so a renamed row must be renamed there too.
    const char* name;
    const char* path;  // of the answer that breaks
};
// The path is matched against part of the request's path, so the fault hits only the transfer
// under test and not the other requests it may need.
const TsTransfer kTsTransfers[] = {
    {"PackageDownload", "/cdn/"},
    {"Icon", "/live/repository/icons/"},
    {"VersionLookup", "/api/experimental/package/"},
};

// Three transfers and eight faults, 24 tests.
class TsRetryTest : public ::testing::TestWithParam<std::tuple<TsTransfer, Fault>> {};

TEST_P(TsRetryTest, ComesThroughWhole) {
    const auto& [transfer, fault] = GetParam();
    testing::TempHome home;
    RetryEnv env;
    FakeThunderstore fake;
    fake.start();
    // A body of several hundred thousand bytes leaves the halfway faults something to keep and
    // something to fetch.
    const std::string zip = FakeThunderstore::make_package_zip("Mod", "1.0.0", {}, {{"big.bin", noise_bytes(400000, 1)}});
    fake.add_simple("Ns", "Mod", "1.0.0");
    fake.set_zip("Ns", "Mod", "1.0.0", zip);
    // Begins with the eight bytes of the PNG signature, so the content passes for an image to a
    // reader that looks at its start.
    const std::string icon = "\x89PNG\r\n\x1a\n" + noise_bytes(200000, 2);
    fake.set_icon("Ns-Mod-1.0.0", icon);
    TsClient client = new_http_agent(fake.base_url(), home.cache() / "ts");
    // Sends icon requests to the fake, although the address asked for below names Thunderstore's
    // own host.
    client.icon_origin = fake.base_url();
    // Set after the client is made and before the transfer, so the first matching request is the
    // one that breaks.
    if (fault.net) fake.fault_path(transfer.path, *fault.net);
    else fake.fail_path(transfer.path, fault.status, fault.times, "<html>busy</html>");

    const std::string name = transfer.name;
    if (name == "PackageDownload") {
        auto got = download_package_zip(client, new_mod_ref("Ns", "Mod", "1.0.0"), {}, make_cancel_flag(),
                                        env.listener());
        ASSERT_TRUE(got.ok()) << got.error().full();
        EXPECT_EQ(testing::read_text(*got), zip);
        ASSERT_FALSE(env.notices.empty());
        // Only the first notice is compared, since a fault that strikes twice gives a second one.
        EXPECT_EQ(env.notices.front(), std::string("retrying in 1 s (1 of 3): ") + fault.reason);
        if (fault.resumes) {
            auto reqs = fake.requests();
            ASSERT_FALSE(reqs.empty());
            std::string seen;
            // Collects the requests and notices for the failure message; it decides nothing
            // itself.
            for (const auto& r : reqs) seen += r.path + " " + (r.headers.count("range") ? r.headers.at("range") : "") + "\n";
            for (const auto& n : env.notices) seen += n + "\n";
            EXPECT_TRUE(reqs.back().headers.count("range")) << "the retry asked for the rest\n" << seen;
            // A range from byte 0 would ask for the whole archive again, so the header alone does
            // not prove that the try resumed.
            EXPECT_NE(reqs.back().headers["range"], "bytes=0-");
        }
        // Nothing is left of the tries but the archive.
        size_t entries = 0;
        // Adds one for each entry in the folder that is not the archive, such as a partial file
        // left lying.
        for (const auto& e : fs::directory_iterator(got->parent_path())) entries += e.path() != *got;
        EXPECT_EQ(entries, 0u);
    } else if (name == "Icon") {
        auto got = fetch_package_icon(client, "https://gcdn.thunderstore.io/live/repository/icons/Ns-Mod-1.0.0.png");
        ASSERT_TRUE(got.ok()) << got.error().full();
        EXPECT_EQ(testing::read_text(*got), icon);
    } else {
        auto got = fetch_latest_version(client, "Ns", "Mod");
        ASSERT_TRUE(got.ok()) << got.error().full();
        // A package without a version gives an empty optional; value_or turns it into a plain
        // mismatch instead of reading a missing value.
        EXPECT_EQ(got->value_or(""), "1.0.0");
    }
    // At least two requests and one second of waiting prove that the fault really struck; without
    // them a fault that never matched would pass unnoticed.
    EXPECT_GE(fake.count_requests(transfer.path), 2u);
    EXPECT_GE(env.slept, std::chrono::seconds(1));
}

// Joins both names, as in Icon_Http502, so a failing test tells which pair it was.
INSTANTIATE_TEST_SUITE_P(Faults, TsRetryTest, ::testing::Combine(::testing::ValuesIn(kTsTransfers), ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
                         });

TEST(TsRetry, AnArchiveThatChangedBetweenTheTriesIsFetchedAgainWhole) {
    testing::TempHome home;
    RetryEnv env;
    FakeThunderstore fake;
    fake.start();
    fake.add_simple("Ns", "Mod", "1.0.0");
    fake.set_zip("Ns", "Mod", "1.0.0",
                 FakeThunderstore::make_package_zip("Mod", "1.0.0", {}, {{"big.bin", noise_bytes(300000, 3)}}));
    TsClient client = new_http_agent(fake.base_url(), home.cache() / "ts");
    fake.fault_path("/cdn/", rule(NetFault::Cut, true));
    // The rest the retry is offered belongs to another archive (its whole
    // length is another): it is not joined to the bytes of the first.
    const std::string newer = FakeThunderstore::make_package_zip("Mod", "1.0.0", {}, {{"big.bin", noise_bytes(350000, 4)}});
    // The listener serves as a hook between the tries: the first half of the old archive is on
    // disk, and the server changes to the new one before the retry asks for the rest.
    auto got = download_package_zip(client, new_mod_ref("Ns", "Mod", "1.0.0"), {}, make_cancel_flag(),
                                    [&](const RetryNotice&) { fake.set_zip("Ns", "Mod", "1.0.0", newer); });
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(testing::read_text(*got), newer);
    auto reqs = fake.requests();
    // Three requests at least: the one that was cut, the one for the rest that no longer fits, and
    // the one that starts again.
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_FALSE(reqs.back().headers.count("range")) << "the last try fetched the archive whole";
}

// A network that breaks every download again and again still brings the
// file while each try keeps more of it; one that lets nothing through ends
// it after the usual retries.
TEST(TsRetry, TriesThatBringMoreOfTheArchiveSpendNoRetry) {
    testing::TempHome home;
    RetryEnv env;
    FakeThunderstore fake;
    fake.start();
    const std::string zip = FakeThunderstore::make_package_zip("Mod", "1.0.0", {}, {{"big.bin", noise_bytes(400000, 5)}});
    fake.add_simple("Ns", "Mod", "1.0.0");
    fake.set_zip("Ns", "Mod", "1.0.0", zip);
    fake.add_simple("Ns", "Other", "1.0.0");
    TsClient client = new_http_agent(fake.base_url(), home.cache() / "ts");
    FaultRule cut = rule(NetFault::Cut, true);
    // If each try brings half of what is missing, 1/64 of the archive is left after six cuts, and
    // the seventh request finishes it.
    cut.times = 6;  // twice the retries, each after half of what is left
    fake.fault_path("/cdn/Ns-Mod-", cut);
    auto got = download_package_zip(client, new_mod_ref("Ns", "Mod", "1.0.0"), {}, make_cancel_flag(), env.listener());
    ASSERT_TRUE(got.ok()) << got.error().full();
    EXPECT_EQ(testing::read_text(*got), zip);
    EXPECT_EQ(fake.count_requests("/cdn/Ns-Mod-"), 7u);
    // Every notice says 1 of 3 and waits 1 second: a try that made progress sets the count back,
    // so six breaks never use up the three retries.
    EXPECT_EQ(env.notices, std::vector<std::string>(6, "retrying in 1 s (1 of 3): connection cut"));

    FaultRule nothing = rule(NetFault::Reset, false);
    // With -1 the rule does not run out. No byte arrives in any try, so nothing sets the count
    // back and the download ends after the first try and kTransferRetries more.
    nothing.times = -1;
    fake.fault_path("/cdn/Ns-Other-", nothing);
    auto failed = download_package_zip(client, new_mod_ref("Ns", "Other", "1.0.0"), {}, make_cancel_flag(), env.listener());
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(fake.count_requests("/cdn/Ns-Other-"), 1u + kTransferRetries);
}

// ---- The forge -----------------------------------------------------------

struct ForgeTransfer {
    const char* name;
};
// The order matters: the instantiations at the end pick rows 0 and 2 by index.
const ForgeTransfer kForgeTransfers[] = {{"PackageFileDownload"}, {"ManifestDownload"}, {"PackageFileUpload"}};

// Starts a fresh fake of the kind in the first parameter for each test. SetUp reads nothing else
// of the parameters, which lets the subclasses below reuse it and set up faults of their own.
class ForgeRetryTest : public ::testing::TestWithParam<std::tuple<ForgeKind, ForgeTransfer, Fault>> {
protected:
    void SetUp() override {
        gitlab = std::get<0>(GetParam()) == ForgeKind::GitLab;
        fake = gitlab ? fakes::make_fake_gitlab() : fakes::make_fake_forgejo();
        ASSERT_TRUE(fake->start());
        fake->add_user("alice", "Alice A");
        fake->add_token("tok-alice", "alice");
        fake->add_repo("alice", "pack");
    }
    // Makes a new client for each call, so no state is carried from one transfer to the next
    // within a test.
    ForgeClient client() const {
        RemoteConfig r = new_remote_config(fake->url(), "alice", "pack");
        r.kind = gitlab ? ServerKind::GitLab : ServerKind::Forgejo;
        return forge_client_with_token(r, std::string_view("tok-alice"));
    }
    // Packages belong to the project on GitLab and to the owner on Forgejo, so the fake files them
    // under different keys.
    std::string scope() const { return gitlab ? "alice/pack" : "alice"; }

    bool gitlab = false;
    testing::TempHome home;
    testing::TempDir tmp;
    std::unique_ptr<fakes::FakeForge> fake;
};

TEST_P(ForgeRetryTest, ComesThroughWholeAndOnce) {
    const auto& [kind, transfer, fault] = GetParam();
    RetryEnv env;
    const std::string data = noise_bytes(600000, 7);
    const std::string h = hash_of(data);
    const std::string package = client().remote.package;
    const std::string name = transfer.name;
    std::string method = "GET";
    // Package files have their hash in the path, which is enough to aim the fault; only the
    // manifest needs another part, and only the upload another method.
    std::string path_part = h;
    if (name == "ManifestDownload") {
        Manifest m;
        m.format = 1;
        m.pack = "Crew Pack";
        m.version = "1.0.0";
        m.created = "2026-01-02T03:04:05Z";
        // The long message gives the manifest a body of more than 20,000 bytes, so there is a
        // middle for the halfway faults to break at.
        m.message = "notes " + std::string(20000, 'n');
        m.files.push_back(FileEntry{"BepInEx/plugins/a.dll", h, data.size()});
        fake->put_file("alice", "pack", "main", "manifest.json", write_manifest(m), "First");
        path_part = "manifest.json";
    } else if (name == "PackageFileDownload") {
        fake->put_package_file(scope(), package, h.substr(0, 2), h, data);
    } else {
        method = "PUT";
    }
    if (fault.net) fake->fault_next(method, path_part, *fault.net);
    else fake->fail_next(method, path_part, fault.status, "{\"message\":\"busy\"}", fault.times);

    uint64_t reported = 0;
    if (name == "ManifestDownload") {
        auto got = download_latest_manifest(client());
        ASSERT_TRUE(got.ok()) << got.error().full();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->version, "1.0.0");
    } else if (name == "PackageFileDownload") {
        const fs::path part = tmp.path() / "file.part";
        // The callback receives amounts to add, not a running total, so the sum shows whether
        // bytes are told twice. It must equal the size even when a reset made the retry start
        // again.
        auto st = download_pack_file(client(), h, part, data.size(), [&](uint64_t n) { reported += n; },
                                     make_cancel_flag(), FileSync::Now, env.listener());
        ASSERT_TRUE(st.ok()) << st.error().full();
        EXPECT_EQ(testing::read_text(part), data);
        EXPECT_EQ(reported, data.size()) << "every byte told once";
        if (fault.resumes) {
            auto reqs = fake->requests();
            ASSERT_FALSE(reqs.empty());
            auto range = reqs.back().header("Range");
            ASSERT_TRUE(range.has_value()) << "the retry asked for the rest";
            // As with Thunderstore, a range from 0 would be the whole file again and no
            // resumption.
            EXPECT_NE(*range, "bytes=0-");
        }
    } else {
        const fs::path file = tmp.path() / "up.bin";
        testing::write_text(file, data);
        auto st = upload_file(client(), h, file, [&](uint64_t n) { reported += n; }, {}, env.listener());
        ASSERT_TRUE(st.ok()) << st.error().full();
        EXPECT_EQ(fake->package_file(scope(), package, h.substr(0, 2), h), data);
        EXPECT_EQ(reported, data.size()) << "every byte told once";
        // A try whose answer was lost after the file was stored is not sent again.
        const size_t puts = fake->count_requests("PUT", h);
        // A broken connection loses only the answer here, the file being stored already, so one
        // PUT has to do. A status answer stores nothing: 500 twice means three PUTs, the last of
        // which succeeds.
        EXPECT_EQ(puts, fault.net ? 1u : static_cast<size_t>(fault.times) + 1);
        EXPECT_EQ(fake->package_file_count(scope(), package, h.substr(0, 2)), 1u);
    }
    // download_latest_manifest is given no listener, so it has no notices to check; its wait still
    // counts below.
    if (name != "ManifestDownload") {
        ASSERT_FALSE(env.notices.empty());
        // For a stalled upload it is only checked that a notice came, not which reason it gives.
        if (!(fault.net && fault.net->kind == NetFault::Stall && name == "PackageFileUpload"))
            EXPECT_EQ(env.notices.front(), std::string("retrying in 1 s (1 of 3): ") + fault.reason);
    }
    EXPECT_GE(env.slept, std::chrono::seconds(1));
}

// Two forges, three transfers and eight faults, 48 tests.
INSTANTIATE_TEST_SUITE_P(Faults, ForgeRetryTest,
                         ::testing::Combine(::testing::Values(ForgeKind::Forgejo, ForgeKind::GitLab),
                                            ::testing::ValuesIn(kForgeTransfers), ::testing::ValuesIn(kFaults)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == ForgeKind::GitLab ? "GitLab" : "Forgejo") +
                                    "_" + std::get<1>(info.param).name + "_" + std::get<2>(info.param).name;
                         });

// A fixture name of its own, because an instantiation applies to all tests of a fixture: these
// tests need one run per forge, not one per transfer and fault.
class ForgeUploadRetryTest : public ForgeRetryTest {};

// What a partial file holds is checked before it is used: a rest that does
// not make the file's hash, or a server that sends the file whole instead
// of the rest, still gives the file itself.
TEST_P(ForgeUploadRetryTest, KeptBytesAreCheckedAndARefusedRangeStartsAgain) {
    RetryEnv env;
    const std::string data = noise_bytes(200000, 11);
    const std::string h = hash_of(data);
    const std::string package = client().remote.package;
    fake->put_package_file(scope(), package, h.substr(0, 2), h, data);
    const fs::path part = tmp.path() / "kept.part";
    // Both turns start from the same 50,000 wrong bytes, written anew each time, and the request
    // list is emptied so that the counts belong to one turn.
    for (bool ignore_range : {false, true}) {
        SCOPED_TRACE(ignore_range);
        fake->set_ignore_range(ignore_range);
        fake->clear_requests();
        // A part left by an earlier run, whose bytes are not the file's.
        testing::write_text(part, noise_bytes(50000, 12));
        uint64_t reported = 0;
        auto st = download_pack_file(client(), h, part, data.size(), [&](uint64_t n) { reported += n; },
                                     make_cancel_flag(), FileSync::Now, env.listener());
        ASSERT_TRUE(st.ok()) << st.error().full();
        EXPECT_EQ(testing::read_text(part), data);
        auto reqs = fake->requests();
        // Continued (the rest does not make the hash), then fetched whole; or
        // sent whole at once by a server that ignores the range.
        ASSERT_EQ(reqs.size(), ignore_range ? 1u : 2u);
        EXPECT_TRUE(reqs.front().header("Range").has_value());
        if (!ignore_range) EXPECT_FALSE(reqs.back().header("Range").has_value()) << "the last try fetched the file whole";
        // Not an exact sum as elsewhere: bytes told for the continued try may be told again when
        // the file is fetched whole.
        EXPECT_GE(reported, data.size());
    }
}

// An upload the connection dropped before it arrived whole is sent again;
// one that a 5xx kept failing ends with that answer after the last retry.
TEST_P(ForgeUploadRetryTest, AnUploadThatNeverArrivedIsSentAgainAndAnEndlessFailureIsReported) {
    RetryEnv env;
    const std::string data = noise_bytes(300000, 9);
    const std::string h = hash_of(data);
    const fs::path file = tmp.path() / "up.bin";
    testing::write_text(file, data);
    const std::string package = client().remote.package;
    FaultRule lost = rule(NetFault::Reset, false);
    // The request is lost with the connection and nothing is stored, the opposite of the upload
    // case above. The client must find the file absent and send it again, hence two PUTs.
    lost.takes_effect = false;
    fake->fault_next("PUT", h, lost);
    uint64_t reported = 0;
    auto st = upload_file(client(), h, file, [&](uint64_t n) { reported += n; }, {}, env.listener());
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(fake->count_requests("PUT", h), 2u);
    EXPECT_EQ(fake->package_file(scope(), package, h.substr(0, 2), h), data);
    // The file was sent twice, yet its bytes are told once.
    EXPECT_EQ(reported, data.size());

    const std::string other = noise_bytes(1000, 10);
    // Other content has another hash, so the new fault and the request count are apart from those
    // of the first upload.
    const std::string oh = hash_of(other);
    testing::write_text(file, other);
    // Ten failures are more than the four tries an upload gets, so no try can succeed.
    fake->fail_next("PUT", oh, 503, "{\"message\":\"busy\"}", 10);
    auto failed = upload_file(client(), oh, file, {}, {}, env.listener());
    ASSERT_FALSE(failed.ok());
    // The status must survive in the error chain, so a caller can still tell a busy server from
    // other failures.
    EXPECT_EQ(find_http_status_in_chain(failed.error()), 503);
    EXPECT_EQ(fake->count_requests("PUT", oh), 4u);
}

// Separate from the upload fixture, again so that its tests run once per forge.
class ForgeKindRetryTest : public ForgeRetryTest {};

TEST_P(ForgeKindRetryTest, TriesThatBringMoreOfAFileSpendNoRetry) {
    RetryEnv env;
    const std::string data = noise_bytes(500000, 13);
    const std::string h = hash_of(data);
    fake->put_package_file(scope(), client().remote.package, h.substr(0, 2), h, data);
    FaultRule cut = rule(NetFault::Cut, true);
    // The same sum as for Thunderstore: six cuts, each after some progress, then a seventh request
    // that completes the file.
    cut.times = 6;
    fake->fault_next("GET", h, cut);
    const fs::path part = tmp.path() / "file.part";
    auto st = download_pack_file(client(), h, part, data.size(), {}, make_cancel_flag(), FileSync::Now, env.listener());
    ASSERT_TRUE(st.ok()) << st.error().full();
    EXPECT_EQ(testing::read_text(part), data);
    EXPECT_EQ(fake->count_requests("GET", h), 7u);

    const std::string other = noise_bytes(100000, 14);
    const std::string oh = hash_of(other);
    fake->put_package_file(scope(), client().remote.package, oh.substr(0, 2), oh, other);
    FaultRule nothing = rule(NetFault::Reset, false);
    nothing.times = -1;
    fake->fault_next("GET", oh, nothing);
    auto failed = download_pack_file(client(), oh, tmp.path() / "other.part", other.size(), {}, make_cancel_flag(),
                                     FileSync::Now, env.listener());
    EXPECT_FALSE(failed.ok());
    // Without progress the usual limit holds: one try and kTransferRetries more.
    EXPECT_EQ(fake->count_requests("GET", oh), 1u + kTransferRetries);
}

// The transfer and fault given here only fill the parameter tuple; the test sets its own faults
// and reads neither. That leaves one test per forge, named after it.
INSTANTIATE_TEST_SUITE_P(Kinds, ForgeKindRetryTest,
                         ::testing::Combine(::testing::Values(ForgeKind::Forgejo, ForgeKind::GitLab),
                                            ::testing::Values(kForgeTransfers[0]), ::testing::Values(kFaults[0])),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == ForgeKind::GitLab ? "GitLab" : "Forgejo");
                         });

// As above, the row and the fault are fillers: the tests of this fixture include a download even
// though the row names the upload.
INSTANTIATE_TEST_SUITE_P(Kinds, ForgeUploadRetryTest,
                         ::testing::Combine(::testing::Values(ForgeKind::Forgejo, ForgeKind::GitLab),
                                            ::testing::Values(kForgeTransfers[2]), ::testing::Values(kFaults[0])),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) == ForgeKind::GitLab ? "GitLab" : "Forgejo");
                         });

}  // namespace
}  // namespace vorda
