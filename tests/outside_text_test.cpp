// Every reader of a file that vorda did not write, in every form players'
// tools write text: each reads what a user of that file expects, and none
// fails on the encoding alone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cfgfiles/cfgfiles.hpp"
#include "diagnostics/crash.hpp"
#include "diagnostics/diagnostics.hpp"
#include "gale/gale.hpp"
#include "launch/discovery.hpp"
#include "launch/launch.hpp"
#include "launch/wine_reg.hpp"
#include "lib/fsutil.hpp"
#include "lib/pathutil.hpp"
#include "lib/text.hpp"
#include "mods/local_mod.hpp"
#include "mods/mods.hpp"
#include "profile_code/profile_code.hpp"
#include "steam_locator/steam_locator.hpp"
#include "support/gale_db.hpp"
#include "support/steam_fixture.hpp"
#include "support/temp_home.hpp"
#include "support/text_forms.hpp"
#include "support/zip_builder.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TempHome;
using testing::write_text;
using testing::write_zip;
using testing::zfile;

// Writes one text in six byte forms and gives each form to the project's own file readers, so a
// reader that fails on one encoding is named together with that form. A table row holds the UTF-8
// text, the path to write, how a non-UTF-8 byte should come back, and a check. The test at the end
// goes through rows by forms: it makes a fresh home, builds a Ctx with the bytes and the expected
// "é", writes the file and runs the row's check. As the expected spelling comes in through Ctx,
// one check serves all six forms.
enum class Form { Utf8, Utf8Bom, Utf16Le, Utf16Be, Crlf, NotUtf8 };
// The test loops over this list, not over the enum, so a new Form that is missing here is never
// tried.
constexpr Form kForms[] = {Form::Utf8, Form::Utf8Bom, Form::Utf16Le, Form::Utf16Be, Form::Crlf, Form::NotUtf8};

// Without a default case, a compiler that warns about unhandled enumerators points here, and at
// bytes_in, when Form grows.
const char* form_name(Form f) {
    switch (f) {
        case Form::Utf8: return "UTF-8";
        case Form::Utf8Bom: return "UTF-8 with BOM";
        case Form::Utf16Le: return "UTF-16 LE with BOM";
        case Form::Utf16Be: return "UTF-16 BE with BOM";
        case Form::Crlf: return "CRLF line ends";
        case Form::NotUtf8: return "a byte that is not UTF-8";
    }
    return "?";
}

// The bytes of UTF-8 text with "\n" line ends in one form; the not-UTF-8
// form holds the text's "é" as the one Windows-1252 byte a Windows editor writes.
std::string bytes_in(Form f, const std::string& text) {
    switch (f) {
        case Form::Utf8: return text;
        case Form::Utf8Bom: return "\xEF\xBB\xBF" + text;
        case Form::Utf16Le: return test::utf16_with_bom(text, true);
        case Form::Utf16Be: return test::utf16_with_bom(text, false);
        case Form::Crlf: return test::with_crlf(text);
        // "é" is E9 in both Latin-1 and Windows-1252, so the two UTF-8 bytes C3 A9 become the
        // single byte E9, which cannot stand alone in UTF-8.
        case Form::NotUtf8: return test::latin1_bytes(text);
    }
    return text;
}

// Spelled as escapes, so the value does not depend on the encoding the compiler assumes for this
// source file.
const std::string kE = "\xC3\xA9";  // é

// What a reader makes of the not-UTF-8 byte: a format of free text reads it
// as Windows-1252, a format defined as UTF-8 replaces it, one naming paths keeps it.
enum class Reads { Cp1252, Replaced, Bytes };

// Made anew for each row and form. The check may add files under dir, and bytes stays as written
// even when the reader changes the file.
struct Ctx {
    fs::path dir;        // the test's folder, the file written inside it
    fs::path file;       // the file the reader reads
    std::string e;       // "é" as the reader should give it back
    std::string bytes;   // what the file held
    std::function<std::string(const std::string&)> in_form;  // UTF-8 text in the file's form
};

// The text stays UTF-8 here and is converted by bytes_in just before it is written. The reads
// field matters only for Form::NotUtf8; in the other five forms "é" must come back intact.
struct Reader {
    const char* name;
    const char* file;  // relative to the test's folder
    std::string text;  // UTF-8, "\n" line ends, one "é"
    Reads reads;
    std::function<void(const Ctx&)> check;
};

Profile profile_at(const fs::path& path) {
    Profile p;
    p.id = "0a1b2c3d";
    p.name = "Friends";
    p.path = path;
    return p;
}

// BepInEx's start-up lines, enough of them that the log is longer than the
// tail read of it, and then the run's last two lines.
const std::string kLoadingLine = "[Info   :   BepInEx] Loading [Mimics 2.4.1]";
// Built from kE during static initialisation, so it has to stay below kE in the source.
const std::string kLastLines =
    "[Info   :   BepInEx] Loading C:\\Users\\Ren" + kE + "\\Game\n[Error  :  Mimics] failed for Ren" + kE + "\n";
std::string long_log_text() {
    std::string s;
    while (s.size() < kLogTailBytes + kLogTailBytes / 4) s += kLoadingLine + "\n";
    // The accented lines go last because a tail read starts somewhere in the filler: only the end
    // of the file is sure to be in it.
    return s + kLastLines;
}

// Whole lines of the long log only: its loading lines, then the last two.
void expect_long_log_lines(const std::vector<std::string>& lines, const std::string& e) {
    // Asks for at least one loading line before the last two, and keeps the unsigned size() - 2
    // below from wrapping on a short result.
    ASSERT_GE(lines.size(), 3u);
    for (size_t i = 0; i + 2 < lines.size(); ++i) ASSERT_EQ(lines[i], kLoadingLine) << "line " << i;
    EXPECT_EQ(lines[lines.size() - 2], "[Info   :   BepInEx] Loading C:\\Users\\Ren" + e + "\\Game");
    EXPECT_EQ(lines.back(), "[Error  :  Mimics] failed for Ren" + e);
}

// The text a profile code's page holds: its first line and the Base64 of a
// profile file whose list names the profile "Soirée".
std::string profile_code_fixture() {
    SharedProfile shared;
    shared.name = "Soir" + kE + "e";
    shared.mods = {ModRef{"x753", "Mimics", "2.4.1", true}};
    return profile_code_text(build_profile_archive(shared).value()) + "\n";
}

// The table is built on the first call, which comes from the test body, so the string constants
// above are already initialised. The lambdas capture nothing and get their paths and expected text
// from Ctx.
const std::vector<Reader>& readers() {
    static const std::vector<Reader> table = {
        {"mod .cfg listing and matching", "p/BepInEx/config/x753.Mimics.cfg",
         "## Settings file was created by plugin Mimics Caf" + kE + " v2.4.1\n## Plugin GUID: x753.Mimics\n\n"
         "[General]\n\nSpeed = 2\n",
         Reads::Cp1252,
         [](const Ctx& c) {
             auto files = list_mod_config_files(c.dir / "p");
             ASSERT_EQ(files.size(), 1u);
             // The header's version is split off: "Mimics Café v2.4.1" must give "Mimics Café".
             // value_or turns a missing plugin into a plain mismatch.
             EXPECT_EQ(files[0].plugin.value_or(""), "Mimics Caf" + c.e);
             EXPECT_EQ(files[0].plugin_id.value_or(""), "x753.Mimics");
             EXPECT_TRUE(config_file_matches_mod(files[0], ModRef{"x753", "Mimics", "2.4.1", true}));
         }},
        {"mod .cfg editor", "p/BepInEx/config/Mimics.cfg",
         "[General]\n\n## Vitesse de d" + kE + "placement\n# Setting type: Single\nSpeed = 2\n", Reads::Cp1252,
         [](const Ctx& c) {
             auto text = read_mod_config_file(c.file);
             ASSERT_TRUE(text.ok()) << text.error().full();
             auto entries = parse_bepinex_cfg(*text);
             ASSERT_EQ(entries.size(), 1u);
             EXPECT_EQ(entries[0].section, "General");
             // Only the "##" line is description; the "# Setting type" line after it must not be
             // joined on.
             EXPECT_EQ(entries[0].description, "Vitesse de d" + c.e + "placement");
             // Saved back as it came: the form and every other line kept.
             ASSERT_TRUE(write_mod_config_file(c.file, apply_cfg_edits(*text, {{entries[0].line_index, "3"}})).ok());
             // The whole file is compared byte for byte, with 2 changed to 3. For the Windows-1252
             // form, in_form turns C3 A9 into E9, so the writer must put the single byte back and
             // not save UTF-8.
             std::string want =
                 c.in_form("[General]\n\n## Vitesse de d\xC3\xA9placement\n# Setting type: Single\nSpeed = 3\n");
             EXPECT_EQ(read_text(c.file), want);
         }},
        {".doorstop_version at launch", "p/.doorstop_version", "4.1.0 (r" + kE + "gl" + kE + ")\n", Reads::Cp1252,
         [](const Ctx& c) {
             write_text(c.dir / "p/winhttp.dll", "MZ doorstop");
             fs::create_directories(c.dir / "game");
             testing::make_executable(c.dir / "bin/steam", "#!/bin/sh\nexit 0\n");
             // The test has unset VORDA_STEAM before this check runs; here it names the small
             // script for the length of the lambda.
             ScopedEnv steam{"VORDA_STEAM", (c.dir / "bin/steam").string()};
             auto cmd = build_launch_command(profile_at(c.dir / "p"), c.dir / "game", false);
             ASSERT_TRUE(cmd.ok()) << cmd.error().full();
             ASSERT_GE(cmd->args.size(), 5u);
             // These are the Doorstop 4 spellings. Doorstop 3 takes --doorstop-enable and
             // --doorstop-target, so the flags show that the launch treated "4.1.0" as version 4.
             EXPECT_EQ(cmd->args[2], "--doorstop-enabled");
             EXPECT_EQ(cmd->args[4], "--doorstop-target-assembly");
         }},
        {".doorstop_version in the system report", "p/.doorstop_version", "4.1.0 (r" + kE + "gl" + kE + ")\n",
         Reads::Cp1252,
         [](const Ctx& c) {
             // The whole line is reported, accents included, but without its line end, which in
             // the CRLF form means the "\r" is gone too.
             EXPECT_EQ(read_doorstop_version(c.dir / "p").value_or("<none>"), "4.1.0 (r" + c.e + "gl" + c.e + ")");
         }},
        {"libraryfolders.vdf in the Steam locator", "steam/steamapps/libraryfolders.vdf",
         testing::library_folders_vdf({{"0", "/mnt/Jeux/Biblioth" + kE + "que"}}), Reads::Bytes,
         [](const Ctx& c) {
             auto paths = read_steam_library_paths(c.dir / "steam");
             ASSERT_TRUE(paths.ok()) << paths.error().full();
             // A Linux path is a string of bytes, so the lone E9 must survive: as "é" in UTF-8 or
             // as a replacement character it would name a different folder.
             EXPECT_EQ(*paths, std::vector<fs::path>{"/mnt/Jeux/Biblioth" + c.e + "que"});
         }},
        {"libraryfolders.vdf in the game discovery", "user/.local/share/Steam/steamapps/libraryfolders.vdf",
         testing::library_folders_vdf({{"0", "/mnt/Jeux/Biblioth" + kE + "que"}}), Reads::Bytes,
         [](const Ctx& c) {
             // This reader takes no path and finds Steam by itself, which is why the row's file
             // goes into the test home's user folder.
             auto folders = steam_library_folders();
             bool found = false;
             // Other folders may be listed as well, so the check looks for a match anywhere and
             // does not compare the whole list.
             for (const auto& f : folders) found |= f == fs::path("/mnt/Jeux/Biblioth" + c.e + "que");
             EXPECT_TRUE(found);
         }},
        {"appmanifest_1966720.acf", "lib/steamapps/appmanifest_1966720.acf",
         testing::app_manifest_acf("1966720", "Lethal Company " + kE), Reads::Bytes,
         [](const Ctx& c) {
             auto app = read_steam_app_manifest(c.file);
             ASSERT_TRUE(app.ok()) << app.error().full();
             EXPECT_EQ(app->appid, 1966720u);
             EXPECT_EQ(app->installdir, "Lethal Company " + c.e);
         }},
        {"the Proton prefix's user.reg", "pfx/user.reg",
         "WINE REGISTRY Version 2\n\n[Software\\\\Wine\\\\DllOverrides] 1700000000\n#time=1d9e8\n"
         "\"d3d11\"=\"native\"\n\n[Software\\\\Ren" + kE + "] 1700000000\n\"a\"=\"b\"\n",
         Reads::Cp1252,
         [](const Ctx& c) {
             auto set = set_wine_dll_override(c.file);
             ASSERT_TRUE(set.ok()) << set.error().full();
             // The fixture overrides d3d11 but not winhttp, so there is an entry to add and the
             // call must report a change.
             EXPECT_TRUE(*set);
             const std::string after = read_text(c.file);
             // Both versions go through the same decoder, so the file's form can be compared apart
             // from its content, which is meant to differ by the new entry.
             OutsideText was = decode_outside_text(c.bytes, NotUtf8::Windows1252);
             OutsideText now = decode_outside_text(after, NotUtf8::Windows1252);
             EXPECT_EQ(text_form_name(now.form), text_form_name(was.form));
             EXPECT_EQ(now.form.line_ends, was.form.line_ends);
             // "native,builtin" makes Wine try a winhttp.dll found on disk before its own, which
             // is how Doorstop's copy gets loaded.
             EXPECT_NE(now.text.find("\"winhttp\"=\"native,builtin\""), std::string::npos) << now.text;
             EXPECT_NE(now.text.find("[Software\\\\Ren" + c.e + "]"), std::string::npos);
             // The backup must hold the original bytes, not a decoded and re-encoded copy.
             EXPECT_EQ(read_text(c.dir / "pfx/user.reg.vorda.bak"), c.bytes);
         }},
        {"mod manifest.json", "p/BepInEx/plugins/Ns-Mod/manifest.json",
         "{\n  \"name\": \"Mod\",\n  \"version_number\": \"1.0.6\",\n  \"website_url\": \"\",\n"
         "  \"description\": \"Caf" + kE + " moons\",\n  \"dependencies\": []\n}\n",
         Reads::Replaced,
         [](const Ctx& c) {
             auto mods = scan_installed_mods(c.dir / "p");
             ASSERT_TRUE(mods.ok()) << mods.error().full();
             ASSERT_EQ(mods->size(), 1u);
             EXPECT_EQ((*mods)[0].mod.version, "1.0.6");
             // JSON is defined as UTF-8, so the lone E9 comes back as U+FFFD, and the one bad byte
             // must not cost the user the whole mod entry.
             EXPECT_EQ((*mods)[0].description, "Caf" + c.e + " moons");
         }},
        {"LogOutput.log tail", "p/BepInEx/LogOutput.log",
         "[Info   :   BepInEx] Loading C:\\Users\\Ren" + kE + "\\Game\n[Error  :  Mimics] failed for Ren" + kE + "\n",
         Reads::Cp1252,
         [](const Ctx& c) {
             auto lines = read_log_tail(c.file, 10);
             ASSERT_TRUE(lines.ok()) << lines.error().full();
             // Exactly two lines: the final line end must not add an empty third one, and no "\r"
             // may be left in the CRLF form.
             EXPECT_EQ(*lines, (std::vector<std::string>{"[Info   :   BepInEx] Loading C:\\Users\\Ren" + c.e + "\\Game",
                                                         "[Error  :  Mimics] failed for Ren" + c.e}));
         }},
        {"LogOutput.log tail of a log longer than the read", "p/BepInEx/LogOutput.log", long_log_text(),
         Reads::Cp1252,
         [](const Ctx& c) {
             auto lines = read_log_tail(c.file, 100000);
             ASSERT_TRUE(lines.ok()) << lines.error().full();
             expect_long_log_lines(*lines, c.e);
             // A cut at an odd byte falls inside a UTF-16 unit.
             for (uint64_t max : {kLogTailBytes - 1, kLogTailBytes - 2}) {
                 // A UTF-16 file has an even length, so of two neighbouring limits one starts the
                 // read between two units and the other in the middle of one.
                 SCOPED_TRACE(max);
                 auto text = read_log_text_tail(c.file, max);
                 ASSERT_TRUE(text.ok()) << text.error().full();
                 std::vector<std::string> split;
                 for (std::string_view l : split_to_slices(*text, '\n')) {
                     // This lower-level read returns text with its line ends as they were, so the
                     // "\r" of the CRLF form is trimmed here. The empty check comes first because
                     // back() on an empty view is undefined.
                     if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
                     split.emplace_back(l);
                 }
                 // The log ends with a line end, so splitting leaves an empty last piece. It is
                 // dropped because the helper expects the error line to be last.
                 ASSERT_EQ(split.back(), "");
                 split.pop_back();
                 expect_long_log_lines(split, c.e);
             }
         }},
        {"LogOutput.log crash scan", "p/BepInEx/LogOutput.log",
         "[Info   :   BepInEx] Loading C:\\Users\\Ren" + kE + "\\Game\n[Error  :  Mimics] failed for Ren" + kE + "\n",
         Reads::Cp1252,
         [](const Ctx& c) {
             auto report = analyse_crash_log(c.file, {ModRef{"x753", "Mimics", "2.4.1", true}});
             ASSERT_TRUE(report);
             // The report closes up the padding in the log's prefix: "[Error  :  Mimics]" becomes
             // "[Error: Mimics]".
             EXPECT_EQ(report->error_lines, std::vector<std::string>{"[Error: Mimics] failed for Ren" + c.e});
             ASSERT_EQ(report->suspects.size(), 1u);
         }},
        {"export.r2x of a profile code", "export.r2x",
         "profileName: Soir" + kE + "e\nmods:\n  - name: x753-Mimics\n    version:\n      major: 2\n      minor: 4\n"
         "      patch: 1\n    enabled: true\n",
         Reads::Cp1252,
         [](const Ctx& c) {
             // The parser takes bytes and not a path, so the file written for this row plays no
             // part in the check.
             auto list = parse_profile_list_yaml(c.bytes);
             ASSERT_TRUE(list.ok()) << list.error().full();
             EXPECT_EQ(list->name, "Soir" + c.e + "e");
             ASSERT_EQ(list->mods.size(), 1u);
             EXPECT_EQ(list->mods[0].full_name(), "x753-Mimics-2.4.1");
         }},
        {"a profile code's text saved to a file", "code.txt", profile_code_fixture(), Reads::Cp1252,
         [](const Ctx& c) {
             auto shared = read_profile_code_text(c.bytes);
             ASSERT_TRUE(shared.ok()) << shared.error().full();
             EXPECT_EQ(shared->name, "Soir" + kE + "e");  // inside the Base64: the same in every form
             ASSERT_EQ(shared->mods.size(), 1u);
             EXPECT_EQ(shared->mods[0].full_name(), "x753-Mimics-2.4.1");
         }},
        {"a local mod zip's manifest.json", "zip/manifest.json",
         "{\n  \"name\": \"Mimics\",\n  \"author\": \"x753\",\n  \"version_number\": \"2.4.1\",\n"
         "  \"website_url\": \"\",\n  \"description\": \"Caf" + kE + " moons\",\n"
         "  \"dependencies\": [\"BepInEx-BepInExPack-5.4.2100\"]\n}\n",
         Reads::Replaced,
         [](const Ctx& c) {
             fs::create_directories(c.dir / "p/BepInEx/plugins");
             // The reader wants an archive, so the row's bytes are packed as its manifest.json
             // beside the mod's other files.
             write_zip(c.dir / "Mimics.zip", {zfile("manifest.json", c.bytes), zfile("icon.png", "\x89PNG"),
                                              zfile("README.md", "# Mimics\n"), zfile("Mimics.dll", "MZ mimics")});
             auto zip = read_local_mod_zip(c.dir / "Mimics.zip", c.dir / "p");
             ASSERT_TRUE(zip.ok()) << zip.error().full();
             // The name is put together from the manifest's author, name and version_number.
             EXPECT_EQ(zip->mod.full_name(), "x753-Mimics-2.4.1");
             EXPECT_EQ(zip->description, "Caf" + c.e + " moons");
             EXPECT_EQ(zip->dependencies, std::vector<std::string>{"BepInEx-BepInExPack-5.4.2100"});
         }},
        {"Gale's profile rows", "gale-sync.json", "{\"owner\": {\"name\": \"Zo" + kE + "\"}}", Reads::Replaced,
         [](const Ctx& c) {
             fs::create_directories(c.dir / "gale-profile");
             testing::GaleDb db(c.dir / "gale");
             db.add_profile(1, "First", (c.dir / "gale-profile").string(), "[{\"fullName\":\"x753-Mimics-2.4.1\"}]");
             // The bytes go in as a hex blob cast to TEXT, because an SQL string literal cannot
             // carry the zero bytes of UTF-16 or a lone E9 reliably. The cast keeps them
             // unchanged.
             db.exec("UPDATE profiles SET sync_data = CAST(X'" + to_hex(c.bytes) + "' AS TEXT) WHERE id = 1");
             db.set_active(1);
             auto profiles = read_gale_profiles(c.dir / "gale");
             ASSERT_TRUE(profiles.ok()) << profiles.error().full();
             ASSERT_EQ(profiles->size(), 1u);
             EXPECT_EQ((*profiles)[0].synced_from.value_or("<none>"), "Zo" + c.e);
         }},
    };
    return table;
}

TEST(OutsideText, EveryReaderReadsEveryFormPlayersFilesComeIn) {
    for (const Reader& r : readers()) {
        for (Form f : kForms) {
            // Steam's and Gale's own files are UTF-8 with "\n"; the other
            // forms are what an editor or a Windows tool makes of them.
            SCOPED_TRACE(std::string(r.name) + " in " + form_name(f));
            // A fresh home for each form, so that a backup, archive or database left by the
            // previous one cannot be read by mistake.
            TempHome home;
            TempDir sys;
            // nullopt leaves the variable unset, so a Steam set up on the machine running the test
            // does not leak into the search.
            ScopedEnv snap{"SNAP_USER_DATA", std::nullopt};
            ScopedEnv steam{"VORDA_STEAM", std::nullopt};
            set_system_root_for_testing(sys.path());
            Ctx c;
            c.dir = home.root();
            // The five characters of "user/" are cut off: "user/.local/share/Steam/..." becomes
            // ".local/share/Steam/..." under the user home.
            if (std::string_view(r.file).starts_with("user/")) c.file = home.user_home() / std::string(r.file).substr(5);
            else c.file = c.dir / r.file;
            c.bytes = bytes_in(f, r.text);
            c.in_form = [f](const std::string& t) { return bytes_in(f, t); };
            // The || binds tighter than ?:, so each readable form and each Cp1252 row expects "é".
            // What remains is the not-UTF-8 form: EF BF BD (U+FFFD) for Replaced and the raw E9
            // for Bytes.
            c.e = f != Form::NotUtf8 || r.reads == Reads::Cp1252 ? kE
                  : r.reads == Reads::Replaced                   ? std::string("\xEF\xBF\xBD")
                                                                 : std::string("\xE9");
            write_text(c.file, c.bytes);
            r.check(c);
            // A failed ASSERT inside a check returns only from its lambda, so this reset still
            // runs, and it does so before sys goes out of scope.
            set_system_root_for_testing({});
        }
    }
}

}  // namespace
}  // namespace vorda
