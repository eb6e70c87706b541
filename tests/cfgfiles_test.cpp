// Mods' configuration files: listing, matching, parsing, editing, JSON and saving.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "cfgfiles/cfgfiles.hpp"
#include "lib/clock.hpp"
#include "lib/localtime.hpp"
#include "support/temp_home.hpp"
#include "support/text_forms.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

// Exercises the code that finds, reads, edits and saves mods' configuration files, on throwaway
// folders and on literal texts. A listing gives entries whose header names and file names are then
// matched to mods, with or without a plugin index. Reading gives text whose parsed settings carry
// a zero-based line index, and that index is what an edit uses to say which line to change. The
// edited text goes back through a save, which keeps the file's encoding and puts the previous
// content in a time-stamped backup. Tests that check backup names replace the process's clock
// first and restore it before they end.
const char* kSample =
    "[General]\n"
    "## Speed of the ship\n"
    "# Setting type: Single\n"
    "# Default value: 1\n"
    "# Acceptable values: A, B, , C\n"
    "Speed = 2\n";

TEST(CfgFiles, ListingSkipsCachesBackupsAndTemporaries) {
    TempHome home;
    fs::path cfg = home.root() / "p/BepInEx/config";
    // Each file stands for one rule of the listing or of the header reader: the two-part name with
    // an id, a name alone, a header too far down, unbalanced parentheses, other extensions. The
    // cache folders and the .TMP file use mixed case because the skipping must ignore case.
    write_text(cfg / "Ns.Mod.cfg",
               "## Settings file was created by the plugin Fancy Mod (com.ns.fancy v1.2.3)\n[General]\nA = 1\n");
    write_text(cfg / "plain.cfg", "## Settings file was created by the plugin Plain Thing\n");
    // Ten line ends put the header on the eleventh line. The entry is expected to be listed
    // without a plugin, so the search for a header stops before that line.
    write_text(cfg / "late.cfg", std::string(10, '\n') + "## Settings file was created by the plugin Late (x)\n");
    // The last parenthesis opens and never closes, so there is no id to split off and the whole
    // rest of the line must stay as the plugin's name.
    write_text(cfg / "odd.cfg", "## Settings file was created by the plugin Odd) thing (\n");
    write_text(cfg / "sub/data.JSON", "{}");
    write_text(cfg / "sub/readme", "x");
    write_text(cfg / "CaChE/skip.cfg", "x");
    write_text(cfg / "sub/Cache/skip.cfg", "x");
    write_text(cfg / "a.cfg.bak-20240101-000000", "x");
    write_text(cfg / "b.cfg.TMP", "x");
    // A link to a file inside the same folder is an entry of its own, so plain.cfg's content shows
    // up under two names.
    fs::create_symlink(cfg / "plain.cfg", cfg / "link.cfg");
    auto files = list_mod_config_files(home.root() / "p");
    std::vector<std::string> shown;
    for (auto& f : files) shown.push_back(f.display_path);
    // The order is part of the result, and the indexes used below depend on it. Capitals sort
    // before small letters, which is why Ns.Mod.cfg comes ahead of late.cfg.
    EXPECT_EQ(shown, (std::vector<std::string>{"BepInEx/config/Ns.Mod.cfg", "BepInEx/config/late.cfg",
                                               "BepInEx/config/link.cfg", "BepInEx/config/odd.cfg",
                                               "BepInEx/config/plain.cfg", "BepInEx/config/sub/data.JSON",
                                               "BepInEx/config/sub/readme"}));
    EXPECT_EQ(files[0].plugin.value_or(""), "Fancy Mod");
    EXPECT_EQ(files[0].plugin_id.value_or(""), "com.ns.fancy");
    EXPECT_EQ(files[0].kind, ConfigFileKind::Cfg);
    EXPECT_FALSE(files[1].plugin);
    EXPECT_EQ(files[2].plugin.value_or(""), "Plain Thing");  // read through the link
    EXPECT_EQ(files[3].plugin.value_or(""), "Odd) thing (");
    EXPECT_EQ(files[4].plugin.value_or(""), "Plain Thing");
    EXPECT_FALSE(files[4].plugin_id);
    // The extension is written .JSON, so the kind is found without regard to case.
    EXPECT_EQ(files[5].kind, ConfigFileKind::Json);
    EXPECT_EQ(files[6].kind, ConfigFileKind::Other);
    // A profile folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(list_mod_config_files(home.root() / "none").empty());

    // Nothing in the name Ns.Mod.cfg says "fancy", so this match has to come from the header, and
    // it ignores both case and the differing owner. The next check goes the other way: Ns and Mod
    // are the two parts of the file's name.
    EXPECT_TRUE(config_file_matches_mod(files[0], new_mod_ref("Someone", "FANCY", "1.0.0")));
    EXPECT_TRUE(config_file_matches_mod(files[0], new_mod_ref("Ns", "Mod", "1.0.0")));
    EXPECT_FALSE(config_file_matches_mod(files[3], new_mod_ref("Ns", "Other", "1.0.0")));
    // Built by hand with no plugin and for a file that was never written, so the match can rest on
    // nothing but the name. A dash between owner and mod must work as well as the dot in
    // Ns.Mod.cfg.
    ConfigFileEntry dash;
    dash.path = cfg / "Ns-Mod.cfg";
    dash.display_path = "BepInEx/config/Ns-Mod.cfg";
    EXPECT_TRUE(config_file_matches_mod(dash, new_mod_ref("Ns", "Mod", "2")));
}

// Covers how comment lines above a setting become its fields, and which edits apply_cfg_edits
// passes over.
TEST(CfgFiles, ParseAndEdit) {
    auto entries = parse_bepinex_cfg(kSample);
    ASSERT_EQ(entries.size(), 1u);
    const CfgEntry& e = entries[0];
    EXPECT_EQ(e.section, "General");
    EXPECT_EQ(e.key, "Speed");
    EXPECT_EQ(e.value, "2");
    EXPECT_EQ(e.description, "Speed of the ship");
    EXPECT_EQ(e.setting_type.value_or(""), "Single");
    EXPECT_EQ(e.default_value.value_or(""), "1");
    // The sample's list is "A, B, , C": the entries are trimmed and the empty one between the two
    // commas is dropped.
    EXPECT_EQ(e.acceptable_values, (std::vector<std::string>{"A", "B", "C"}));
    // Counted from zero over all lines, comments and section headers included: [General] is 0, the
    // four comment lines are 1 to 4, and Speed is 5.
    EXPECT_EQ(e.line_index, 5u);

    // A description written above a section header still goes to the first setting after it. A
    // value range is not a list of choices, so it leaves acceptable_values empty. The second "a"
    // shows that a description is used up by one setting, and the last line, having no "=", gives
    // no entry.
    auto two = parse_bepinex_cfg("## Before any section\n[S]\n# Acceptable value range: From 0 to 1\na=1\n[T]\na = 2\nnot a setting\n");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].description, "Before any section");
    EXPECT_TRUE(two[0].acceptable_values.empty());
    EXPECT_EQ(two[1].section, "T");
    EXPECT_EQ(two[1].description, "");

    std::string edited = apply_cfg_edits(kSample, {{5, "3"}, {0, "x"}, {99, "y"}});
    // "Speed = 2\n" is 10 characters, so cutting 10 from the sample leaves the lines before the
    // setting, which must come back untouched.
    EXPECT_EQ(edited, std::string(kSample).substr(0, std::string(kSample).size() - 10) + "Speed = 3\n");
    // When two edits name the same line the later one wins. The rewritten line also gets one space
    // on each side of "=", whatever it had before.
    EXPECT_EQ(apply_cfg_edits("k=1\n", {{0, "2"}, {0, "3"}}), "k = 3\n");
}

// Only the edited setting's line changes: every other line keeps its own
// line end, and the file ends as it did.
TEST(CfgFiles, EditsKeepEveryByteNotEdited) {
    // One text, the edits as pairs of zero-based line and new value, and the exact bytes expected
    // back.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<size_t, std::string>> edits;
        std::string want;
    };
    const std::string crlf = "## Settings file was created by plugin LethalLib v0.16.1\r\n"
                             "## Plugin GUID: evaisa.lethallib\r\n\r\n[General]\r\n\r\n"
                             "## Speed\r\n# Setting type: Single\r\n# Default value: 1\r\nSpeed = 1\r\n\r\n"
                             "Other = x\r\n";
    // The expected text is made by swapping the setting's nine characters in place, so the "\r\n"
    // after it and the other lines are taken over unchanged. The new value is longer than the old
    // one, which shifts everything behind it.
    std::string crlf_edited = crlf;
    crlf_edited.replace(crlf_edited.find("Speed = 1"), 9, "Speed = 2.5");
    // In the cases with tight spacing, an unedited "k=1" must stay as it is while an edited one
    // becomes "k = 5". That difference shows that the text is not simply parsed and written out
    // again.
    const std::vector<Case> cases = {
        {"CRLF, final line end", crlf, {{8, "2.5"}}, crlf_edited},
        {"CRLF, no final line end", crlf.substr(0, crlf.size() - 2), {{8, "2.5"}},
         crlf_edited.substr(0, crlf_edited.size() - 2)},
        {"CRLF, no edit", crlf, {}, crlf},
        {"LF, final line end", "[A]\nk=1\nj = 2\n", {{2, "3"}}, "[A]\nk=1\nj = 3\n"},
        {"LF, no final line end, the last line edited", "[A]\nk=1\nj = 2", {{2, "3"}}, "[A]\nk=1\nj = 3"},
        {"mixed line ends", "[A]\r\nk=1\nj = 2\r\nl=0\n\n", {{1, "5"}, {3, "6"}}, "[A]\r\nk = 5\nj = 2\r\nl = 6\n\n"},
        {"a CRLF line edited keeps its CR", "[A]\r\nk   =  v\r\n", {{1, "w"}}, "[A]\r\nk = w\r\n"},
        {"a last line ending in CR alone", "k=1\r", {{0, "2"}}, "k = 2\r"},
        {"edits that change nothing", "[A]\r\nno setting\r\n", {{1, "x"}, {7, "y"}}, "[A]\r\nno setting\r\n"},
        {"an empty text", "", {{0, "x"}}, ""},
    };
    for (const Case& c : cases) {
        // The exact comparison comes first; the loops below then parse the result and look for the
        // edited line by its index. Where an edit hits no setting, as in the last two cases, no
        // entry has that index and the inner check does not run.
        EXPECT_EQ(apply_cfg_edits(c.text, c.edits), c.want) << c.name;
        // The line numbers the parser gives are the ones the edits use.
        for (const auto& [line, value] : c.edits)
            for (const CfgEntry& e : parse_bepinex_cfg(apply_cfg_edits(c.text, c.edits)))
                if (e.line_index == line) EXPECT_EQ(e.value, value) << c.name;
    }

    // Saved and read back, the file is the edited text byte for byte.
    TempHome home;
    // The save goes over an existing file, so this also covers the path from text to disk: a line
    // end translated there would make the comparison below fail.
    fs::path file = home.root() / "LethalLib.cfg";
    write_text(file, crlf);
    ASSERT_TRUE(write_mod_config_file(file, apply_cfg_edits(crlf, {{8, "2.5"}})).ok());
    EXPECT_EQ(read_text(file), crlf_edited);
}

// BepInEx 5 names the plugin, its version and its GUID on two header lines;
// they describe no setting, and the files match their mods through them.
TEST(CfgFiles, ReadsTheHeaderBepInEx5Writes) {
    TempHome home;
    fs::path cfg = home.root() / "p/BepInEx/config";
    write_text(cfg / "evaisa.lethallib.cfg",
               "## Settings file was created by plugin LethalLib v0.16.1\r\n## Plugin GUID: evaisa.lethallib\r\n\r\n"
               "[General]\r\n\r\n## Load the items\r\n# Setting type: Boolean\r\n# Default value: true\r\n"
               "Items = true\r\n");
    write_text(cfg / "com.rune580.LethalCompanyInputUtils.cfg",
               "## Settings file was created by plugin LethalCompany InputUtils v0.7.4\n"
               "## Plugin GUID: com.rune580.LethalCompanyInputUtils\n\n[General]\nA = 1\n");
    write_text(cfg / "RickArg.lethalcompany.helmetcameras.cfg",
               "## Settings file was created by plugin Helmet_Cameras v2.1.5\n"
               "## Plugin GUID: RickArg.lethalcompany.helmetcameras\n\n[MONITOR QUALITY]\nB = 2\n");
    write_text(cfg / "com.an0n.patch.cfg",
               "## Settings file was created by plugin An0n Patches v1.0.9\n## Plugin GUID: com.an0n.patch\n");
    // A header with neither a version nor a GUID line. The name must then run to the end of the
    // line, and both other fields stay unset.
    write_text(cfg / "no.version.cfg", "## Settings file was created by plugin Plain Name\n");
    auto files = list_mod_config_files(home.root() / "p");
    ASSERT_EQ(files.size(), 5u);
    // The map holds pointers into files, so that vector must not be changed or go away while
    // by_name or the references taken from it are in use.
    std::map<std::string, const ConfigFileEntry*> by_name;
    for (const auto& f : files) by_name[f.path.filename().string()] = &f;

    const ConfigFileEntry& lib = *by_name.at("evaisa.lethallib.cfg");
    EXPECT_EQ(lib.plugin.value_or(""), "LethalLib");
    // The "v" before the number belongs to the header's form and is not part of the version.
    EXPECT_EQ(lib.plugin_version.value_or(""), "0.16.1");
    EXPECT_EQ(lib.plugin_id.value_or(""), "evaisa.lethallib");
    const ConfigFileEntry& inputs = *by_name.at("com.rune580.LethalCompanyInputUtils.cfg");
    // The plugin's name contains a space, so the version is what follows the last part of the
    // line, not whatever comes after the first word.
    EXPECT_EQ(inputs.plugin.value_or(""), "LethalCompany InputUtils");
    EXPECT_EQ(inputs.plugin_id.value_or(""), "com.rune580.LethalCompanyInputUtils");
    const ConfigFileEntry& plain = *by_name.at("no.version.cfg");
    EXPECT_EQ(plain.plugin.value_or(""), "Plain Name");
    EXPECT_FALSE(plain.plugin_version);
    EXPECT_FALSE(plain.plugin_id);

    // The text is read raw, with its CRLF ends, and still parses. The two header lines start with
    // "##" like a description, yet they must not run into "Load the items". They do count as
    // lines, which puts the setting at index 8.
    auto entries = parse_bepinex_cfg(read_text(lib.path));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].description, "Load the items");
    EXPECT_EQ(entries[0].line_index, 8u);

    // The mods of a real profile whose file names do not name them.
    const std::vector<std::pair<ModRef, std::string>> owners = {
        {new_mod_ref("Rune580", "LethalCompany_InputUtils", "0.7.4"), "com.rune580.LethalCompanyInputUtils.cfg"},
        {new_mod_ref("RickArg", "Helmet_Cameras", "2.1.5"), "RickArg.lethalcompany.helmetcameras.cfg"},
        {new_mod_ref("An0n", "An0n_Patches", "1.0.9"), "com.an0n.patch.cfg"},
        {new_mod_ref("Evaisa", "LethalLib", "0.16.1"), "evaisa.lethallib.cfg"},
    };
    // The whole list of matches is compared, so a mod must claim its own file and none of the
    // other four. Package names use "_" where the headers have a space, as in An0n_Patches and
    // "An0n Patches", and the two have to be taken as equal.
    for (const auto& [mod, file] : owners) {
        std::vector<std::string> matched;
        for (const auto& f : files)
            if (config_file_matches_mod(f, mod)) matched.push_back(f.path.filename().string());
        EXPECT_EQ(matched, std::vector<std::string>{file}) << mod.key();
    }
}

// Files whose names and headers do not fold into their package's name are
// placed by the plugins the mods' assemblies declare: by the GUID as the
// file's name or in its header, or by the header's plugin name. Where the
// index knows nothing, the name rules place them as before.
TEST(CfgFiles, ThePluginIndexPlacesFilesTheNameRulesMiss) {
    TempHome home;
    testing::TempDir t;
    const fs::path profile = t / "profile";
    const fs::path config = profile / "BepInEx" / "config";
    // Writes the two-line BepInEx 5 header with CRLF ends, followed by one setting. Files that
    // need another header form, or no GUID line, are spelled out below instead.
    auto header = [](const std::string& plugin, const std::string& version, const std::string& guid) {
        return "## Settings file was created by plugin " + plugin + " v" + version + "\r\n## Plugin GUID: " + guid +
               "\r\n\r\n[General]\r\nA = 1\r\n";
    };
    write_text(config / "RugbugRedfern.SkinwalkerMod.cfg", header("SkinwalkerMod", "5.0.0", "RugbugRedfern.SkinwalkerMod"));
    // The header says "An0n Patch" while the package is An0n_Patches. That one missing ending is
    // enough for the name rules to miss, so only the declared GUID or name can place this file.
    write_text(config / "com.an0n.patch.cfg", header("An0n Patch", "1.0.9", "com.an0n.patch"));
    write_text(config / "evaisa.lethalthings.cfg", header("LethalThings", "0.10.7", "evaisa.lethalthings"));
    // Another loader's header form, and a file name that says nothing.
    write_text(config / "ouija_settings.cfg",
               "## Settings file was created by the plugin Ouija Board (Electric131.OuijaBoard v1.5.0)\n[A]\nB = 1\n");
    // Neither the file's name nor a GUID line helps here. The header's plugin name, equal to the
    // name declared by the first mod, is the only way to place it.
    write_text(config / "Skins.cfg", "## Settings file was created by plugin SkinwalkerMod v5.0.0\n[A]\nB = 1\n");
    write_text(config / "notnotnotswipez.MoreCompany.cfg", header("MoreCompany", "1.7.2", "me.swipez.melonloader.morecompany"));
    // No mod in the list declares this plugin, so it must stay without an owner even when the
    // index is given.
    write_text(config / "com.other.thing.cfg", header("Other Thing", "1.0.0", "com.other.thing"));
    const std::vector<ConfigFileEntry> files = list_mod_config_files(profile);
    ASSERT_EQ(files.size(), 7u);

    const std::vector<ModRef> mods = {new_mod_ref("RugbugRedfern", "Skinwalkers", "5.0.0"),
                                      new_mod_ref("an0nymooose", "An0n_Patches", "1.0.9"),
                                      new_mod_ref("Evaisa", "LethalThings", "0.10.7"),
                                      new_mod_ref("Electric131", "OuijaBoard", "1.5.0"),
                                      new_mod_ref("notnotnotswipez", "MoreCompany", "1.7.2")};
    // Only the GUID and the name vary between the plugins; the other fields are the same filler
    // for each, since the test is about those two.
    auto declared = [](std::string guid, std::string name) { return DeclaredPlugin{guid, name, "1", "", {}, {}}; };
    // The entries carry the same ModRef values that are later passed to the matcher. The last one
    // has no declared plugins, which forces its file back onto the name rules.
    const PluginIndex index({
        ModPlugins{mods[0], {declared("RugbugRedfern.SkinwalkerMod", "SkinwalkerMod")}, {}, {}, {}},
        ModPlugins{mods[1], {declared("com.an0n.patch", "An0n Patch")}, {}, {}, {}},
        ModPlugins{mods[2], {declared("evaisa.lethalthings", "LethalThings")}, {}, {}, {}},
        ModPlugins{mods[3], {declared("Electric131.OuijaBoard", "OuijaBoard")}, {}, {}, {}},
        ModPlugins{mods[4], {}, {}, {}, {}},  // no assembly read
    });
    // Collects the keys of every mod that claims the file, so a second, wrong owner shows up as
    // well as a missing one. A null index means the name rules alone.
    auto owners = [&](const ConfigFileEntry& f, const PluginIndex* x) {
        std::vector<std::string> out;
        for (const ModRef& m : mods)
            if (config_file_matches_mod(f, m, x)) out.push_back(m.key());
        return out;
    };
    // Where both lists are equal, the index must neither lose the match nor add another. Where the
    // first is empty and the second is not, the index alone places the file.
    const std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> want = {
        // file: {by the name rules, with the index}
        {"RugbugRedfern.SkinwalkerMod.cfg", {{}, {"RugbugRedfern-Skinwalkers"}}},
        {"com.an0n.patch.cfg", {{}, {"an0nymooose-An0n_Patches"}}},
        {"evaisa.lethalthings.cfg", {{"Evaisa-LethalThings"}, {"Evaisa-LethalThings"}}},
        {"ouija_settings.cfg", {{"Electric131-OuijaBoard"}, {"Electric131-OuijaBoard"}}},
        {"Skins.cfg", {{}, {"RugbugRedfern-Skinwalkers"}}},
        {"notnotnotswipez.MoreCompany.cfg", {{"notnotnotswipez-MoreCompany"}, {"notnotnotswipez-MoreCompany"}}},
        {"com.other.thing.cfg", {{}, {}}},
    };
    size_t old_placed = 0, new_placed = 0;
    for (const ConfigFileEntry& f : files) {
        const std::string name = f.path.filename().string();
        ASSERT_TRUE(want.count(name)) << name;
        EXPECT_EQ(owners(f, nullptr), want.at(name).first) << name;
        EXPECT_EQ(owners(f, &index), want.at(name).second) << name;
        // Adds one for a file with at least one owner, because the comparison gives a bool that
        // counts as 0 or 1.
        old_placed += !owners(f, nullptr).empty();
        new_placed += !owners(f, &index).empty();
    }
    // By name: evaisa.lethalthings, ouija_settings and notnotnotswipez.MoreCompany. The index adds
    // the Skinwalkers file, the An0n patch and Skins.cfg, which makes six of seven;
    // com.other.thing.cfg is the one left over.
    EXPECT_EQ(old_placed, 3u);
    EXPECT_EQ(new_placed, 6u);
}

TEST(CfgFiles, JsonChecks) {
    // An empty result means the text is valid, and blanks and a line end after the value are
    // allowed.
    EXPECT_FALSE(json_syntax_error("{\"a\": 1}  \n"));
    auto err = json_syntax_error("{\"a\": }");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("line 1"), std::string::npos) << *err;
    // Reformatting sorts the keys at every level, indents by two spaces and adds no final line
    // end. Of the two "b" keys the later one is kept, so the result holds 2 and not 1.
    EXPECT_EQ(*reformat_json(R"({"b":1,"a":{"d":[1,2],"c":null},"b":2})"),
              "{\n  \"a\": {\n    \"c\": null,\n    \"d\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 2\n}");
    auto bad = reformat_json("[1,");
    ASSERT_FALSE(bad.ok());
    // rfind with position 0 can match only at the very start, so this tests for a prefix and
    // leaves the parser's own wording open.
    EXPECT_EQ(bad.error().full().rfind("Not valid JSON: ", 0), 0u);
}

TEST(CfgFiles, SavingNeverOverwritesAnEarlierBackup) {
    TempHome home;
    fs::path file = home.root() / "p/BepInEx/config/a.cfg";
    // The clock stands still, so all the saves below fall in the same second and compete for the
    // same backup name.
    set_clock_seam_for_testing({.wall_now = [] { return std::chrono::system_clock::from_time_t(1700000000); }});
    // The folder does not exist yet: the save has to create it. With no earlier content there is
    // nothing to back up, so the folder must then hold a single entry, with no temporary file left
    // behind.
    ASSERT_TRUE(write_mod_config_file(file, "v1").ok());
    EXPECT_EQ(read_text(file), "v1");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    ASSERT_TRUE(write_mod_config_file(file, "v2").ok());
    ASSERT_TRUE(write_mod_config_file(file, "v3").ok());
    // Taken while the clock is still replaced, so it gives the same stamp as the backups. After
    // the reset below it would give the real time and name no file here.
    std::string stamp = format_local(local_now(), "%Y%m%d-%H%M%S");
    fs::path backup = file.parent_path() / ("a.cfg.bak-" + stamp);
    // Two saves in one second: the second backup takes the next free name.
    EXPECT_EQ(read_text(backup), "v1");
    EXPECT_EQ(read_text(fs::path(backup.string() + "-1")), "v2");
    EXPECT_EQ(read_text(file), "v3");
    // The current file and two backups, for v1 and v2.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 3);
    // A file already at "-2" that no save put there. The next save must step over it to "-3" and
    // leave its content alone.
    write_text(fs::path(backup.string() + "-2"), "taken");
    ASSERT_TRUE(write_mod_config_file(file, "v4").ok());
    EXPECT_EQ(read_text(fs::path(backup.string() + "-2")), "taken");
    EXPECT_EQ(read_text(fs::path(backup.string() + "-3")), "v3");
    // Backups never show up as configuration files.
    EXPECT_EQ(list_mod_config_files(home.root() / "p").size(), 1u);
    // The saved file must be readable by group and others, not limited to its owner.
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0644));
    // The replaced clock outlives the test unless it is cleared, and later tests in the same
    // process would then see the frozen time.
    set_clock_seam_for_testing({});

    auto r = read_mod_config_file(file);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "v4");
    EXPECT_EQ(read_mod_config_file(file.parent_path() / "none").error().full().rfind("Cannot read: ", 0), 0u);
}

// Every save adds a backup and none is ever removed: the backup of the file
// as it was before the first edit stays, and a clock set back (the end of
// summer time, a corrected clock) makes names that sort before the older
// ones, or names already taken, without losing any of them.
TEST(CfgFiles, SavingKeepsEveryBackup) {
    TempHome home;
    fs::path dir = home.root() / "p/BepInEx/config";
    fs::path file = dir / "a.cfg";
    write_text(file, "v0");
    // Looks like a backup, but of another file. Saves of a.cfg must neither change it nor count it
    // as theirs.
    write_text(dir / "b.cfg.bak-20000101-000000", "other");
    int64_t now = 1700000000;
    // The lambda reads now through a reference, so assigning to now in the loop moves the clock.
    // It must be cleared before now goes out of scope.
    set_clock_seam_for_testing({.wall_now = [&] { return std::chrono::system_clock::from_time_t(now); }});
    // Seconds of the saves: one a second, two within one second, then the
    // clock an hour back (into names already taken) and further back still.
    const std::vector<int64_t> at = {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 1, 2, -3600};
    std::map<std::string, std::string> expected;  // backup name -> content
    // Keeps its own model of the naming beside the real saves. Save i finds "v" plus i in the file
    // and so backs that up, then writes the next number.
    for (size_t i = 0; i < at.size(); ++i) {
        now = 1700000000 + at[i];
        std::string name = "a.cfg.bak-" + format_local(local_now(), "%Y%m%d-%H%M%S");
        // Tries the bare stamp, then "-1", "-2" and so on until a name is free. For offset 2, the
        // third save takes the bare name and the fourth "-1"; when the clock later returns to that
        // second, the twelfth save gets "-2" and holds v11.
        for (int n = 1; expected.count(name); ++n)
            name = "a.cfg.bak-" + format_local(local_now(), "%Y%m%d-%H%M%S") + "-" + std::to_string(n);
        expected[name] = "v" + std::to_string(i);
        ASSERT_TRUE(write_mod_config_file(file, "v" + std::to_string(i + 1)).ok()) << i;
    }
    // Cleared right after the loop, since the remaining checks compare names already recorded and
    // need no set time.
    set_clock_seam_for_testing({});
    std::map<std::string, std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.starts_with("a.cfg.bak-")) found[name] = read_text(e.path());
    }
    // Comparing whole maps catches a lost backup, an extra one, and one whose content was
    // overwritten.
    EXPECT_EQ(found, expected);
    EXPECT_EQ(read_text(file), "v" + std::to_string(at.size()));
    EXPECT_EQ(read_text(dir / "b.cfg.bak-20000101-000000"), "other");
    EXPECT_EQ(list_mod_config_files(home.root() / "p").size(), 1u);

    // Saving what the file already holds puts nothing at risk: no backup more.
    ASSERT_TRUE(write_mod_config_file(file, "v" + std::to_string(at.size())).ok());
    size_t backups = 0;
    for (const auto& e : fs::directory_iterator(dir)) backups += e.path().filename().string().starts_with("a.cfg.bak-");
    EXPECT_EQ(backups, expected.size());
}

// A config file as players' tools write it is listed with its plugin, read
// with its first section, and saved back in the form it came in, with only
// the edited line changed.
TEST(CfgFiles, EveryEncodingIsReadAndSavedBackAsItCame) {
    using vorda::test::latin1_bytes;
    using vorda::test::utf16_with_bom;
    using vorda::test::with_crlf;
    const std::string text =
        "## Settings file was created by plugin Mimics v2.4.1\n## Plugin GUID: x753.Mimics\n\n[General]\n\n"
        "## Vitesse de d\xC3\xA9placement\n# Setting type: Single\n# Default value: 1\nSpeed = 2\n";
    // Drops the last two characters, "2" and the line end, and puts the new value in their place.
    // This is the plain UTF-8 form of what each case must hold after saving.
    const std::string edited = text.substr(0, text.size() - 2) + "3.5\n";
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas below capture nothing. The same
        // conversion produces both the input file and the expected output.
        std::string (*bytes)(const std::string&);
    };
    const Case cases[] = {
        {"UTF-8", [](const std::string& t) { return t; }},
        {"UTF-8 with BOM", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }},
        {"UTF-16 LE", [](const std::string& t) { return utf16_with_bom(t, true); }},
        {"UTF-16 BE", [](const std::string& t) { return utf16_with_bom(t, false); }},
        {"CRLF", [](const std::string& t) { return with_crlf(t); }},
        {"Windows-1252 and CRLF", [](const std::string& t) { return with_crlf(latin1_bytes(t)); }},
    };
    for (const Case& c : cases) {
        // A fresh home for each case, so no file or backup from the encoding before it can appear
        // in the listing.
        TempHome home;
        fs::path file = home.root() / "p/BepInEx/config/x753.Mimics.cfg";
        write_text(file, c.bytes(text));
        auto files = list_mod_config_files(home.root() / "p");
        ASSERT_EQ(files.size(), 1u) << c.what;
        // The header sits on the first line, directly behind any byte order mark, so it is found
        // only if the listing decodes the file as the reader does.
        EXPECT_EQ(files[0].plugin.value_or(""), "Mimics") << c.what;
        EXPECT_EQ(files[0].plugin_id.value_or(""), "x753.Mimics") << c.what;
        EXPECT_TRUE(config_file_matches_mod(files[0], ModRef{"x753", "Mimics", "2.4.1", true})) << c.what;

        auto read = read_mod_config_file(file);
        ASSERT_TRUE(read.ok()) << c.what << ": " << read.error().full();
        auto entries = parse_bepinex_cfg(*read);
        ASSERT_EQ(entries.size(), 1u) << c.what;
        EXPECT_EQ(entries[0].section, "General") << c.what;
        // Whatever the bytes on disk were, the text handed to the parser is UTF-8, so the accented
        // letter is the same two bytes in all six cases.
        EXPECT_EQ(entries[0].description, "Vitesse de d\xC3\xA9placement") << c.what;

        auto saved = write_mod_config_file(file, apply_cfg_edits(*read, {{entries[0].line_index, "3.5"}}));
        ASSERT_TRUE(saved.ok()) << c.what << ": " << saved.error().full();
        // Encoding the edited text anew gives the exact bytes wanted: a lost byte order mark, a
        // changed byte order, or an accent saved as UTF-8 in the Windows-1252 file would each show
        // here.
        EXPECT_EQ(read_text(file), c.bytes(edited)) << c.what;
    }
}

// A Windows-1252 file cannot hold every character: such an edit is refused
// with the reason, and neither the file nor a backup is written.
TEST(CfgFiles, AnEditTheFileCannotHoldIsRefusedBeforeAnythingIsWritten) {
    TempHome home;
    fs::path file = home.root() / "p/BepInEx/config/names.cfg";
    // The single byte E9 is not valid UTF-8 at this place, so the file has to be read as
    // Windows-1252, where it is "é". The reader returns that letter as the two bytes C3 A9.
    const std::string bytes = "[Joueur]\r\nNom = Andr\xE9\r\n";
    write_text(file, bytes);
    auto read = read_mod_config_file(file);
    ASSERT_TRUE(read.ok());
    EXPECT_EQ(*read, "[Joueur]\r\nNom = Andr\xC3\xA9\r\n");
    // The edit itself works on UTF-8 and accepts any value. Only the save knows the file's
    // encoding, so that is where the refusal must come from.
    auto saved = write_mod_config_file(file, apply_cfg_edits(*read, {{1, "G\xC5\x91z\xC5\x91"}}));  // "Gőző"
    ASSERT_FALSE(saved.ok());
    // The message names the file, the encoding and the first character that does not fit, so a
    // user can see which one to change.
    EXPECT_EQ(saved.error().full(), "Cannot write: " + file.string() +
                                        ": The file is in Windows-1252, which cannot hold \u201c\xC5\x91\u201d (U+0151)");
    EXPECT_EQ(read_text(file), bytes);
    // One entry in the folder means that the refused save left neither a backup nor a temporary
    // file.
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

// Config files shared between profiles through links: a linked file, a
// linked folder and a linked config folder are listed, and a save replaces
// the file the link leads to, in its own folder, and keeps the link.
TEST(CfgFiles, FilesReachedThroughLinksAreListedAndSavedThroughThem) {
    TempHome home;
    fs::path shared = home.root() / "shared";
    write_text(shared / "one.cfg", "[A]\nx = 1\n");
    write_text(shared / "dir/two.cfg", "[B]\ny = 1\n");
    fs::path cfg = home.root() / "p/BepInEx/config";
    fs::create_directories(cfg);
    fs::create_symlink(shared / "one.cfg", cfg / "one.cfg");
    fs::create_symlink(shared / "dir", cfg / "dir");
    fs::create_symlink(cfg, cfg / "loop");          // a loop of links: listed once, and the listing ends
    fs::create_symlink(cfg / "gone.cfg", cfg / "dangling.cfg");  // leads nowhere: not a file to list
    auto files = list_mod_config_files(home.root() / "p");
    std::vector<std::string> shown;
    for (auto& f : files) shown.push_back(f.display_path);
    EXPECT_EQ(shown, (std::vector<std::string>{"BepInEx/config/dir/two.cfg", "BepInEx/config/one.cfg"}));

    for (const auto& [link, target] : {std::pair{cfg / "one.cfg", shared / "one.cfg"},
                                       std::pair{cfg / "dir/two.cfg", shared / "dir/two.cfg"}}) {
        auto read = read_mod_config_file(link);
        ASSERT_TRUE(read.ok());
        ASSERT_TRUE(write_mod_config_file(link, apply_cfg_edits(*read, {{1, "2"}})).ok());
        EXPECT_NE(read_text(target).find(" = 2\n"), std::string::npos) << target;
    }
    // Replacing the file at the link's own path would turn the link into an ordinary file, and the
    // other profiles would no longer see the edit.
    EXPECT_TRUE(fs::is_symlink(cfg / "one.cfg"));
    EXPECT_TRUE(fs::is_symlink(cfg / "dir"));
    // The backup stays beside the name the profile sees; the listing passes it over.
    EXPECT_EQ(list_mod_config_files(home.root() / "p").size(), 2u);

    // The whole config folder kept elsewhere.
    fs::create_directories(home.root() / "q/BepInEx");
    // Here the link is the config folder itself, so the listing must follow its starting point
    // too. It finds the same two files, one.cfg and dir/two.cfg, and still passes over the backup
    // made beside two.cfg.
    fs::create_symlink(shared, home.root() / "q/BepInEx/config");
    EXPECT_EQ(list_mod_config_files(home.root() / "q").size(), 2u);
}

}  // namespace
}  // namespace vorda
