/*
 * Pins down how a modpack's manifest is read, written, versioned and compared, together with the
 * mod references, program versions, times and file lists it relies on. Text goes through
 * check_manifest, which either refuses the whole document or drops single bad parts and logs them;
 * the doc and file helpers build most of its input. What write_manifest produces is fed back to
 * that reader to show that nothing gets lost. Where a result depends on the time or the zone, the
 * test fixes the zone first and then the clock, whose numbers are local time in that zone.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <unordered_set>

#include "lib/applog.hpp"
#include "lib/localtime.hpp"
#include "manifest/manifest.hpp"
#include "config/modref.hpp"
#include "lib/semver.hpp"
#include "support/config_helpers.hpp"
#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::FixedClock;
using testing::ScopedTz;
using testing::TempHome;

// Has the one form the reader accepts: 64 lower-case hex digits. Tests that are not about hashes
// use it as a filler.
const std::string kHash(64, 'a');

// ---- Mod references ------------------------------------------------------------

TEST(ModRefs, KeyFullNameAndNameCheck) {
    ModRef m = new_mod_ref("BepInEx", "BepInExPack", "5.4.2100");
    EXPECT_TRUE(m.enabled);
    EXPECT_EQ(m.key(), "BepInEx-BepInExPack");
    EXPECT_EQ(m.full_name(), "BepInEx-BepInExPack-5.4.2100");
    EXPECT_TRUE(is_valid_ts_name(m));
    // 128 characters is the longest namespace allowed; the next line goes one over.
    EXPECT_TRUE(is_valid_ts_name(new_mod_ref(std::string(128, 'a'), "n", "1")));
    EXPECT_FALSE(is_valid_ts_name(new_mod_ref(std::string(129, 'a'), "n", "1")));
    EXPECT_FALSE(is_valid_ts_name(new_mod_ref("a", "n", "")));
    // A prerelease part is refused, and its hyphen would also give the full name a fourth part.
    EXPECT_FALSE(is_valid_ts_name(new_mod_ref("a", "n", "1.0.0-beta")));
    EXPECT_FALSE(is_valid_ts_name(new_mod_ref("a b", "n", "1")));
}

TEST(ModRefs, ParseFullName) {
    // Blanks and line ends around the name are trimmed, so both texts give the same reference.
    for (const char* text : {"BepInEx-BepInExPack-5.4.2100", "  BepInEx-BepInExPack-5.4.2100\n"}) {
        auto m = parse_full_name(text);
        ASSERT_TRUE(m) << text;
        EXPECT_EQ(*m, new_mod_ref("BepInEx", "BepInExPack", "5.4.2100"));
    }
    // Exactly three non-empty parts are required. Author-Some-Mod-1.0.0 has four, and nothing
    // tells whether "Some" belongs to the namespace or to the name, so it is refused instead of
    // guessed at.
    for (const char* text : {"Author-Mod", "Author-Some-Mod-1.0.0", "Author--1.0", "-Mod-1.0", "Author-Mod-",
                             "\xC3\x84uthor-Mod-1.0.0", ""}) {
        EXPECT_FALSE(parse_full_name(text)) << text;
    }
}

TEST(ModRefs, ObjectForm) {
    // The JSON itself must parse, so a refusal seen through this helper comes from
    // read_mod_ref_value.
    auto read = [](const char* json) { return read_mod_ref_value(parse_json_value(json).value()); };
    auto m = read(R"({"namespace":"a","name":"b","version":"1","other":[1]})");
    ASSERT_TRUE(m.ok());
    // A missing "enabled" counts as true, whereas an explicit null is refused further down.
    // Unknown fields such as "other" are ignored.
    EXPECT_TRUE(m->enabled);
    EXPECT_FALSE(read(R"({"namespace":"a","name":"b","version":"1","enabled":false})")->enabled);
    EXPECT_FALSE(read(R"({"namespace":"a","name":"b","version":"1","enabled":null})").ok());
    // Both namespace and version are missing here; the namespace is the one reported.
    EXPECT_EQ(read(R"({"name":"b"})").error().full(), "missing field `namespace`");
    EXPECT_EQ(read(R"({"namespace":"a","name":"b"})").error().full(), "missing field `version`");
    // The joined text form is not accepted in place of an object, even though parse_full_name
    // reads such names.
    for (const char* v : {R"("a-b-1")", "1", "true", "null"}) {
        auto r = read(v);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().full().find("invalid type"), std::string::npos) << r.error().full();
    }
    EXPECT_EQ(write_json(write_mod_ref(new_mod_ref("a", "b", "1")), false),
              R"({"namespace":"a","name":"b","version":"1","enabled":true})");
}

// ---- Manifest ---------------------------------------------------------------------

class ManifestRead : public ::testing::Test {
protected:
    // Logging must be running before a manifest is checked, since dropped entries are read back
    // from the log.
    void SetUp() override { start_log(); }
    std::string log() const { return testing::log_text(home); }
    TempHome home;
};

// Both arguments are pasted in as raw JSON. The files are objects already joined by commas, and
// extra has to bring its own leading comma.
std::string doc(const std::string& files, const std::string& extra = "") {
    return R"({"format":1,"pack":"P","version":"v","created":"c","files":[)" + files + "]" + extra + "}";
}
// The size is passed as text, so a test can write any number exactly as it should stand in the
// document.
std::string file(const std::string& path, const std::string& hash = kHash, const std::string& size = "1") {
    return R"({"path":")" + path + R"(","sha256":")" + hash + R"(","size":)" + size + "}";
}

TEST_F(ManifestRead, MinimalDocumentWithByteOrderMarks) {
    std::string d = doc(file("BepInEx/plugins/a.dll"), R"(,"unknown":{"x":1})");
    // Two marks in a row are skipped, not just one. The last check of this test compares the
    // result with that of the unmarked text.
    auto m = check_manifest("\xEF\xBB\xBF\xEF\xBB\xBF" + d);
    ASSERT_TRUE(m.ok()) << m.error().full();
    EXPECT_EQ(m->message, "");
    EXPECT_TRUE(m->ignore.empty());
    EXPECT_TRUE(m->mods.empty());
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0], (FileEntry{"BepInEx/plugins/a.dll", kHash, 1}));
    EXPECT_EQ(check_manifest(d).value(), m.value());
}

TEST_F(ManifestRead, Refusals) {
    // Each text breaks one rule. The conflict between a file and a folder is tried in both orders,
    // so finding it must not depend on which entry comes first. The duplicate is refused although
    // an ignore pattern covers it, so ignoring a path does not excuse listing it twice.
    struct Case {
        std::string text;
        std::string message;  // prefix of the full text
    } cases[] = {
        {R"({"format":2,"pack":"P","version":"v","created":"c","files":[]})",
         "The modpack was made with a newer VORDA version (format 2), please update the app!"},
        {R"({"format":1.0,"pack":"P","version":"v","created":"c","files":[]})", "invalid type"},
        {R"({"format":-1,"pack":"P","version":"v","created":"c","files":[]})", "invalid value"},
        {R"({"format":1,"pack":"P","version":"v","created":"c"})", "missing field `files`"},
        {R"({"pack":"P","version":"v","created":"c","files":[]})", "missing field `format`"},
        {R"({"format":1,"pack":"P","pack":"Q","version":"v","created":"c","files":[]})", "duplicate field `pack`"},
        {doc(file("BepInEx/plugins/a.dll", std::string(63, 'a') + "A")), "Bad hash in the manifest: BepInEx/plugins/a.dll"},
        {doc(file("BepInEx/plugins/a.dll", std::string(63, 'a'))), "Bad hash in the manifest: BepInEx/plugins/a.dll"},
        {doc(file("BepInEx/plugins/a.dll", std::string(65, 'a'))), "Bad hash in the manifest: BepInEx/plugins/a.dll"},
        {doc(file("BepInEx/plugins/a.dll", kHash, "17179869185")), "File too large in the manifest: BepInEx/plugins/a.dll"},
        {doc(file("BepInEx/x.log") + "," + file("BepInEx/x.log"), R"(,"ignore":["**/*.log"])"),
         "Duplicate path in the manifest: BepInEx/x.log"},
        {doc(file("BepInEx/config/a.cfg") + "," + file("BepInEx/config")),
         "Conflicting path in the manifest (both a file and a folder): BepInEx/config"},
        {doc(file("BepInEx/config") + "," + file("BepInEx/config/a.cfg")),
         "Conflicting path in the manifest (both a file and a folder): BepInEx/config"},
        {doc(file("../evil.dll")), "Invalid path in the manifest: ../evil.dll"},
        // 30 folders of 200 bytes: no reader of a profile could open it.
        {doc(file([] {
             std::string p = "BepInEx";
             // Each folder name is short enough by itself, so only the total can fail: 7 + 30 *
             // 201 + 6 = 6043 bytes. The case after this one is the opposite, a short path with a
             // single name of 256 bytes.
             for (int i = 0; i < 30; ++i) p += "/" + std::string(200, 'd');
             return p + "/x.dll";
         }())),
         "Invalid path in the manifest (too long): BepInEx/dddd"},
        {doc(file("BepInEx/" + std::string(256, 'n'))), "Invalid path in the manifest (too long): BepInEx/nnnn"},
        {doc(file("BepInEx/plugins/a.dll"), R"(,"ignore":["[abc"])"), "Invalid pattern [abc"},
        {doc(file("BepInEx/plugins/a.dll"), R"(,"ignore":"x")"), "invalid type"},
        {doc(R"({"path":"BepInEx/a","sha256":")" + kHash + R"("})"), "missing field `size`"},
        {doc(file("BepInEx/plugins/a.dll")) + " x", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto m = check_manifest(c.text);
        ASSERT_FALSE(m.ok()) << c.text;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. It lets the cases leave out the end of long messages.
        EXPECT_EQ(m.error().full().rfind(c.message, 0), 0u) << c.text << "\n -> " << m.error().full();
    }
    // 17179869184 is 2^34 bytes, or 16 GiB. The limit itself is allowed; the refused case above is
    // one byte over it.
    EXPECT_TRUE(check_manifest(doc(file("BepInEx/plugins/a.dll", kHash, "17179869184"))).ok());
    // Format 0 is still read. Only a number above 1 leads to the request to update, while -1 and
    // 1.0 fail as bad values.
    EXPECT_TRUE(check_manifest(R"({"format":0,"pack":"P","version":"v","created":"c","files":[]})").ok());
}

TEST_F(ManifestRead, LenientPartsAreDroppedAndLogged) {
    // Two of the five entries are usable. The number 7 and the object without a namespace are
    // logged as a bad format; the entry with a space in its namespace can be read, so it is logged
    // by its full name.
    std::string mods = R"(,"mods":[{"namespace":"a","name":"b","version":"1"},7,
      {"namespace":"bad ns","name":"x","version":"1"},{"name":"no"},{"namespace":"c","name":"d","version":"2","enabled":false}])";
    // Only the first file survives. The one in the cache folder falls to the built-in exclusions
    // and mine.cfg to the manifest's own ignore list.
    std::string text = doc(file("BepInEx/plugins/a.dll") + "," + file("BepInEx/cache/x.bin") + "," +
                               file("BepInEx/config/mine.cfg"),
                           mods + R"(,"ignore":["BepInEx/config/mine.cfg"],"bepinex_pack":"5.4-2100","author":5,)"
                                  R"("min_brevik":"1.3","description":null,"generator":"g")");
    auto m = check_manifest(text);
    ASSERT_TRUE(m.ok()) << m.error().full();
    ASSERT_EQ(m->files.size(), 1u);
    EXPECT_EQ(m->files[0].path, "BepInEx/plugins/a.dll");
    ASSERT_EQ(m->mods.size(), 2u);
    EXPECT_EQ(m->mods[0].key(), "a-b");
    EXPECT_EQ(m->mods[1].key(), "c-d");
    EXPECT_FALSE(m->mods[1].enabled);
    // The optional fields are dropped one by one: a pack version with a hyphen, an author that is
    // a number, and a minimum version with two parts instead of three. None of them makes the
    // document fail.
    EXPECT_FALSE(m->bepinex_pack);
    EXPECT_FALSE(m->author);
    EXPECT_FALSE(m->min_brevik);
    EXPECT_FALSE(m->description);
    EXPECT_EQ(m->generator, "g");
    std::string l = log();
    for (const char* line : {"Manifest: dropping invalid entry: excluded file BepInEx/cache/x.bin",
                             "Manifest: dropping invalid entry: excluded file BepInEx/config/mine.cfg",
                             "Manifest: dropping invalid entry: mod (bad format)",
                             "Manifest: dropping invalid entry: mod bad ns-x-1",
                             "Manifest: dropping invalid entry: bepinex_pack",
                             "Manifest: dropping invalid entry: min_brevik"})
        EXPECT_NE(l.find(line), std::string::npos) << line;

    // A minimum version that passes is kept exactly as written, with its spaces and the leading v,
    // so whoever compares it later has to cope with both.
    auto as_text = check_manifest(doc("", R"(,"mods":"x","bepinex_pack":5,"min_brevik":" v1.3.0 ")"));
    ASSERT_TRUE(as_text.ok());
    EXPECT_TRUE(as_text->mods.empty());
    EXPECT_FALSE(as_text->bepinex_pack);
    EXPECT_EQ(as_text->min_brevik, " v1.3.0 ");
    EXPECT_NE(log().find("Manifest: dropping invalid entry: mods (not a list)"), std::string::npos);
    // A null list of mods is accepted. The pack version beside it is kept, while "latest" is
    // dropped because it is not a version.
    auto null_mods = check_manifest(doc("", R"(,"mods":null,"bepinex_pack":"5.4.2100","min_brevik":"latest")"));
    ASSERT_TRUE(null_mods.ok());
    EXPECT_EQ(null_mods->bepinex_pack, "5.4.2100");
    EXPECT_FALSE(null_mods->min_brevik);
}

TEST(ManifestWrite, TextLayoutByteForByte) {
    Manifest m;
    m.format = 1;
    m.pack = "Crew \"Ü\"";
    m.version = "2025.03.05-180407";
    m.created = "2025-03-05T18:04:07+01:00";
    m.files = {FileEntry{"BepInEx/plugins/a.dll", kHash, 12}};
    // Message and ignore are written even when empty, but an empty mods list and unset optional
    // fields are left out. Quotes are escaped, the Ü stays as UTF-8, and no line break follows the
    // last brace.
    EXPECT_EQ(write_manifest(m), R"({
  "format": 1,
  "pack": "Crew \"Ü\"",
  "version": "2025.03.05-180407",
  "created": "2025-03-05T18:04:07+01:00",
  "message": "",
  "ignore": [],
  "files": [
    {
      "path": "BepInEx/plugins/a.dll",
      "sha256": ")" + kHash + R"(",
      "size": 12
    }
  ]
})");
    // Now the parts that were left out are filled in. The pattern must not match a.dll, or the
    // reader would drop that file and the comparison at the end would fail.
    m.ignore = {"BepInEx/config/x.cfg"};
    m.mods = {new_mod_ref("a", "b", "1")};
    m.bepinex_pack = "5.4.2100";
    m.author = "anna";
    m.generator = "vorda 1.2.0";
    m.description = "d";
    m.min_brevik = "1.2.0";
    std::string text = write_manifest(m);
    EXPECT_NE(text.find(R"(  "ignore": [
    "BepInEx/config/x.cfg"
  ],)"), std::string::npos);
    EXPECT_NE(text.find(R"(  "mods": [
    {
      "namespace": "a",
      "name": "b",
      "version": "1",
      "enabled": true
    }
  ],
  "bepinex_pack": "5.4.2100",
  "author": "anna",
  "generator": "vorda 1.2.0",
  "description": "d",
  "min_brevik": "1.2.0"
})"), std::string::npos) << text;
    auto back = check_manifest(text);
    ASSERT_TRUE(back.ok()) << back.error().full();
    // Every field of the manifest is set by now, so the comparison covers the optional ones as
    // well.
    EXPECT_EQ(back.value(), m);
}

// ---- Pack versions and new manifests -------------------------------------------------

TEST(PackVersions, ChoosingTheNextVersion) {
    ScopedTz tz("UTC");
    // The 400 milliseconds are cut off, as versions count whole seconds.
    FixedClock clock(2025, 3, 5, 18, 4, 7, 400);
    EXPECT_EQ(pack_version_now(std::nullopt), "2025.03.05-180407");
    // When the previous version is the same as the current second or ahead of it, the new one is
    // the previous plus one second. This keeps versions growing even after a clock has run ahead,
    // as with the 2030 version below.
    EXPECT_EQ(pack_version_now("2025.03.05-180407"), "2025.03.05-180408");
    EXPECT_EQ(pack_version_now("  2025.03.05-180407\n"), "2025.03.05-180408");
    EXPECT_EQ(pack_version_now("2030.01.01-000000"), "2030.01.01-000001");
    EXPECT_EQ(pack_version_now("2025.03.05-180406"), "2025.03.05-180407");
    // A previous version in another form, or with an impossible date such as month 13, is
    // disregarded and the clock alone decides.
    for (const char* other : {"1.0", "", "2025-03-05 18:04:07", "2025.13.05-180407"})
        EXPECT_EQ(pack_version_now(other), "2025.03.05-180407") << other;
    clock.set(2025, 3, 5, 23, 59, 59, 900);
    // The added second carries over into the next day; it is not just a larger last number.
    EXPECT_EQ(pack_version_now("2025.03.05-235959"), "2025.03.06-000000");
}

TEST(PackVersions, NewManifestAndMods) {
    ScopedTz tz("UTC-1");  // POSIX: one hour east of UTC
    FixedClock clock(2025, 3, 5, 18, 4, 7);
    // The files are passed in out of order. Sorting goes by byte value, so "A" comes before "a"
    // and both come before "b".
    Manifest m = new_pack_manifest("P", "msg", {"x"}, {FileEntry{"b", kHash, 1}, FileEntry{"A", kHash, 2},
                                                      FileEntry{"a", kHash, 3}});
    EXPECT_EQ(m.format, 1u);
    EXPECT_EQ(m.version, "2025.03.05-180407");
    EXPECT_EQ(m.created, "2025-03-05T18:04:07+01:00");
    EXPECT_EQ(m.generator, "vorda 1.2.0");
    EXPECT_TRUE(m.mods.empty());
    ASSERT_EQ(m.files.size(), 3u);
    EXPECT_EQ(m.files[0].path, "A");
    EXPECT_EQ(m.files[1].path, "a");
    EXPECT_EQ(m.files[2].path, "b");
    EXPECT_FALSE(m.bepinex_pack || m.author || m.description || m.min_brevik);

    // The reference with a space in its namespace is left out of the result without an error.
    Manifest with = set_manifest_mods(m, {new_mod_ref("a b", "c", "1"), new_mod_ref("a", "c", "1")}, "5.4.2100");
    ASSERT_EQ(with.mods.size(), 1u);
    EXPECT_EQ(with.mods[0].namespace_, "a");
    EXPECT_EQ(with.bepinex_pack, "5.4.2100");
    // The manifest passed in already holds a valid pack version. A malformed, empty or missing one
    // clears it; the old value is not carried over.
    EXPECT_FALSE(set_manifest_mods(with, {}, "5.4-2100").bepinex_pack);
    EXPECT_FALSE(set_manifest_mods(with, {}, "").bepinex_pack);
    EXPECT_FALSE(set_manifest_mods(with, {}, std::nullopt).bepinex_pack);
}

TEST(PackVersions, SamePackContent) {
    Manifest a;
    a.pack = "P";
    a.ignore = {"x", "y"};
    a.files = {FileEntry{"a", kHash, 1}, FileEntry{"b", kHash, 2}};
    a.mods = {new_mod_ref("n", "m", "1"), new_mod_ref("n", "k", "2")};
    a.description = "d";
    Manifest b = a;
    // These six fields may differ without the content counting as changed.
    b.message = "other";
    b.version = "v2";
    b.created = "c";
    b.author = "z";
    b.generator = "g";
    b.format = 0;
    EXPECT_TRUE(same_pack_content(a, b));
    // The order of the files does not matter, and neither does a mod that is listed twice.
    std::reverse(b.files.begin(), b.files.end());
    b.mods.push_back(b.mods[0]);
    EXPECT_TRUE(same_pack_content(a, b));
    Manifest c = a;
    // The order of the ignore patterns does count, unlike that of the files.
    std::reverse(c.ignore.begin(), c.ignore.end());
    EXPECT_FALSE(same_pack_content(a, c));
    Manifest d = a;
    // Switching a mod off is a change of content even though its version stays the same.
    d.mods[0].enabled = false;
    EXPECT_FALSE(same_pack_content(a, d));
    Manifest e = a;
    // The description counts, while the message changed earlier does not.
    e.description.reset();
    EXPECT_FALSE(same_pack_content(a, e));
    Manifest f = a;
    f.files[0].sha256 = std::string(64, 'b');
    EXPECT_FALSE(same_pack_content(a, f));
    EXPECT_TRUE(mod_refs_equal(a.mods, a.mods));
    EXPECT_FALSE(mod_refs_equal(a.mods, d.mods));
}

TEST(PackVersions, MinimumProgramVersion) {
    // A requirement that is no full version does not block anyone: "1.3" would be above 1.2.0 but
    // has only two parts, so it passes just as "latest" does. A prerelease ranks below its
    // release, so 1.2.0-beta.1 is met by 1.2.0.
    for (const char* req : {"v1.2.0", "1.1.9", "1.2.0-beta.1", "latest", "1.3", " 1.2.0 ", "vv1.0.0"})
        EXPECT_TRUE(check_min_app_version("1.2.0", req)) << req;
    // 1.2.1-alpha comes before 1.2.1 but is still above 1.2.0.
    for (const char* req : {"1.2.1", "2.0.0", "1.2.1-alpha"}) EXPECT_FALSE(check_min_app_version("1.2.0", req)) << req;
    Error e = manifest_error(kNeedsNewerApp, "1.3.0");
    EXPECT_EQ(e.full(), "This modpack needs a newer VORDA (1.3.0). Please update!");
    EXPECT_FALSE(e.cause());
    auto v = parse_semver("1.0.0-alpha.1+build.5");
    ASSERT_TRUE(v);
    // With an equal beginning, the prerelease with more parts ranks higher.
    EXPECT_LT(compare_semver(*parse_semver("1.0.0-alpha"), *parse_semver("1.0.0-alpha.1")), 0);
    EXPECT_LT(compare_semver(*parse_semver("1.0.0-alpha.beta"), *parse_semver("1.0.0-beta")), 0);
    // Numeric parts are compared as numbers; as text, 11 would come before 2.
    EXPECT_LT(compare_semver(*parse_semver("1.0.0-2"), *parse_semver("1.0.0-11")), 0);
    // A leading zero is refused, and so is a version without its third number.
    EXPECT_FALSE(parse_semver("01.0.0"));
    EXPECT_FALSE(parse_semver("1.0"));
}

TEST(LocalTimes, Rfc3339FormsAndReading) {
    ScopedTz tz("UTC-1");
    // 2025-03-05T17:04:07Z
    const int64_t secs = 1741194247;
    // The fraction is left out when it is zero and otherwise takes 3, 6 or 9 digits, the fewest
    // that lose nothing: half a second is written as .500.
    EXPECT_EQ(format_rfc3339(to_local(secs, 0)), "2025-03-05T18:04:07+01:00");
    EXPECT_EQ(format_rfc3339(to_local(secs, 500000000)), "2025-03-05T18:04:07.500+01:00");
    EXPECT_EQ(format_rfc3339(to_local(secs, 123456000)), "2025-03-05T18:04:07.123456+01:00");
    EXPECT_EQ(format_rfc3339(to_local(secs, 123456789)), "2025-03-05T18:04:07.123456789+01:00");
    {
        ScopedTz utc("UTC");
        // In UTC the offset is written out as +00:00, not as Z.
        EXPECT_EQ(format_rfc3339(to_local(secs, 0)), "2025-03-05T17:04:07+00:00");
    }
    auto back = local_time_or_error("2025-03-05T18:04:07.123456789+01:00");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->unix_seconds, secs);
    EXPECT_EQ(back->nanoseconds, 123456789u);
    // A lower-case t or a space may stand between date and time.
    EXPECT_EQ(local_time_or_error("2025-03-05t17:04:07Z")->unix_seconds, secs);
    EXPECT_EQ(local_time_or_error("2025-03-05 17:04:07Z")->unix_seconds, secs);
    // Refused are a date alone, a time without an offset, a leading space and a day that does not
    // exist.
    for (const char* bad : {"2025-03-05", "2025-03-05T17:04:07", " 2025-03-05T17:04:07Z", "2025-02-30T00:00:00Z"})
        EXPECT_FALSE(local_time_or_error(bad)) << bad;

    LocalDateTime now = to_local(secs, 0);
    EXPECT_TRUE(local_time_not_after(now, "2025-03-05T17:04:07Z"));
    // This names the same instant as now, and equal counts as not after.
    EXPECT_TRUE(local_time_not_after(now, "2025-03-05T18:04:07+01:00"));
    EXPECT_FALSE(local_time_not_after(now, "2025-03-05T17:04:08Z"));
    // A text that cannot be read gives false, the same answer as for a time in the future.
    EXPECT_FALSE(local_time_not_after(now, "2025-03-05T17:04:07"));
    EXPECT_FALSE(local_time_not_after(now, "2025-03-05"));
    // A type declared inside the test is accepted, so the function must be a template that takes
    // the time from the member named at.
    struct Entry {
        std::string at;
    };
    EXPECT_TRUE(local_time_not_after(now, Entry{"2025-03-05 17:04:06.5Z"}));
}

// Every offset names the same instant, 2012-06-28T10:44:20Z; west of UTC the
// offset is subtracted, not wrapped around.
TEST(LocalTimes, EveryOffsetReadsAsTheSameInstant) {
    // None of the texts below uses this zone's own offset of -04:00, so the checks show that the
    // result is in the local zone and not in the one written.
    ScopedTz tz("America/New_York");
    const int64_t instant = 1340880260;
    struct Case {
        const char* text;
        uint32_t nanoseconds;
    };
    // Taking the written offset away gives UTC: 16:29:20 less 5:45 is 10:44:20, and 07:14:20 plus
    // 3:30 is the same. The +14:00 and -12:00 cases cross midnight in opposite directions. A tenth
    // digit of the fraction is cut off.
    const Case good[] = {
        {"2012-06-28T10:44:20Z", 0},
        {"2012-06-28t10:44:20z", 0},
        {"2012-06-28T10:44:20+00:00", 0},
        {"2012-06-28T10:44:20-00:00", 0},
        {"2012-06-28T03:44:20-07:00", 0},  // a GitLab commit's committed_date
        {"2012-06-28T07:14:20-03:30", 0},
        {"2012-06-28T16:29:20+05:45", 0},
        {"2012-06-29T00:44:20+14:00", 0},
        {"2012-06-27T22:44:20-12:00", 0},
        {"2012-06-28T03:44:20.25-07:00", 250000000},
        {"2012-06-28T03:44:20.123456789-07:00", 123456789},
        {"2012-06-28T03:44:20.1234567891-07:00", 123456789},
    };
    for (const Case& c : good) {
        auto t = local_time_or_error(c.text);
        ASSERT_TRUE(t) << c.text;
        EXPECT_EQ(t->unix_seconds, instant) << c.text;
        EXPECT_EQ(t->nanoseconds, c.nanoseconds) << c.text;
        EXPECT_EQ(t->offset_seconds, -4 * 3600) << c.text;  // New York's summer time
        EXPECT_EQ(format_local(*t, "%Y-%m-%d %H:%M:%S"), "2012-06-28 06:44:20") << c.text;
    }
    // Across the start of 1970, both ways.
    EXPECT_EQ(local_time_or_error("1969-12-31T19:00:00-05:00")->unix_seconds, 0);
    EXPECT_EQ(local_time_or_error("1970-01-01T00:00:00+01:00")->unix_seconds, -3600);
    // Half a second before 1970 lies in second -1. Seconds are rounded down, not towards zero.
    EXPECT_EQ(local_time_or_error("1969-12-31T23:59:59.5-00:00")->unix_seconds, -1);

    // The offset needs a sign, two digits, a colon and two digits, with hours below 24 and minutes
    // below 60. One case has the Unicode minus in place of the hyphen; its literal is split
    // because the digits of 07 would otherwise be read as part of the hex escape.
    for (const char* bad : {"2012-06-28T03:44:20-0700", "2012-06-28T03:44:20-07", "2012-06-28T03:44:20-7:00",
                            "2012-06-28T03:44:20-24:00", "2012-06-28T03:44:20+05:60", "2012-06-28T03:44:20.-07:00",
                            "2012-06-28T03:44:20 -07:00", "2012-06-28T03:44:20-07:00 ", "2012-06-28T03:44:20Zz",
                            "2012-06-28T03:44-07:00", "2012-06-28T03:44:20", "2012-06-28T03:44:20\xE2\x88\x92" "07:00",
                            "2012-06-28T03:44:20+-7:00", ""})
        EXPECT_FALSE(local_time_or_error(bad)) << bad;
}

TEST(FileListHelpers, RelativePathsHashesAndPackageVersions) {
    auto set = copy_scope_glob_set();
    ASSERT_TRUE(set.ok());
    std::vector<std::string> list;
    fs::path root = "/p/root";
    // Paths that do not qualify are passed over without an error: one outside the copied scope, a
    // folder name ending in a dot, a file outside the root and a name that is not valid UTF-8. A
    // backslash is turned into a slash, so x\y.dll is listed as x/y.dll.
    push_valid_relative_path(root, set.value(), list, "/p/root/BepInEx/plugins/a.dll");
    push_valid_relative_path(root, set.value(), list, "/p/root/BepInEx/plugins/x\\y.dll");
    push_valid_relative_path(root, set.value(), list, "/p/root/BepInEx/cache/c.bin");
    push_valid_relative_path(root, set.value(), list, "/p/root/BepInEx/plugins/dot./a.dll");
    push_valid_relative_path(root, set.value(), list, "/elsewhere/BepInEx/plugins/a.dll");
    push_valid_relative_path(root, set.value(), list, std::string("/p/root/BepInEx/plugins/\xff.dll"));
    EXPECT_EQ(list, (std::vector<std::string>{"BepInEx/plugins/a.dll", "BepInEx/plugins/x/y.dll"}));

    std::unordered_set<std::string> hashes{"ab" + std::string(62, '1'), "0f" + std::string(62, '2'),
                                           "ab" + std::string(62, '3')};
    // The result holds the first two characters of each hash, sorted and without repeats. Two of
    // the three hashes start with "ab", so only two entries remain.
    EXPECT_EQ(sorted_unique_strings(hashes), (std::set<std::string>{"0f", "ab"}));
    EXPECT_TRUE(sorted_unique_strings(std::vector<std::string>{}).empty());

    auto map = hash_set_from_slice({FileEntry{"a", "h1", 1}, FileEntry{"a", "h2", 2}, FileEntry{"b", "h3", 3}});
    EXPECT_EQ(map.size(), 2u);
    // When a path occurs twice, the later entry wins.
    EXPECT_EQ(map.at("a"), "h2");
    EXPECT_TRUE(hash_set_from_slice({}).empty());
}

}  // namespace
}  // namespace vorda
