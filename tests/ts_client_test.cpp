// Thunderstore client, records, fetchers, icon cache and download cache,
// against the fake Thunderstore on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "fakes/fake_thunderstore.hpp"
#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "support/temp_home.hpp"
#include "support/zip_builder.hpp"
#include "ts/changelog.hpp"
#include "ts/client.hpp"
#include "ts/download.hpp"
#include "ts/fetch.hpp"
#include "ts/records.hpp"
#include "ts/version_order.hpp"
#include "ts/zip_read.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FakeThunderstore;
using testing::ScopedEnv;
using testing::TempHome;

// A clock the tests move by hand; sleeps only record their length.
struct FakeTime {
    // Starts an hour past the clock's epoch, so a default-constructed time_point lies in the past
    // from the first test step. The tests only move it forward.
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<long long> sleeps_ms;
    // Both callbacks capture this, so the FakeTime object must stay at the same address for as
    // long as the seam is installed. A sleep leaves now untouched: retry waits pass at once and do
    // not age cached answers, and a test that wants time to pass has to add to now itself.
    ClockSeam seam() {
        return ClockSeam{.monotonic_now = [this] { return now; },
                         .sleep = [this](std::chrono::nanoseconds d) {
                             // The cast drops any fraction of a millisecond, so the recorded waits
                             // can be compared with whole numbers such as 1000.
                             sleeps_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                         }};
    }
};

class TsClientTest : public ::testing::Test {
protected:
    // The server is started before its address is read into the client. Setting icon_origin to the
    // same address makes icon requests land on the fake even though the tests pass icon addresses
    // that name the real Thunderstore host.
    void SetUp() override {
        fake.start();
        client = new_http_agent(fake.base_url(), home.cache() / "ts");
        set_clock_seam_for_testing(time.seam());
        client.icon_origin = fake.base_url();
    }
    // googletest calls this before the fixture's members are destroyed, so the seam is replaced
    // while the FakeTime its callbacks point to still exists. Without it, later tests in the same
    // process would call into a dead object.
    void TearDown() override { set_clock_seam_for_testing({}); }
    // Members are destroyed in reverse order: the client goes first, then the clock and the
    // server, and last the temporary home that holds the client's cache folder. Keep the client
    // below the things it uses.
    TempHome home;
    FakeThunderstore fake;
    FakeTime time;
    TsClient client;
};

TEST(TsBaseUrl, EnvironmentValueIsTrimmedOrIgnored) {
    // Unset, blank and non-UTF-8 values fall back to the default address. In the fourth case the
    // outer blanks have to go before the closing slashes, since the two slashes are followed by
    // spaces and would otherwise not be at the end.
    struct Case {
        std::optional<std::string> value;
        std::string expected;
    } cases[] = {
        {std::nullopt, kTsDefaultBaseUrl},
        {std::string("   "), kTsDefaultBaseUrl},
        {std::string("\xff\xfe"), kTsDefaultBaseUrl},
        {std::string("  http://127.0.0.1:9/api//  "), "http://127.0.0.1:9/api"},
        {std::string("///"), ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env("VORDA_TS_BASE", c.value);
        EXPECT_EQ(ts_base_url(), c.expected) << c.value.value_or("<unset>");
    }
}

TEST(TsAddress, ThunderstoreUrlTest) {
    EXPECT_TRUE(is_thunderstore_url("https://gcdn.thunderstore.io/live/a.png"));
    // The host is compared without regard to case, while the rules for scheme, port and user part
    // below stay strict.
    EXPECT_TRUE(is_thunderstore_url("https://GCDN.THUNDERSTORE.IO/x"));
    EXPECT_TRUE(is_thunderstore_url("https://thunderstore.io/?q"));
    EXPECT_FALSE(is_thunderstore_url("http://thunderstore.io/x"));
    // A port is refused even when it is the https default, and so is a user part. The host must
    // stand directly between the two slashes and the next one.
    EXPECT_FALSE(is_thunderstore_url("https://thunderstore.io:443/x"));
    EXPECT_FALSE(is_thunderstore_url("https://user@thunderstore.io/x"));
    // A subdomain counts only with a dot before the domain, so a longer name that merely ends in
    // the same letters fails. In the next line the host is right but nothing follows it: a slash
    // after the host is required.
    EXPECT_FALSE(is_thunderstore_url("https://evilthunderstore.io/x"));
    EXPECT_FALSE(is_thunderstore_url("https://thunderstore.io"));
    EXPECT_FALSE(is_thunderstore_url("https://thunderstore.io.evil.com/x"));
    EXPECT_FALSE(is_thunderstore_url("https://a\\b.thunderstore.io/x"));
}

TEST(TsAddress, QueryValueEncoding) {
    // The slash is encoded too, because the text is a query value and not a path, and a space
    // becomes %20 rather than a plus sign. The tilde stays as it is.
    EXPECT_EQ(ts_url_encode("a b/c~d"), "a%20b%2Fc~d");
    // Encoding works on bytes, so one accented letter of two UTF-8 bytes gives two escapes.
    // Hyphen, dot and underscore pass through unchanged.
    EXPECT_EQ(ts_url_encode("\xC3\xA9-._"), "%C3%A9-._");
}

TEST(TsErrors, TextsAreTranslatedWhenMade) {
    EXPECT_EQ(thunderstore_http_error("search", 500, "  body  ").full(), "Thunderstore error (search): HTTP 500: body");
    EXPECT_EQ(thunderstore_http_error("search", 500, " ").full(), "Thunderstore error (search): HTTP 500");
    // The body excerpt is limited to 300 characters, not bytes. Here 299 letters and two accented
    // ones make 301 characters; the first accented letter is the 300th and is kept whole, giving
    // 301 bytes, and the second is dropped. A cut at byte 300 would split a letter.
    EXPECT_EQ(thunderstore_http_error("x", 500, std::string(299, 'a') + "\xC3\xA9\xC3\xA9").full(),
              "Thunderstore error (x): HTTP 500: " + std::string(299, 'a') + "\xC3\xA9");
    // Both texts are built while Hungarian is set, and the language goes back to English before
    // the comparisons. The setting is global to the process, and the other tests compare English
    // messages.
    set_ui_language(UiLanguage::Hungarian);
    std::string hu = thunderstore_http_error("search", 404, "").full();
    std::string hu2 = unexpected_response_error("search").full();
    set_ui_language(UiLanguage::English);
    EXPECT_EQ(hu, "Thunderstore hiba (keres\xC3\xA9s): HTTP 404");
    EXPECT_EQ(hu2, "Thunderstore: v\xC3\xA1ratlan v\xC3\xA1lasz (keres\xC3\xA9s)");
}

TEST(TsRecords, EnvelopeReaders) {
    // An envelope without any field is a valid answer: the count falls back to zero, the list is
    // empty and there is no next page.
    auto empty = parse_raw_list_json("{}");
    ASSERT_TRUE(empty.ok()) << empty.error().full();
    EXPECT_EQ(empty->count, 0u);
    EXPECT_TRUE(empty->results.empty());
    EXPECT_FALSE(empty->next.has_value());

    // A repeated known field is an error; neither the first nor the last value wins. The same rule
    // holds for the fields of a package, as the name case in the next test shows.
    auto dup = parse_raw_list_json(R"({"count":1,"count":2})");
    ASSERT_FALSE(dup.ok());
    EXPECT_NE(dup.error().full().find("duplicate field `count`"), std::string::npos) << dup.error().full();

    auto trailing = parse_raw_list_json("{} {}");
    ASSERT_FALSE(trailing.ok());
    EXPECT_NE(trailing.error().full().find("trailing characters"), std::string::npos) << trailing.error().full();

    auto wrong = parse_raw_filters_json("[1]");
    ASSERT_FALSE(wrong.ok());
    // The message names the expected record type, so a wrong top-level value can be told apart
    // from a wrong field.
    auto notrec = parse_raw_markdown_json("5");
    ASSERT_FALSE(notrec.ok());
    EXPECT_NE(notrec.error().full().find("struct RawMarkdown"), std::string::npos) << notrec.error().full();
}

// Each case: JSON of one record, whether it reads, and a text the error or a
// check must contain.
TEST(TsRecords, ListItemLeniencyAndStrictness) {
    auto item = [](const std::string& j) {
        return parse_whole_json<ListItem>(j, read_list_item);
    };
    // Null stands for the default in these three fields. Unknown fields are skipped with whatever
    // they hold, and even the repeated "unknown" is accepted, because the duplicate check concerns
    // known fields.
    auto ok = item(R"({"namespace":"A","name":"B","description":null,"icon_url":null,"download_count":null,
                       "unknown":{"x":[1,2,{"y":null}]},"unknown":3})");
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->description, "");
    EXPECT_EQ(ok->icon_url, "");
    EXPECT_EQ(ok->download_count, 0u);
    EXPECT_FALSE(ok->is_deprecated || ok->is_nsfw || ok->is_pinned);

    // This is the largest unsigned 64-bit number. A reader that went through a double would round
    // it to 2^64, so the case shows that integers are read exactly.
    auto max = item(R"({"namespace":"A","name":"B","size":18446744073709551615})");
    ASSERT_TRUE(max.ok());
    EXPECT_EQ(max->size, UINT64_MAX);

    // The flags are stricter than the texts and the count: a null flag is a type error, and 1 does
    // not pass for true. A count must be written as a plain non-negative integer, so 1e3 fails
    // although its value is whole. With both names missing, the namespace is reported first, and a
    // name that was null still counts as seen when a second one follows.
    struct Bad {
        const char* json;
        const char* text;
    } bad[] = {
        {R"({"namespace":"A","name":"B","is_nsfw":null})", "invalid type"},
        {R"({"description":"x"})", "missing field `namespace`"},
        {R"({"namespace":"A"})", "missing field `name`"},
        {R"({"namespace":"A","name":"B","download_count":-1})", "invalid"},
        {R"({"namespace":"A","name":"B","download_count":12.5})", "invalid"},
        {R"({"namespace":"A","name":"B","download_count":1e3})", "invalid"},
        {R"({"namespace":"A","name":"B","download_count":"5"})", "invalid"},
        {R"({"namespace":"A","name":null,"name":"B"})", "duplicate field `name`"},
        {R"({"namespace":"A","name":"B","categories":[{"name":"x"}]})", "missing field `id`"},
        {R"({"namespace":"A","name":"B","is_pinned":1})", "invalid type"},
        {R"({"namespace":5,"name":"B"})", "invalid type"},
    };
    // The ASSERT ends the test at the first case that reads when it should not, since its error()
    // could not be looked at afterwards.
    for (const auto& b : bad) {
        auto r = item(b.json);
        ASSERT_FALSE(r.ok()) << b.json;
        EXPECT_NE(r.error().full().find(b.text), std::string::npos) << b.json << " -> " << r.error().full();
    }
}

// A listed package keeps its categories; the packages of one answer that
// list the same ones share one copy, in the streamed and the tree reading.
TEST(TsRecords, ListedPackagesKeepTheirCategories) {
    auto one = parse_whole_json<ListItem>(
        R"({"namespace":"A","name":"B","categories":[{"id":1,"name":"Mods","slug":"mods"},{"id":"x"}]})",
        read_list_item);
    ASSERT_TRUE(one.ok()) << one.error().full();
    ASSERT_EQ(one->categories.size(), 2u);
    // A numeric id is kept as text, so 1 and "1" end up the same. The second category has only an
    // id, and its other fields take their defaults.
    EXPECT_EQ(one->categories[0], (Category{"1", "Mods", "mods"}));
    EXPECT_EQ(one->categories[1], (Category{"x", "", ""}));
    EXPECT_TRUE(parse_whole_json<ListItem>(R"({"namespace":"A","name":"B","categories":null})", read_list_item)
                    ->categories.empty());

    const std::string mods = R"([{"id":1,"name":"Mods","slug":"mods"}])";
    const std::string suits = R"([{"id":1,"name":"Mods","slug":"mods"},{"id":2,"name":"Suits","slug":"suits"}])";
    std::string body = R"({"count":100,"results":[)";
    // The packages cycle through three lists: 0, 3, 6 get mods, 1, 4, 7 get suits, and 2, 5, 8 get
    // an empty list. The doubled braces are fmt's way of writing a literal brace.
    for (int i = 0; i < 100; ++i)
        body += fmt::format(R"({}{{"namespace":"N{}","name":"M","categories":{}}})", i ? "," : "", i,
                            i % 3 == 2 ? "[]" : i % 3 ? suits : mods);
    body += "]}";
    auto streamed = parse_raw_list_json(body);
    auto doc = parse_json_document(body);
    ASSERT_TRUE(doc.ok());
    auto tree = read_raw_list(doc.value());
    // Pointers let one loop run the same checks on both results without copying them.
    for (const Result<RawList>* read : {&streamed, &tree}) {
        ASSERT_TRUE(read->ok()) << read->error().full();
        const std::vector<ListItem>& items = (*read)->results;
        ASSERT_EQ(items.size(), 100u);
        for (size_t i = 0; i < items.size(); ++i) {
            // Mirrors the generator above: remainder 0 means one category, 1 means two and 2 means
            // none.
            const size_t want = i % 3 == 2 ? 0 : i % 3 ? 2 : 1;
            ASSERT_EQ(items[i].categories.size(), want) << i;
            if (want) EXPECT_EQ(items[i].categories[0], (Category{"1", "Mods", "mods"})) << i;
            if (want == 2) EXPECT_EQ(items[i].categories[1], (Category{"2", "Suits", "suits"})) << i;
            // Compares with the first package that had the same list: package 7 with package 1,
            // package 5 with package 2. The empty lists have to share as well.
            if (i >= 3) EXPECT_TRUE(items[i].categories.shares_with(items[i % 3].categories)) << i;
        }
        // Sharing goes by the whole list. Packages 0 and 1 both begin with Mods, but the second
        // list is longer, so they must hold separate copies.
        EXPECT_FALSE(items[0].categories.shares_with(items[1].categories));
    }
}

TEST(TsRecords, CategoriesSectionsVersions) {
    auto cat = [](const std::string& j) { return parse_whole_json<Category>(j, read_category); };
    EXPECT_EQ(cat(R"({"id":7})")->id, "7");
    EXPECT_EQ(cat(R"({"id":-7})")->id, "-7");
    EXPECT_EQ(cat(R"({"id":"7","name":null})")->name, "");
    // An id may be a string or an integer that fits a signed 64-bit number. The last value is
    // 2^63, one more than the largest of those, so it fails just as a fraction, a flag or null
    // does. Sizes differ here: they go up to 2^64 - 1.
    for (const char* j : {R"({"id":7.5})", R"({"id":true})", R"({"id":null})", R"({"id":9223372036854775808})"}) {
        auto r = cat(j);
        ASSERT_FALSE(r.ok()) << j;
        EXPECT_NE(r.error().full().find("data did not match any variant of untagged enum Id"), std::string::npos)
            << r.error().full();
    }
    // A missing id has its own message, apart from an id of the wrong type.
    EXPECT_NE(cat("{}").error().full().find("missing field `id`"), std::string::npos);

    auto sec = [](const std::string& j) { return parse_whole_json<Section>(j, read_section); };
    // Sections are stricter than categories: a null name is refused here but accepted there. The
    // slug may be left out, yet when present it must be a string.
    EXPECT_FALSE(sec(R"({"uuid":"u","name":null})").ok());
    EXPECT_FALSE(sec(R"({"name":"n"})").ok());
    EXPECT_EQ(sec(R"({"uuid":"u","name":"n"})")->slug, "");
    EXPECT_FALSE(sec(R"({"uuid":"u","name":"n","slug":null})").ok());

    // A record may also come as an array, its fields taken by position. This one has just the
    // version number, so the other two fields take their defaults; the empty array fails because
    // the version number has none.
    auto vi = parse_whole_json<VersionInfo>(R"(["1.0.0"])", read_version_info);
    ASSERT_TRUE(vi.ok()) << vi.error().full();
    EXPECT_EQ(vi->datetime_created, "");
    EXPECT_EQ(vi->download_count, 0u);
    auto vi0 = parse_whole_json<VersionInfo>("[]", read_version_info);
    ASSERT_FALSE(vi0.ok());
    EXPECT_NE(vi0.error().full().find("invalid length 0, expected struct VersionInfo with 3 elements"),
              std::string::npos)
        << vi0.error().full();
    EXPECT_FALSE(parse_whole_json<VersionInfo>(R"({"version_number":null})", read_version_info).ok());

    // Absent dependencies mean an empty list, and an absent is_active means false. Null is not the
    // same as absent: the line after next refuses it, and one element that is not a string makes
    // the whole record fail.
    auto meta = parse_version_meta_json(R"({"namespace":"A","name":"B","version_number":"1.0.0"})");
    ASSERT_TRUE(meta.ok());
    EXPECT_TRUE(meta->dependencies.empty());
    EXPECT_FALSE(meta->is_active);
    EXPECT_FALSE(parse_version_meta_json(R"({"namespace":"A","name":"B","version_number":"1","dependencies":null})").ok());
    EXPECT_FALSE(
        parse_version_meta_json(R"({"namespace":"A","name":"B","version_number":"1","dependencies":["x",5]})").ok());
    EXPECT_FALSE(parse_package_detail_json(R"({"namespace":"A","name":"B"} x)").ok());
    // One faulty package makes the whole listing fail; it is not skipped, so a caller cannot
    // mistake a shortened list for the full one.
    auto list = parse_raw_list_json(R"({"results":[{"namespace":"A","name":"B"},{"namespace":"A"}]})");
    EXPECT_FALSE(list.ok());
}

// The listing is read as a stream of packages; it must give what reading the
// whole document's tree gives: the same records in the same order, or the
// same error text. The cases put record faults before JSON faults, envelope
// faults around package faults, and lists in places that are not "results".
TEST(TsRecords, StreamedListingReadsAsTheTree) {
    using namespace std::string_literals;
    // The reference reading. It parses the complete document before looking at any record, so a
    // JSON fault anywhere wins over a record fault that stands earlier. For a package with
    // namespace 5 followed by "count":tru, the error is the JSON one, and the streamed reader has
    // to report the same although it meets the package first.
    auto tree_read = [](std::string_view body) -> Result<RawList> {
        auto doc = parse_json_document(body);
        if (!doc.ok()) return std::move(doc).error();
        return read_raw_list(doc.value());
    };
    const std::string ok_item = R"({"namespace":"A","name":"B","categories":[{"id":1,"name":"Mods"}],"size":7})";
    // Every third package has a description and the others have null, so defaults and real values
    // alternate through a list that is long enough to show a lost or swapped package.
    std::string long_list = R"({"count":300,"next":"n","results":[)";
    for (int i = 0; i < 300; ++i)
        long_list += fmt::format(R"({}{{"namespace":"N{}","name":"M","description":{},"download_count":{},"is_pinned":{}}})",
                                 i ? "," : "", i, i % 3 ? "null" : "\"d\"", i * 7, i % 2 ? "true" : "false");
    long_list += "]}";
    // The 130 arrays sit inside an object, a list and a package, 133 levels in all. Both readers
    // must reach the same verdict on such nesting, whichever level the streamed one starts
    // counting from.
    std::string deep_item = R"({"results":[{"namespace":"A","name":"B","x":)" + std::string(130, '[') +
                            std::string(130, ']') + "}]}";
    // Envelopes and packages written as arrays are read by position: count, results, next for the
    // envelope. The two cases with a NUL byte need the s suffix, since a plain literal turned into
    // a string would stop at that byte and test something else.
    const std::vector<std::string> cases = {
        // Read.
        "{}",
        R"({"count":2,"results":[)" + ok_item + "," + ok_item + R"(],"next":null})",
        R"({"results":[],"results_x":[{}],"next":"p2"})",
        R"(  {"next":"","count":0,"results":[["A","B","d","i",1,2,3,"t",true,false,true,null]]}  )" "\n",
        R"([5,[["A","B"]],"next"])",
        "[]",
        R"({"x":[{"namespace":"Z","name":"Z"}],"results":[)" + ok_item + "]}",
        R"({"a":1,"x":[{}],"results":[]})",
        R"({"":[{}],"results":[]})",
        R"({"results":[{"namespace":"A","name":"B","results":[{}]}]})",
        long_list,
        // Package faults, and what comes before them.
        R"({"results":[{"namespace":"A"},{"name":"B"}]})",
        R"({"results":[)" + ok_item + R"(,{"namespace":5,"name":"B"}]})",
        R"({"count":-1,"results":[{}]})",
        R"({"results":[{}],"count":-1})",
        R"({"results":[{}],"results":[]})",
        R"({"results":[{}],"count":1,"count":2})",
        R"({"next":5,"results":[{}]})",
        R"([1,[{}]])",
        R"([[{}],[]])",
        R"([1,[],null,4])",
        R"([1,{"namespace":"A"}])",
        // Envelope faults.
        R"({"results":null})",
        R"({"results":{"namespace":"A","name":"B"}})",
        R"({"results":"x"})",
        R"({"count":"3"})",
        "5",
        "null",
        R"("results")",
        // JSON faults after package faults.
        R"({"results":[{"namespace":5}],"count":tru})",
        R"({"results":[{}]} x)",
        R"({"results":[{}]} {})",
        R"({"results":[{},]})",
        R"({"results":[{"namespace":"A","name":"B"},)",
        R"({"results":[{}] "count":1})",
        "{\"results\":[{}]}\0"s,
        "{\"results\":[{\"namespace\":\"A\0\"}]}"s,
        "{\"results\":[{\"namespace\":\"A\x01\"}]}",
        "{\"results\":[{\"namespace\":\"\\q\"}]}",
        R"({"results":[{"name":"\ud800"}]})",
        R"({"results":[{"size":99999999999999999999}]})",
        deep_item,
        "",
    };
    for (const auto& body : cases) {
        auto streamed = parse_raw_list_json(body);
        auto tree = tree_read(body);
        // The message prints the error of whichever reading failed. googletest evaluates the
        // streamed part only when the assertion fails, so error() is not called on a result that
        // succeeded.
        ASSERT_EQ(streamed.ok(), tree.ok()) << body << "\n -> " << (streamed.ok() ? tree : streamed).error().full();
        // The assertion above has made sure that both readings agree on success, so asking one of
        // them is enough from here on.
        if (!tree.ok()) {
            EXPECT_EQ(streamed.error().full(), tree.error().full()) << body;
            continue;
        }
        EXPECT_EQ(streamed->count, tree->count) << body;
        EXPECT_EQ(streamed->next, tree->next) << body;
        // Comparing inside EXPECT_TRUE needs just an equality operator, and a failure prints the
        // body instead of hundreds of records.
        EXPECT_TRUE(streamed->results == tree->results) << body;
    }
    // The long listing came through whole, in order.
    auto long_read = parse_raw_list_json(long_list);
    ASSERT_TRUE(long_read.ok());
    ASSERT_EQ(long_read->results.size(), 300u);
    EXPECT_EQ(long_read->results[299].namespace_, "N299");
    // Index 3 is divisible by three, so the generator gave it a description. Fixed values like
    // this one catch the case where both readers are wrong in the same way and still agree.
    EXPECT_EQ(long_read->results[3].description, "d");
}

TEST_F(TsClientTest, RetriesBusyAnswersThreeTimesThenReportsThem) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    // Four failures are exactly one try and three retries. A client that tried a fifth time would
    // get the real answer, and the test would notice that the call succeeded.
    fake.fail_path("/api/experimental/package/Ns/Mod/", 503, 4, "<html>busy</html>");
    auto r = fetch_latest_version(client, "Ns", "Mod");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Thunderstore error (latest version): HTTP 503: <html>busy</html>");
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Mod/"), 4u);
    EXPECT_EQ(time.sleeps_ms, (std::vector<long long>{1000, 4000, 10000}));

    // A 429 once, then the real answer.
    fake.fail_path("/api/experimental/package/Ns/Mod/", 429, 1);
    // The list only grows, so the waits of the first call are cleared before the second is
    // measured. That call waits 1000 ms again, which shows that the schedule starts anew with each
    // call instead of going on from 10000.
    time.sleeps_ms.clear();
    auto ok = fetch_latest_version(client, "Ns", "Mod");
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(ok->value_or(""), "1.0.0");
    EXPECT_EQ(time.sleeps_ms, (std::vector<long long>{1000}));
}

TEST_F(TsClientTest, AnswerCacheKeepsOnlyOkAnswersForAMinute) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    std::string url = fake.base_url() + "/api/experimental/package/Ns/Mod/";
    ASSERT_TRUE(ts_json_request(client, url).ok());
    auto again = ts_json_request(client, url);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->status, 200);
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Mod/"), 1u);
    // At 59 seconds the answer still comes from the cache; one second later, at exactly 60, it has
    // expired. The hit at 59 seconds does not prolong its life, or the request after it would be
    // served from the cache too.
    time.now += std::chrono::seconds(59);
    ASSERT_TRUE(ts_json_request(client, url).ok());
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Mod/"), 1u);
    time.now += std::chrono::seconds(1);
    ASSERT_TRUE(ts_json_request(client, url).ok());
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Mod/"), 2u);

    std::string missing = fake.base_url() + "/api/experimental/package/No/Such/";
    // Two calls give two requests: the 404 is not remembered, and it is not retried as a busy
    // answer either.
    EXPECT_EQ(ts_json_request(client, missing)->status, 404);
    EXPECT_EQ(ts_json_request(client, missing)->status, 404);
    EXPECT_EQ(fake.count_requests("/api/experimental/package/No/Such/"), 2u);
}

TEST_F(TsClientTest, AnswerCacheDropsTheOldestOfTooMany) {
    fake.set_raw("/api/x/", 200, "{}");
    std::string base = fake.base_url() + "/api/x/?n=";
    // The clock moves a millisecond before each request so that no two entries have the same age
    // and "oldest" is well defined. All of it takes 257 ms, far below the minute after which
    // entries would expire by themselves.
    for (int i = 0; i < 256; ++i) {
        time.now += std::chrono::milliseconds(1);
        ASSERT_TRUE(ts_json_request(client, base + std::to_string(i)).ok());
    }
    time.now += std::chrono::milliseconds(1);
    ASSERT_TRUE(ts_json_request(client, base + "256").ok());
    EXPECT_EQ(fake.count_requests("/api/x/"), 257u);
    // The order of these two checks matters. Asking for 0 stores it again and pushes out the next
    // oldest entry, which is 1, so 1 has to be checked first.
    ASSERT_TRUE(ts_json_request(client, base + "1").ok());  // still cached
    EXPECT_EQ(fake.count_requests("/api/x/"), 257u);
    ASSERT_TRUE(ts_json_request(client, base + "0").ok());  // evicted
    EXPECT_EQ(fake.count_requests("/api/x/"), 258u);
}

TEST_F(TsClientTest, BodiesLongerThanAPieceArriveWhole) {
    // A text whose period does not divide the piece size, so a piece lost,
    // repeated or out of order changes it.
    std::string body(2 * kTsBodyPiece + 12345, ' ');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 23);
    fake.set_raw("/api/long/", 200, body);
    // The body makes two full pieces and a shorter third, which covers the joins between pieces as
    // well as an incomplete last one.
    auto r = ts_json_request(client, fake.base_url() + "/api/long/");
    ASSERT_TRUE(r.ok()) << r.error().full();
    // A plain truth check keeps a failure from printing the entire body.
    EXPECT_TRUE(*r->body == body);
}

TEST_F(TsClientTest, OversizedJsonBodyFails) {
    // One byte over the limit. The status is 200 and the address is fine, so the size alone makes
    // the call fail, and it fails as a reading error instead of returning a shortened body.
    fake.set_raw("/api/big/", 200, std::string(kTsMaxJsonBody + 1, ' '));
    auto r = ts_json_request(client, fake.base_url() + "/api/big/");
    ASSERT_FALSE(r.ok());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test. The rest of the message is left open because it holds the details of the failure.
    EXPECT_EQ(r.error().full().rfind("Failed to read the Thunderstore response: ", 0), 0u) << r.error().full();
}

TEST_F(TsClientTest, UnreachableServer) {
    // A separate client aimed at a loopback port where no listener is expected, so the connection
    // itself fails and there is no HTTP status to report.
    TsClient dead = new_http_agent("http://127.0.0.1:1", home.cache() / "ts");
    auto r = fetch_latest_version(dead, "Ns", "Mod");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full().rfind("Cannot reach Thunderstore: ", 0), 0u) << r.error().full();
}

TEST_F(TsClientTest, ListingAddressAndPaging) {
    for (int i = 0; i < 25; ++i) fake.add_simple("Ns", "Mod" + std::to_string(i), "1.0.0");
    fake.add_category("7", "Tools", "tools");
    ListQuery q;
    // Page 0 is raised to 1, and the search text is trimmed before it is encoded: "  a&b  "
    // becomes a%26b. Without the encoding the ampersand would end the value and begin another
    // parameter.
    q.page = 0;
    q.search = "  a&b  ";
    q.section = "";
    q.included_categories = {"7"};
    EXPECT_EQ(list_packages_url(client, q),
              fake.base_url() +
                  "/api/cyberstorm/listing/lethal-company/?ordering=last-updated&page=1&q=a%26b"
                  "&included_categories=7&nsfw=false&deprecated=false");

    ListQuery all;
    all.ordering = ListOrdering::MostDownloaded;
    auto p1 = list_packages(client, all);
    ASSERT_TRUE(p1.ok()) << p1.error().full();
    // With 25 packages, the first page holds 20 and says there are more; the second holds the
    // remaining 5 and says there are none.
    EXPECT_EQ(p1->items.size(), 20u);
    EXPECT_EQ(p1->count, 25u);
    EXPECT_TRUE(p1->has_more);
    all.page = 2;
    auto p2 = list_packages(client, all);
    ASSERT_TRUE(p2.ok());
    EXPECT_EQ(p2->items.size(), 5u);
    EXPECT_FALSE(p2->has_more);
    // The version of a listed package is worked out from the file name of its icon.
    EXPECT_EQ(version_from_icon_name(p2->items[0]).value_or(""), "1.0.0");
    // A page past the end is a normal empty result, so a caller that pages too far needs no error
    // handling for it.
    all.page = 3;
    auto past = list_packages(client, all);
    ASSERT_TRUE(past.ok()) << past.error().full();
    EXPECT_TRUE(past->items.empty());
    EXPECT_FALSE(past->has_more);

    fake.fail_path("/api/cyberstorm/listing/", 404, 1, R"({"detail":"Not found."})");
    // Each step asks for a page not requested before. The address is then new, so the answer cache
    // cannot reply in place of the prepared failure.
    all.page = 4;
    auto err = list_packages(client, all);
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().full(), R"(Thunderstore error (search): HTTP 404: {"detail":"Not found."})");

    // The status is 200 here, so the failure comes from reading the record, and the message names
    // both the operation and the missing field.
    fake.fail_path("/api/cyberstorm/listing/", 200, 1, R"({"results":[{"namespace":"A"}]})");
    all.page = 5;
    auto bad = list_packages(client, all);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full().rfind("Thunderstore: unexpected response (search): missing field `name`", 0), 0u)
        << bad.error().full();
}

TEST_F(TsClientTest, ChangelogsAreFetchedAndTheirAbsenceIsNone) {
    testing::FakePackage p;
    p.namespace_ = "Ns";
    p.name = "Mod";
    for (const char* v : {"1.0.0", "1.1.0"}) {
        // Only 1.1.0 gets a changelog, so one package shows both the case with a text and the case
        // without.
        testing::FakeVersion fv;
        fv.version_number = v;
        if (std::string(v) == "1.1.0") fv.changelog = "## 1.1.0\n- faster\n\n## 1.0.0\n- first\n";
        fv.zip = FakeThunderstore::make_package_zip("Mod", v, {});
        p.versions.push_back(fv);
    }
    fake.add_package(p);
    auto text = fetch_changelog(client, "Ns", "Mod", "1.1.0");
    ASSERT_TRUE(text.ok()) << text.error().full();
    EXPECT_EQ(text->value_or(""), "## 1.1.0\n- faster\n\n## 1.0.0\n- first\n");
    // Thunderstore answers 404 for a version without one.
    auto none = fetch_changelog(client, "Ns", "Mod", "1.0.0");
    ASSERT_TRUE(none.ok()) << none.error().full();
    EXPECT_FALSE(none->has_value());
    // Absence is learned from a single request: the 404 is taken as an answer and not retried.
    EXPECT_EQ(fake.count_requests("/api/experimental/package/Ns/Mod/1.0.0/changelog/"), 1u);
    fake.set_raw("/api/experimental/package/Ns/Mod/1.1.0/changelog/", 200, R"({"markdown":null})");
    fake.clear_requests();
    // (the answer cache still holds the first answer for a minute)
    auto blank_client = new_http_agent(fake.base_url(), std::nullopt);
    // A null text counts as no changelog, like the 404 above. The answer cache belongs to a
    // client, which is why a new one sees the changed reply.
    EXPECT_FALSE(fetch_changelog(blank_client, "Ns", "Mod", "1.1.0")->has_value());
    fake.set_raw("/api/experimental/package/Ns/Mod/1.1.0/changelog/", 403, "denied");
    // Another new client is needed, since the previous one has just cached the null answer for
    // this address. Only a 404 means that there is no changelog; a 403 is reported as an error.
    auto failed = fetch_changelog(new_http_agent(fake.base_url(), std::nullopt), "Ns", "Mod", "1.1.0");
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().full().find("HTTP 403"), std::string::npos) << failed.error().full();
    // A name that would alter the request path is refused as an error, not treated as a package
    // without a changelog.
    EXPECT_FALSE(fetch_changelog(client, "Ns", "../x", "1.0.0").ok());
}

TEST(TsChangelog, VersionHeadingsAsChangelogsWriteThem) {
    // A line heads a section when a version of three numbers stands at its start, after optional
    // heading marks, the word Version, a v, brackets or bold marks. A list dash rules the line
    // out, "#1.2.3" lacks the space a heading needs, and 1.5 has too few parts. The closing
    // carriage return is tolerated because lines of a CRLF text arrive with it.
    struct Case {
        const char* line;
        const char* version;  // "" for none
    } cases[] = {
        {"## 1.2.3", "1.2.3"},
        {"## [1.2.3] - 2024-05-01", "1.2.3"},
        {"v1.2.3", "1.2.3"},
        {"# Version 1.2.3", "1.2.3"},
        {"### v1.2.3 (2024-05-01)", "1.2.3"},
        {"**1.0.1**", "1.0.1"},
        {"1.0.1", "1.0.1"},
        {"1.0.1 - Fixed the lobby", "1.0.1"},
        {"## 2.0.0-beta.1", "2.0.0-beta.1"},
        {"  ## 1.2.3\r", "1.2.3"},
        {"- 1.2.3 fixed", ""},
        {"1.5 times faster now", ""},
        {"1. Fixed the thing", ""},
        {"# Changelog", ""},
        {"#1.2.3", ""},
        {"Version history", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(changelog_heading_version(c.line).value_or(""), c.version) << "[" << c.line << "]";
}

TEST(TsChangelog, TheSectionsBetweenTheInstalledAndTheLatestVersion) {
    // Versions must be compared by number: as text, 1.2.10 would sort before 1.2.9 and fall out of
    // the range. The mention of v1.2.9 inside a list item must not start a section.
    const std::string keep_a_changelog =
        "# Changelog\r\n\r\n## [1.3.0] - 2024-06-01\r\n### Added\r\n- Masks\r\n\r\n"
        "## [1.2.10] - 2024-05-01\r\n- Fix for v1.2.9\r\n\r\n## [1.2.9] - 2024-04-01\r\n- Old fix\r\n\r\n"
        "## [1.2.0] - 2024-01-01\r\n- First\r\n";
    const std::string plain =
        "v2.0.0\n- Rewrite\n```\n1.9.0\n```\nv1.9.0\n- Small\n\n**1.8.0**\n- Older\n";
    // The range leaves out the installed version and includes the latest one. From 1.2.9 to 1.3.0
    // the sections 1.3.0 and 1.2.10 remain; from 1.2.0 to 1.2.10 the newer 1.3.0 is dropped as
    // well. The text before the first heading goes, line endings inside are kept and blank lines
    // at the end are cut. An equal or unreadable installed version gives no value.
    struct Case {
        const std::string* text;
        const char* installed;
        const char* latest;
        std::optional<std::string> want;
    } cases[] = {
        {&keep_a_changelog, "1.2.9", "1.3.0",
         "## [1.3.0] - 2024-06-01\r\n### Added\r\n- Masks\r\n\r\n## [1.2.10] - 2024-05-01\r\n- Fix for v1.2.9"},
        {&keep_a_changelog, "1.2.0", "1.2.10",
         "## [1.2.10] - 2024-05-01\r\n- Fix for v1.2.9\r\n\r\n## [1.2.9] - 2024-04-01\r\n- Old fix"},
        {&keep_a_changelog, "1.3.0", "1.3.0", std::nullopt},
        // A version inside a code block heads nothing.
        {&plain, "1.8.0", "2.0.0", "v2.0.0\n- Rewrite\n```\n1.9.0\n```\nv1.9.0\n- Small"},
        {&plain, "1.9.0", "2.0.0", "v2.0.0\n- Rewrite\n```\n1.9.0\n```"},
        {&plain, "garbage", "2.0.0", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = changelog_between(*c.text, c.installed, c.latest);
        EXPECT_EQ(got, c.want) << c.installed << " -> " << c.latest;
    }
    // Without sections to tell apart, an update shows the whole text.
    EXPECT_EQ(changelog_for_update("Fixed things.", std::string("1.0.0"), "1.1.0"), "Fixed things.");
    // The excerpt is used when sections can be told apart. The next line has no installed version,
    // so there is no lower bound and the whole text is shown.
    EXPECT_EQ(changelog_for_update(plain, std::string("1.9.0"), "2.0.0"), "v2.0.0\n- Rewrite\n```\n1.9.0\n```");
    EXPECT_EQ(changelog_for_update(plain, std::nullopt, "2.0.0"), plain);
}

TEST_F(TsClientTest, DetailLatestVersionsReadmeAndFilters) {
    testing::FakePackage p;
    p.namespace_ = "Ns";
    p.name = "Mod";
    p.website_url = "https://github.com/o/r";
    // The highest version is added second, so neither the first nor the last one added is the
    // right answer. Comparing as text would fail too, because it puts 1.2.0 above 1.10.0.
    for (const char* v : {"1.0.0", "1.10.0", "1.2.0"}) {
        testing::FakeVersion fv;
        fv.version_number = v;
        fv.readme = std::string("# readme ") + v;
        fv.zip = FakeThunderstore::make_package_zip("Mod", v, {});
        p.versions.push_back(fv);
    }
    fake.add_package(p);
    fake.add_category("3", "Misc", "misc");
    fake.add_section("u-1", "Mods", "mods");

    auto d = fetch_package_detail(client, "Ns", "Mod");
    ASSERT_TRUE(d.ok()) << d.error().full();
    EXPECT_EQ(d->latest_version_number, "1.10.0");
    EXPECT_EQ(parse_github_repo_url(d->website_url), std::make_pair(std::string("o"), std::string("r")));
    // A missing package is an error when its details are asked for, but a plain "no value" when
    // only its latest version is, as the line after next shows.
    auto nd = fetch_package_detail(client, "Ns", "Nope");
    ASSERT_FALSE(nd.ok());
    EXPECT_EQ(nd.error().full(), "Not found on Thunderstore: Ns-Nope");
    EXPECT_FALSE(fetch_latest_version(client, "Ns", "Nope")->has_value());
    EXPECT_EQ(fetch_latest_version(client, "Ns", "Mod")->value_or(""), "1.10.0");

    auto vs = fetch_versions(client, "Ns", "Mod");
    ASSERT_TRUE(vs.ok()) << vs.error().full();
    ASSERT_EQ(vs->size(), 3u);
    // The versions come newest first, whatever order they were added in.
    EXPECT_EQ((*vs)[0].version_number, "1.10.0");
    EXPECT_EQ((*vs)[2].version_number, "1.0.0");

    EXPECT_EQ(*fetch_readme(client, "Ns", "Mod", "1.2.0"), "# readme 1.2.0");
    EXPECT_EQ(*fetch_readme(client, "Ns", "Mod", "9.9.9"), "");
    auto f = fetch_filters(client);
    ASSERT_TRUE(f.ok()) << f.error().full();
    ASSERT_EQ(f->package_categories.size(), 1u);
    EXPECT_EQ(f->package_categories[0].id, "3");
    ASSERT_EQ(f->sections.size(), 1u);

    // Two more forms of "no latest version": a null record, and a version number made of blanks.
    // Neither is an error.
    fake.set_raw("/api/experimental/package/Ns/Null/", 200, R"({"latest":null})");
    EXPECT_FALSE(fetch_latest_version(client, "Ns", "Null")->has_value());
    fake.set_raw("/api/experimental/package/Ns/Blank/", 200, R"({"latest":{"version_number":"  "}})");
    EXPECT_FALSE(fetch_latest_version(client, "Ns", "Blank")->has_value());
    // The answer has the namespace but not the name, so reading fails, and the operation in the
    // message is the one that asked for the record.
    fake.set_raw("/api/experimental/package/Ns/Bad/1.0.0/", 200, R"({"namespace":"Ns"})");
    auto bad = fetch_version_meta(client, "Ns", "Bad", "1.0.0");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full().rfind("Thunderstore: unexpected response (dependencies): missing field `name`", 0), 0u)
        << bad.error().full();
}

TEST_F(TsClientTest, NameTestRefusesBeforeSending) {
    std::string longer(129, 'a');
    // Too long, containing a hyphen, and empty. The hyphen is refused because it separates
    // namespace, name and version in a mod id, so "Ns-X" would make the parts ambiguous.
    for (auto [ns, name] : {std::pair<std::string, std::string>{longer, "Mod"}, {"Ns-X", "Mod"}, {"Ns", ""}}) {
        auto r = fetch_package_detail(client, ns, name);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full().rfind("Invalid Thunderstore name: ", 0), 0u) << r.error().full();
    }
    // The names are checked before anything is sent, so the server must not have seen a single
    // request.
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(TsClientTest, IconFetchFollowsOnlyThunderstoreRedirects) {
    const std::string png = "\x89PNG\r\n\x1a\n-rest";
    const std::string host = "https://gcdn.thunderstore.io";
    // A chain of three redirects, the most that is followed. Each uses another form of Location: a
    // full address, one without a scheme and a bare path, which have to be resolved against the
    // address that sent them.
    fake.set_raw("/i/a.png", 302, "", "text/plain", {{"Location", host + "/i/b.png"}});
    fake.set_raw("/i/b.png", 301, "", "text/plain", {{"Location", "//cdn.thunderstore.io/i/c.png"}});
    fake.set_raw("/i/c.png", 302, "", "text/plain", {{"Location", "/i/d.png"}});
    fake.set_raw("/i/d.png", 200, png, "image/png");
    auto ok = fetch_package_icon(client, host + "/i/a.png");
    ASSERT_TRUE(ok.ok()) << ok.error().full();
    EXPECT_EQ(testing::read_text(*ok), png);
    // The cache name is the first 16 hex digits of the SHA-256 of the address that was asked for,
    // not of the one the redirects ended at. That lets the second fetch find the file without
    // asking the server.
    EXPECT_EQ(ok->filename().string(), to_hex(sha256_digest(host + "/i/a.png")).substr(0, 16) + ".png");
    size_t before = fake.requests().size();
    ASSERT_TRUE(fetch_package_icon(client, host + "/i/a.png").ok());
    EXPECT_EQ(fake.requests().size(), before);

    // The chain now has one step more: 0, a, b, c, and then d would be the fourth redirect. The
    // message shows the first address and the refused target just as the header gave it.
    fake.set_raw("/j/0.png", 302, "", "text/plain", {{"Location", "/i/a.png"}});  // four redirects in a row
    auto four = fetch_package_icon(client, host + "/j/0.png");
    ASSERT_FALSE(four.ok());
    EXPECT_EQ(four.error().full(), "The icon redirects to a non-Thunderstore URL: " + host + "/j/0.png -> /i/d.png");

    fake.set_raw("/k.png", 302, "", "text/plain", {{"Location", "https://evil.example/k.png"}});
    auto away = fetch_package_icon(client, host + "/k.png");
    ASSERT_FALSE(away.ok());
    EXPECT_EQ(away.error().full(),
              "The icon redirects to a non-Thunderstore URL: " + host + "/k.png -> https://evil.example/k.png");

    auto outside = fetch_package_icon(client, "https://example.com/x.png");
    ASSERT_FALSE(outside.ok());
    EXPECT_EQ(outside.error().full(), "Icons can only be downloaded from Thunderstore: https://example.com/x.png");

    // The server calls this an image, and it is still refused, so the declared type does not
    // decide. Nothing may be left under the cache path, or the next call would find it there.
    fake.set_raw("/gif.png", 200, "GIF89a....", "image/gif");
    auto gif = fetch_package_icon(client, host + "/gif.png");
    ASSERT_FALSE(gif.ok());
    EXPECT_EQ(gif.error().full(), "The icon is not an image: " + host + "/gif.png");
    EXPECT_FALSE(fs::exists(icon_cache_path(client, host + "/gif.png")));

    fake.set_raw("/jpg.png", 200, "\xFF\xD8\xFF\xE0jpeg", "image/jpeg");
    auto jpg = fetch_package_icon(client, host + "/jpg.png");
    ASSERT_TRUE(jpg.ok());
    // The file name comes from the address alone, so a JPEG also ends in .png. Readers of the
    // cache must look at the content to learn the format.
    EXPECT_EQ(jpg->extension(), ".png");

    // For icons the message carries the status only; the body "nope" is left out.
    fake.set_raw("/gone.png", 404, "nope");
    auto gone = fetch_package_icon(client, host + "/gone.png");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error().full(), "Thunderstore error (icon): HTTP 404");
}

TEST(TsIcons, AddressHelpers) {
    EXPECT_EQ(package_icon_url(new_mod_ref("Ns", "Mod", "1.0.0")).value_or(""),
              "https://gcdn.thunderstore.io/live/repository/icons/Ns-Mod-1.0.0.png");
    // A name with a space gives no address at all instead of an escaped one.
    EXPECT_FALSE(package_icon_url(new_mod_ref("Ns", "My Mod", "1.0.0")));

    ListItem it;
    it.namespace_ = "Ns";
    it.name = "Mod";
    // The file name must begin with this package's own namespace and name, and what remains before
    // .png is the version. Another package's icon gives none, nor does a name with nothing left
    // after the last hyphen.
    it.icon_url = "https://x/icons/Ns-Mod-2.1.0.png";
    EXPECT_EQ(version_from_icon_name(it).value_or(""), "2.1.0");
    it.icon_url = "https://x/icons/Other-Mod-2.1.0.png";
    EXPECT_FALSE(version_from_icon_name(it));
    it.icon_url = "Ns-Mod-.png";
    EXPECT_FALSE(version_from_icon_name(it));

    using P = std::pair<std::string, std::string>;
    // Outer blanks, the www prefix and the .git ending are dropped. The lines below show that the
    // scheme may be missing or different, that further path, query and fragment are ignored, and
    // that empty path parts are skipped.
    EXPECT_EQ(parse_github_repo_url(" https://www.github.com/own/repo.git "), P("own", "repo"));
    EXPECT_EQ(parse_github_repo_url("github.com/own/repo/issues?x#y"), P("own", "repo"));
    EXPECT_EQ(parse_github_repo_url("git://github.com/own//repo"), P("own", "repo"));
    EXPECT_FALSE(parse_github_repo_url("https://github.com/own"));
    EXPECT_FALSE(parse_github_repo_url("https://gitlab.com/own/repo"));
    EXPECT_FALSE(parse_github_repo_url("https://github.com/own/my repo"));
}

class TsDownloadTest : public TsClientTest {
protected:
    ModRef mod = new_mod_ref("Ns", "Mod", "1.0.0");
    // The error code overload yields an empty range when the folder does not exist, so the helper
    // also works before the first download. The order of the names is whatever the file system
    // gives.
    std::vector<std::string> leftovers() {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(ts_cache_dir(client) / "zips", ec)) out.push_back(e.path().filename());
        return out;
    }
};

TEST_F(TsDownloadTest, DownloadsOnceThenServesTheCache) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    std::vector<uint64_t> progress;
    auto p = download_package_zip(client, mod, [&](uint64_t got, std::optional<uint64_t>) { progress.push_back(got); },
                                  make_cancel_flag());
    ASSERT_TRUE(p.ok()) << p.error().full();
    EXPECT_EQ(*p, package_zip_path(client, mod));
    EXPECT_FALSE(progress.empty());
    EXPECT_EQ(leftovers(), std::vector<std::string>{"Ns-Mod-1.0.0.zip"});
    fake.clear_requests();
    progress.clear();
    // A cached archive is returned without any progress call, so a caller must not wait for one.
    // The empty cancel flag is accepted as well.
    ASSERT_TRUE(download_package_zip(client, mod, [&](uint64_t g, auto) { progress.push_back(g); }, {}).ok());
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_TRUE(progress.empty());

    // An emptied or overwritten cache file is fetched anew.
    testing::write_text(*p, "");
    ASSERT_TRUE(download_package_zip(client, mod, {}, {}).ok());
    // The list of requests was cleared after the first download and the cached call added none, so
    // the single request counted here belongs to the emptied file.
    EXPECT_EQ(fake.count_requests("/package/download/"), 1u);
    EXPECT_TRUE(is_readable_zip(*p));
}

TEST_F(TsDownloadTest, FailuresLeaveNothingBehind) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    // The download itself succeeds with status 200; only the check of the content can tell that
    // this is not an archive.
    fake.set_zip("Ns", "Mod", "1.0.0", "<html>not a zip</html>");
    auto html = download_package_zip(client, mod, {}, {});
    ASSERT_FALSE(html.ok());
    EXPECT_EQ(html.error().full(), "Corrupt download (not a zip): Ns-Mod-1.0.0");
    EXPECT_TRUE(leftovers().empty());

    // The id is refused as a whole because of the space in the name. The next case has a
    // well-formed id that the server does not know, and gets a different message.
    auto bad = download_package_zip(client, new_mod_ref("Ns", "Mo d", "1"), {}, {});
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), "Invalid mod id: Ns-Mo d-1");

    auto missing = download_package_zip(client, new_mod_ref("Ns", "Nope", "1.0.0"), {}, {});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().full(), "Not found on Thunderstore: Ns-Nope-1.0.0");

    // A 500 on every try: the last one's answer is the error.
    fake.fail_path("/package/download/Ns/Mod/", 500, 4, std::string(400, 'x'));
    // The server sends 400 letters, and the message keeps the first 300, the same limit as for
    // other Thunderstore errors.
    auto err = download_package_zip(client, mod, {}, {});
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error().full(),
              "Thunderstore error (download: Ns-Mod-1.0.0): HTTP 500: " + std::string(300, 'x'));

    // Cancelled while data arrives: the big archive stops at the next chunk.
    std::string big;
    // 64 blocks of 65536 random characters make 4 MiB, so plenty of data is still to come when the
    // flag is set at the second progress call.
    for (int i = 0; i < 64; ++i) big += random_alnum(65536);
    fake.set_zip("Ns", "Mod", "1.0.0", testing::build_zip({testing::ZipItem{"big.bin", big, {}, false, true}}));
    auto cancel = make_cancel_flag();
    int calls = 0;
    // The flag is raised from inside the progress callback, which makes the moment of cancelling
    // exact and independent of timing. The callback must therefore run while the download is still
    // going on.
    auto c = download_package_zip(client, mod, [&](uint64_t, auto) {
        if (++calls == 2) cancel->store(true);
    }, cancel);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().full(), "Cancelled");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TsDownloadTest, ProgressCarriesTheAnnouncedTotal) {
    // Random bytes keep the archive from shrinking, so it takes several chunks.
    std::string data;
    for (int i = 0; i < 4; ++i) data += random_alnum(65536);
    const std::string zip = testing::build_zip({testing::ZipItem{"big.bin", data, {}, false, true}});
    fake.add_simple("Ns", "Mod", "1.0.0");
    fake.set_zip("Ns", "Mod", "1.0.0", zip);
    fake.add_simple("Ns", "Chunked", "1.0.0");
    fake.set_zip("Ns", "Chunked", "1.0.0", zip);
    // Without an announced length the download works the same, but the callback gets no total, so
    // a caller cannot count on a percentage.
    fake.announce_zip_length("Ns-Chunked-1.0.0", std::nullopt);

    struct Case {
        std::string name;
        std::optional<uint64_t> total;
    } cases[] = {{"Mod", zip.size()}, {"Chunked", std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<uint64_t, std::optional<uint64_t>>> calls;
        auto p = download_package_zip(client, new_mod_ref("Ns", c.name, "1.0.0"),
                                      [&](uint64_t got, std::optional<uint64_t> total) { calls.emplace_back(got, total); },
                                      {});
        ASSERT_TRUE(p.ok()) << p.error().full();
        ASSERT_GT(calls.size(), 1u);
        std::vector<std::optional<uint64_t>> totals;
        bool growing = true;
        for (size_t i = 0; i < calls.size(); ++i) {
            totals.push_back(calls[i].second);
            // The first argument is the running sum of bytes and not the size of a chunk, so it
            // has to rise with every call; two equal values would already fail.
            if (i > 0 && calls[i].first <= calls[i - 1].first) growing = false;
        }
        // The total must be the same in all calls, from the first chunk to the last, so it is
        // compared with a list that repeats the expected value.
        EXPECT_EQ(totals, std::vector<std::optional<uint64_t>>(calls.size(), c.total));
        EXPECT_TRUE(growing);
        // The last chunk is reported too: the final call equals the archive's size, and a progress
        // display reaches its end.
        EXPECT_EQ(calls.back().first, zip.size());
        EXPECT_EQ(testing::read_text(*p), zip);
    }
}

TEST_F(TsDownloadTest, AnnouncedLengthIsJudgedAtTheHeaders) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    // One byte over the limit: refused before any data is written.
    fake.announce_zip_length("Ns-Mod-1.0.0", kMaxPackageBytes + 1);
    int calls = 0;
    auto big = download_package_zip(client, mod, [&](uint64_t, auto) { ++calls; }, {});
    ASSERT_FALSE(big.ok());
    EXPECT_EQ(big.error().full(), "Download too large (8.0 GB): Ns-Mod-1.0.0");
    // The callback was not called at all, so the refusal came from the header alone.
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(leftovers().empty());

    // Exactly the limit is taken: data flows (with that total) until the
    // server breaks off, which is a broken download, not a refusal.
    fake.announce_zip_length("Ns-Mod-1.0.0", kMaxPackageBytes);
    std::optional<uint64_t> seen_total;
    // The variable is set in the callback only, so the check below proves both that data arrived
    // and that the announced length was passed on. The real archive is much shorter than
    // announced, hence the interruption.
    auto cut = download_package_zip(client, mod, [&](uint64_t, std::optional<uint64_t> t) { seen_total = t; }, {});
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().full().rfind("Download interrupted: Ns-Mod-1.0.0: ", 0), 0u) << cut.error().full();
    EXPECT_EQ(seen_total, kMaxPackageBytes);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TsDownloadTest, OtherSuccessStatusesAreErrorsWithTheBodyStart) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    // A long body: only its start is read, none of it reaches the cache folder.
    fake.fail_path("/package/download/Ns/Mod/", 203, 1, std::string(300000, 'y'));
    // Only one 203 was prepared. If the client retried it, the second try would get the real
    // archive and succeed, so the failure also shows that such statuses are not retried.
    auto r = download_package_zip(client, mod, {}, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Thunderstore error (download: Ns-Mod-1.0.0): HTTP 203: " + std::string(300, 'y'));
    // A 206 would hold only part of an archive. Like the 203, it counts as an error although it
    // lies in the success range.
    fake.fail_path("/package/download/Ns/Mod/", 206, 1, "partial");
    auto r2 = download_package_zip(client, mod, {}, {});
    ASSERT_FALSE(r2.ok());
    EXPECT_EQ(r2.error().full(), "Thunderstore error (download: Ns-Mod-1.0.0): HTTP 206: partial");
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(TsDownloadTest, StalePartFilesAreRemoved) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    fs::path zips = ts_cache_dir(client) / "zips";
    fs::create_directories(zips);
    testing::write_text(zips / "Ns-Other-1.0.0.AbCdEf.part", "old");
    testing::write_text(zips / "Ns-Mod-1.0.0.XyZ123.part", "recent");
    // Age decides, not the name. The file set back by two hours belongs to another mod and is
    // removed; the fresh one belongs to the very mod being downloaded and stays.
    fs::last_write_time(zips / "Ns-Other-1.0.0.AbCdEf.part",
                        fs::file_time_type::clock::now() - std::chrono::hours(2));
    ASSERT_TRUE(download_package_zip(client, mod, {}, {}).ok());
    auto left = leftovers();
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"Ns-Mod-1.0.0.XyZ123.part", "Ns-Mod-1.0.0.zip"}));
}

// A self-signed certificate for 127.0.0.1 and its PEM file.
struct SelfSigned {
    // The object owns both OpenSSL handles and frees them in its destructor, so it must not be
    // copied. The folder is declared before the path because members are initialised in order and
    // the path is built from the folder.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    testing::TempDir dir;
    std::string pem = (dir / "ca.pem").string();
    SelfSigned() {
        // The field counts from zero, so 2 means version 3, the version that allows extensions
        // such as the one added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from an hour ago until an hour from now, so a small clock difference does not
        // matter.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_set_pubkey(cert, key);
        // This pointer belongs to the certificate: entries added through it change the certificate
        // directly, and it must not be freed. Using the same name as issuer is what makes the
        // certificate self-signed.
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        // The client connects to an IP address, and such a host is matched against an IP entry in
        // this extension, not a DNS one. Without it the handshake could fail before any redirect
        // was seen.
        X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
        // The certificate takes a copy, so the extension made here is freed right after. The -1
        // appends it at the end.
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
        // Signing comes last because the signature covers all the fields set above; a later change
        // would make it invalid.
        X509_sign(cert, key, EVP_sha256());
        FILE* f = std::fopen(pem.c_str(), "w");
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// A Thunderstore reached over TLS whose answers redirect to plain http.
TEST_F(TsClientTest, RedirectsFromHttpsToHttpAreRefused) {
    fake.add_simple("Ns", "Mod", "1.0.0");
    // Declared before the server so that it outlives it: the server is built from this certificate
    // and key.
    SelfSigned tc;
    httplib::SSLServer tls(tc.cert, tc.key);
    std::string plain = fake.base_url();
    // Every GET is sent on to the same path on the plain server, which does have the package. A
    // client that followed the redirect would succeed, and the checks below would notice.
    tls.Get(".*", [&](const httplib::Request& req, httplib::Response& res) { res.set_redirect(plain + req.path, 302); });
    // Binding happens here and not in the thread, so the port is known before the client's address
    // is put together.
    int port = tls.bind_to_any_port("127.0.0.1");
    std::thread t([&] { tls.listen_after_bind(); });
    while (!tls.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    TsClient secure = new_http_agent("https://127.0.0.1:" + std::to_string(port), home.cache() / "ts");
    // The client gets an agent of its own before the certificate file is set, and the test
    // certificate is then accepted through this agent.
    secure.agent = std::make_shared<HttpAgent>();
    secure.agent->ca_file = tc.pem;
    auto latest = fetch_latest_version(secure, "Ns", "Mod");
    ASSERT_FALSE(latest.ok());
    EXPECT_EQ(latest.error().full().rfind("Cannot reach Thunderstore: Refused a redirect from https to http", 0), 0u)
        << latest.error().full();
    auto zip = download_package_zip(secure, new_mod_ref("Ns", "Mod", "1.0.0"), {}, {});
    ASSERT_FALSE(zip.ok());
    EXPECT_EQ(zip.error().full().rfind("Cannot reach Thunderstore: Refused a redirect from https to http", 0), 0u)
        << zip.error().full();
    // The redirect was refused before anything went out over plain http, so the fake has recorded
    // no request from either call.
    EXPECT_TRUE(fake.requests().empty());
    // Stopping ends the listening loop that the thread is running, and only then can the join
    // return. The thread must be joined before its object is destroyed, or the program is
    // terminated.
    tls.stop();
    t.join();
}

}  // namespace
}  // namespace vorda
