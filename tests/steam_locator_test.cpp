/*
 * Checks the Steam locator from its smallest part up: the KeyValues parser, the number rule, the
 * app record, then the roots, library lists, manifest names and app search. Text goes through
 * `parse_keyvalues`, and `read_steam_app_record` turns the parsed objects into a `SteamApp`. The
 * locator tests build real folders in temporary places and compare paths and whole error messages.
 * Environment variables are changed through scoped objects, which must stay alive until the
 * locator calls are done.
 */
#include "steam_locator/steam_locator.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "support/steam_fixture.hpp"
#include "support/temp_home.hpp"
#include "lib/pathutil.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {

// A syntax error is noted with EXPECT, which lets the test run on with an empty object. Tests that
// index the result therefore assert its size first.
KvObject parse_ok(std::string_view text) {
    auto r = parse_keyvalues(text);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().full());
    return r.ok() ? r.value() : KvObject{};
}

// Syntax errors already fail the test in `parse_ok`, so an error returned from here comes from the
// record rules.
Result<SteamApp> record(std::string_view text) { return read_steam_app_record(parse_ok(text)); }

// An unexpected success gives an empty string, so a comparison with the wanted message fails as
// well.
std::string record_error(std::string_view text) {
    auto r = record(text);
    EXPECT_FALSE(r.ok());
    return r.ok() ? "" : r.error().full();
}

// Environment of a locator test: a fresh home, nothing else pointing anywhere.
struct LocatorEnv {
    TempHome home;
    // A value inherited from the session running the tests could add a candidate root and upset
    // the counts below.
    ScopedEnv snap{"SNAP_USER_DATA", std::nullopt};
    fs::path user() const { return home.user_home(); }
};

}  // namespace

// The input is escaped twice, once for C++ and once for KeyValues: the parser sees
// `C:\\Games\\Steam` and must give back single backslashes.
TEST(KeyValues, ReadsQuotedBareNestedEscapesCommentsAndConditions) {
    auto doc = parse_ok(
        "// leading comment\n"
        "\"Root\"\n{\n"
        "  \"path\"  \"C:\\\\Games\\\\Steam\"   // trailing comment\n"
        "  bare  value [$WIN32]\n"
        "  \"quote\" \"say \\\"hi\\\"\\n\"\n"
        "  \"odd\" \"a\\qb\"\n"
        "  \"inner\" [$LINUX] { \"k\" \"v\" \"k\" \"w\" }\n"
        "}\n");
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0].key, "Root");
    const auto& o = doc[0].object();
    // path, bare, quote, odd and inner. Comments leave no entry, and a condition such as [$WIN32]
    // is dropped without dropping the entry it belongs to.
    ASSERT_EQ(o.size(), 5u);
    EXPECT_EQ(o[0].text(), "C:\\Games\\Steam");
    EXPECT_EQ(o[1].key, "bare");
    EXPECT_EQ(o[1].text(), "value");
    EXPECT_EQ(o[2].text(), "say \"hi\"\n");
    // `\q` is no known escape, so the backslash stays and the value has four characters.
    EXPECT_EQ(o[3].text(), "a\\qb");
    ASSERT_FALSE(o[4].is_text());
    ASSERT_EQ(o[4].object().size(), 2u);  // repeated keys are kept in order
    EXPECT_EQ(o[4].object()[1].text(), "w");
}

// Each directive takes its argument with it, quoted or bare. Were the argument left behind, it
// would be read as a key and "A" would no longer be the single entry.
TEST(KeyValues, IncludeDirectivesAreSkippedNotFollowed) {
    auto doc = parse_ok("#include \"/etc/passwd\"\n#base other.vdf\n\"A\" { \"x\" \"1\" }");
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0].key, "A");
}

TEST(KeyValues, SyntaxErrors) {
    // In order: an unclosed object, an unclosed string, a closing brace too many, a key at the end
    // of the text without a value, an object without a key, and a key without a value before a
    // brace.
    for (std::string_view bad : {"\"A\" { \"x\" \"1\"", "\"A\" \"unterminated", "\"A\" }", "\"A\"", "{ }",
                                 "\"A\" { \"x\" }"}) {
        auto r = parse_keyvalues(bad);
        EXPECT_FALSE(r.ok()) << bad;
    }
    auto r = parse_keyvalues("\"A\"\n{\n  \"x\" \"1\"\n");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().full().find("line"), std::string::npos);
}

TEST(SteamNumbers, UnsignedDecimalRule) {
    struct Case { const char* text; uint64_t max; std::optional<uint64_t> want; };
    // The maximum is inclusive: 4294967295 passes with 0xffffffff and 4294967296 does not.
    // 18446744073709551616 is one more than uint64_t can hold, so overflow has to be noticed while
    // the digits are read; a wrapped result of 0 would pass a later comparison with the maximum.
    // One leading plus and leading zeros are accepted.
    const Case cases[] = {
        {"1966720", 0xffffffff, 1966720}, {"+1966720", 0xffffffff, 1966720}, {"007", 0xffffffff, 7},
        {"", 0xffffffff, std::nullopt},   {"+", 0xffffffff, std::nullopt},   {"-5", 0xffffffff, std::nullopt},
        {"++1", 0xffffffff, std::nullopt}, {" 1", 0xffffffff, std::nullopt}, {"4294967295", 0xffffffff, 4294967295u},
        {"4294967296", 0xffffffff, std::nullopt}, {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt}, {"1e3", UINT64_MAX, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_steam_unsigned(c.text, c.max), c.want) << c.text;
}

TEST(SteamAppRecord, ReadsARealManifest) {
    auto r = record(app_manifest_acf("1966720", "Lethal Company"));
    ASSERT_TRUE(r.ok()) << r.error().full();
    const SteamApp& a = r.value();
    EXPECT_EQ(a.appid, 1966720u);
    EXPECT_EQ(a.installdir, "Lethal Company");
    EXPECT_EQ(a.name, "Lethal Company");
    EXPECT_EQ(a.last_owner, 76561198000000000ull);
    ASSERT_TRUE(a.universe);
    EXPECT_EQ(a.universe->value, SteamUniverse::Public);
    EXPECT_EQ(a.last_updated, SteamTime{1700000000});
    // Two optionals are nested here: the outer one tells whether the key was present, the inner
    // one whether a time is set. "0" fills only the outer, "77" fills both, and a missing key
    // leaves the outer empty.
    ASSERT_TRUE(a.scheduled_auto_update);
    EXPECT_FALSE(a.scheduled_auto_update->at);  // "0": nothing scheduled
    // Asserted first because `at()` throws when the depot is not in the map.
    ASSERT_EQ(a.installed_depots.count(1966721), 1u);
    EXPECT_EQ(a.installed_depots.at(1966721).manifest, 1234567890123456789ull);
    EXPECT_EQ(a.installed_depots.at(1966721).size, 1234567u);
    EXPECT_EQ(a.user_config.at("language"), "english");
    EXPECT_FALSE(a.full_validate_after_next_update);
}

TEST(SteamAppRecord, FieldRules) {
    // The two required fields, so that each case below succeeds or fails by its extra text alone.
    const std::string base = "\"appid\" \"1\" \"installdir\" \"x\" ";
    auto app = [&](const std::string& extra) {
        auto r = record("\"AppState\" { " + base + extra + " }");
        EXPECT_TRUE(r.ok()) << extra << ": " << (r.ok() ? "" : r.error().full());
        return r.ok() ? r.value() : SteamApp{};
    };
    // Keys match whatever their case; the duplicate check further down relies on the same rule.
    EXPECT_EQ(app("\"lastupdated\" \"5\"").last_updated, SteamTime{5});
    // 9223372036854775808 is 2^63, one above the largest signed 64-bit value. Here it only leaves
    // the field empty, while the same number in ScheduledAutoUpdate fails the whole record.
    EXPECT_FALSE(app("\"LastUpdated\" \"9223372036854775808\"").last_updated);
    EXPECT_FALSE(app("").scheduled_auto_update);
    EXPECT_EQ(app("\"ScheduledAutoUpdate\" \"77\"").scheduled_auto_update->at, SteamTime{77});
    // A number without a named universe becomes `Other`, and the number itself is kept beside it.
    auto u = app("\"Universe\" \"7\"").universe;
    ASSERT_TRUE(u);
    EXPECT_EQ(u->value, SteamUniverse::Other);
    EXPECT_EQ(u->number, 7u);
    EXPECT_EQ(app("\"FullValidateBeforeNextUpdate\" \"1\"").full_validate_before_next_update, true);
    // Unknown keys are skipped whatever they hold, repeated or nested.
    app("\"Whatever\" \"1\" \"Whatever\" { \"a\" \"b\" }");
    EXPECT_EQ(app("\"SharedDepots\" { \"228988\" \"228980\" }").shared_depots.at(228988), 228980u);

    EXPECT_EQ(record_error("\"A\" { \"appid\" \"1\" }"), "missing field `installdir`");
    EXPECT_EQ(record_error("\"A\" { \"installdir\" \"x\" }"), "missing field `appid`");
    EXPECT_EQ(record_error("\"A\" { " + base + " \"LastUpdated\" \"1\" \"lastupdated\" \"2\" }"),
              "duplicate field `LastUpdated`");
    EXPECT_EQ(record_error("\"A\" { " + base + " \"ScheduledAutoUpdate\" \"9223372036854775808\" }"),
              "Exceeded max time");
    EXPECT_EQ(record_error("\"A\" { " + base + " \"InstalledDepots\" { \"5\" { \"size\" \"1\" } } }"),
              "missing field `manifest`");
    // Flags are strict: "1" is accepted above, but "01", "1 " and "true" are refused. The rest
    // cover a negative number, a repeated known key, text and object in each other's place, a
    // depot key that is no number, and a repeated key inside UserConfig, which unlike a repeated
    // unknown key is an error.
    for (std::string bad : {"\"FullValidateAfterNextUpdate\" \"true\"", "\"FullValidateAfterNextUpdate\" \"01\"",
                            "\"FullValidateAfterNextUpdate\" \"1 \"", "\"StateFlags\" \"-1\"",
                            "\"appid\" \"2\"",  // a known key given twice
                            "\"name\" { }", "\"UserConfig\" \"x\"", "\"InstalledDepots\" { \"x\" { \"manifest\" \"1\" } }",
                            "\"UserConfig\" { \"a\" \"1\" \"a\" \"2\" }"}) {
        auto r = record("\"A\" { " + base + bad + " }");
        EXPECT_FALSE(r.ok()) << bad;
    }
    // App ids have 32 bits, and 4294967296 is 2^32, the first number that does not fit.
    EXPECT_EQ(record_error("\"A\" { \"appid\" \"4294967296\" \"installdir\" \"x\" }").empty(), false);
    EXPECT_FALSE(record_error("\"A\" \"text\"").empty());
}

TEST(SteamRoot, FlatpakRootComesFirstAndMissingSteamappsIsSkipped) {
    LocatorEnv env;
    fs::create_directories(env.user() / ".local/share/Steam/steamapps");
    fs::create_directories(env.user() / ".var/app/com.valvesoftware.Steam/.local/share/Steam/steamapps");
    fs::create_directories(env.user() / ".steam/root");  // no steamapps: skipped
    auto c = steam_root_candidates();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.value().size(), 2u);
    EXPECT_EQ(c.value()[0], env.user() / ".var/app/com.valvesoftware.Steam/.local/share/Steam");
    EXPECT_EQ(c.value()[1], env.user() / ".local/share/Steam");
    // The chosen root is simply the first candidate, so the order checked above decides which
    // installation wins.
    auto root = locate_steam_root();
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root.value(), c.value()[0]);
}

TEST(SteamRoot, NothingQualifiesGivesSteamNotFound) {
    LocatorEnv env;
    fs::create_directories(env.user() / ".steam/steam");
    // Finding no candidate is a success with an empty list; only `locate_steam_root` turns it into
    // an error.
    auto c = steam_root_candidates();
    ASSERT_TRUE(c.ok());
    EXPECT_TRUE(c.value().empty());
    auto root = locate_steam_root();
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().full(), "Steam not found");
}

TEST(SteamRoot, SymlinkCandidateIsADuplicateOnlyWhenItsTargetTextMatches) {
    LocatorEnv env;
    fs::path native = env.user() / ".local/share/Steam";
    fs::create_directories(native / "steamapps");
    fs::create_directories(env.user() / ".steam");
    // The link's text is the absolute native path, equal to the candidate already listed, so the
    // link is dropped.
    fs::create_directory_symlink(native, env.user() / ".steam/steam");
    auto c = steam_root_candidates();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.value().size(), 1u);
    EXPECT_EQ(c.value()[0], native);

    fs::remove(env.user() / ".steam/steam");
    // Leads to the same folder, but the text `../.local/share/Steam` differs from the absolute
    // path. Links are not resolved for the comparison, so this one stays as a second candidate.
    fs::create_directory_symlink("../.local/share/Steam", env.user() / ".steam/steam");
    c = steam_root_candidates();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.value().size(), 2u);
    EXPECT_EQ(c.value()[1], env.user() / ".steam/steam");
}

TEST(SteamRoot, XdgAndSnapFoldersPlaceCandidates) {
    LocatorEnv env;
    TempDir other;
    fs::create_directories(other / "xdg/Steam/steamapps");
    fs::create_directories(other / "snap/steam/common/.steam/root/steamapps");
    ScopedEnv xdg("XDG_DATA_HOME", (other / "xdg").string());
    ScopedEnv snap("SNAP_USER_DATA", (other / "snap").string());
    auto c = steam_root_candidates();
    ASSERT_TRUE(c.ok());
    ASSERT_EQ(c.value().size(), 2u);
    EXPECT_EQ(c.value()[0], other / "xdg/Steam");
    EXPECT_EQ(c.value()[1], other / "snap/steam/common/.steam/root");

    // An empty XDG_DATA_HOME places the candidate relative to the current folder.
    ScopedEnv empty("XDG_DATA_HOME", std::string());
    fs::create_directories(other / "Steam/steamapps");
    fs::path old = fs::current_path();
    // The working folder belongs to the whole process. It is put back before the assertions, since
    // a failing ASSERT leaves the test at once and later tests would start in the wrong folder.
    fs::current_path(other.path());
    c = steam_root_candidates();
    fs::current_path(old);
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE(c.value().empty());
    EXPECT_EQ(c.value()[0], fs::path("Steam"));
}

TEST(SteamLibraries, KeysAreVisitedInByteOrderAndNonNumericOnesIgnored) {
    TempDir t;
    fs::create_directories(t / "steamapps");
    write_text(t / "steamapps/libraryfolders.vdf",
               library_folders_vdf({{"2", "/l2"}, {"0", "/l0"}, {"10", "/l10"}, {"1", "/l1"}, {"contentstatsid", "x"}}));
    auto paths = read_steam_library_paths(t.path());
    ASSERT_TRUE(paths.ok()) << paths.error().full();
    // Keys are compared as text, not as numbers: "10" comes before "2" because '1' is less than
    // '2'. The order in the file (2, 0, 10, 1) plays no part, and contentstatsid is no number.
    EXPECT_EQ(paths.value(), (std::vector<fs::path>{"/l0", "/l1", "/l10", "/l2"}));
}

TEST(SteamLibraries, FailuresOfTheLibraryList) {
    TempDir t;
    const fs::path file = t / "steamapps/libraryfolders.vdf";
    auto r = read_steam_library_paths(t.path());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "Missing library list: " + file.string());

    const std::string structure = "Unexpected structure in the library list: " + file.string();
    const std::string syntax = "Cannot parse the library list " + file.string() + ": ";
    struct Case { std::string text, message_start; };
    const Case cases[] = {
        {"\"libraryfolders\" { \"0\" { \"label\" \"x\" } }", structure},
        {"\"libraryfolders\" { \"0\" \"text\" }", structure},
        {"\"libraryfolders\" \"text\"", structure},
        {"\"libraryfolders\" {", syntax},
    };
    for (const auto& c : cases) {
        write_text(file, c.text);
        auto e = read_steam_library_paths(t.path());
        ASSERT_FALSE(e.ok()) << c.text;
        // `rfind` with position 0 looks only at the start, so this is a prefix test. The syntax
        // message goes on with the parser's own text, while the structure message is compared
        // whole below.
        EXPECT_EQ(e.error().full().rfind(c.message_start, 0), 0u) << c.text << ": " << e.error().full();
        if (c.message_start == structure) {
            EXPECT_EQ(e.error().full(), structure);
        }
    }
    // A path that is not UTF-8 is a Linux name all the same: its bytes are kept.
    write_text(file, "\"libraryfolders\" { \"0\" { \"path\" \"/mnt/j\xe9\" } }");
    auto bytes = read_steam_library_paths(t.path());
    ASSERT_TRUE(bytes.ok()) << bytes.error().full();
    EXPECT_EQ(bytes.value(), std::vector<fs::path>{"/mnt/j\xe9"});
}

TEST(SteamLibraries, ManifestNamesGiveAppIds) {
    TempDir t;
    // Only the first two names qualify. The part between `appmanifest_` and `.acf` follows the
    // unsigned number rule with a 32-bit limit, and both fixed parts must match in case. The files
    // are empty: the id comes from the name alone.
    for (const char* name : {"appmanifest_1966720.acf", "appmanifest_+228980.acf", "appmanifest_.acf",
                             "appmanifest_-5.acf", "appmanifest_4294967296.acf", "appmanifest_+.acf",
                             "appmanifest_7.acf.bak", "AppManifest_8.acf", "appmanifest_9.ACF", "libraryfolders.vdf"})
        write_text(t / "steamapps" / name, "");
    fs::create_directories(t / "steamapps/appmanifest_11.acf.d");
    auto lib = open_steam_library(t.path());
    ASSERT_TRUE(lib.ok());
    auto ids = lib.value().app_ids;
    // A folder is listed in no particular order.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<uint32_t>{228980, 1966720}));

    auto missing = open_steam_library(t / "nowhere");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().io_kind(), IoKind::NotFound);
    EXPECT_EQ(missing.error().short_text(), "Cannot read " + (t / "nowhere/steamapps").string());
}

TEST(SteamFindApp, SkipsBrokenLibrariesStopsAtABrokenManifest) {
    TempDir t;
    fs::path root = t / "root", gone = t / "gone", bad = t / "bad", good = t / "good";
    fs::create_directories(gone);  // no steamapps: skipped
    fs::create_directories(bad / "steamapps");
    // Has no installdir, so the record cannot be read.
    write_text(bad / "steamapps/appmanifest_1966720.acf", "\"AppState\" { \"appid\" \"1966720\" }");
    fs::path game = install_game(good);

    make_steam_root(root, {gone, good});
    auto found = find_steam_app(root, 1966720);
    ASSERT_TRUE(found.ok()) << found.error().full();
    // An error means the search failed; an empty optional inside a success means that no library
    // has the app.
    ASSERT_TRUE(found.value());
    EXPECT_EQ(found.value()->second.path, good);
    EXPECT_EQ(steam_app_install_dir(found.value()->second, found.value()->first), game);

    // The damaged manifest comes first and ends the search, although the next library holds a good
    // copy.
    make_steam_root(root, {bad, good});
    found = find_steam_app(root, 1966720);
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().full(), "Cannot parse the app manifest " + (bad / "steamapps/appmanifest_1966720.acf").string() +
                                        ": missing field `installdir`");

    make_steam_root(root, {gone});
    found = find_steam_app(root, 1966720);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found.value());
}

TEST(SteamFindApp, AbsoluteInstallDirIsTakenAsIs) {
    SteamLibrary lib{"/lib", {}};
    SteamApp app;
    app.installdir = "/opt/games/LC";
    // Nothing of the library path "/lib" is left in the result.
    EXPECT_EQ(steam_app_install_dir(lib, app), fs::path("/opt/games/LC"));
}

TEST(PathComponents, CompareAndOrder) {
    EXPECT_TRUE(same_path_components("/a/b/", "/a//b"));
    EXPECT_FALSE(same_path_components("/a/b", "a/b"));
    // As plain text "/a-b" would come first, since '-' sorts before '/'. By components "a" is
    // compared with "a-b", and the shorter one is less.
    EXPECT_TRUE(path_component_less("/a/b", "/a-b"));
    EXPECT_TRUE(path_component_less("/a/z", "/b"));
}
