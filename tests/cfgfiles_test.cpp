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

namespace vorda {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

const char* kSample =
    "[General]\n"
    "## Speed of the ship\n"
    "# Setting type: Single\n"
    "# Default value: 1\n"
    "# Acceptable values: A, B, , C\n"
    "Speed = 2\n";

TEST(CfgFiles, ListingSkipsCachesLinksBackupsAndTemporaries) {
    TempHome home;
    fs::path cfg = home.root() / "p/BepInEx/config";
    write_text(cfg / "Ns.Mod.cfg",
               "## Settings file was created by the plugin Fancy Mod (com.ns.fancy v1.2.3)\n[General]\nA = 1\n");
    write_text(cfg / "plain.cfg", "## Settings file was created by the plugin Plain Thing\n");
    write_text(cfg / "late.cfg", std::string(10, '\n') + "## Settings file was created by the plugin Late (x)\n");
    write_text(cfg / "odd.cfg", "## Settings file was created by the plugin Odd) thing (\n");
    write_text(cfg / "sub/data.JSON", "{}");
    write_text(cfg / "sub/readme", "x");
    write_text(cfg / "CaChE/skip.cfg", "x");
    write_text(cfg / "sub/Cache/skip.cfg", "x");
    write_text(cfg / "a.cfg.bak-20240101-000000", "x");
    write_text(cfg / "b.cfg.TMP", "x");
    fs::create_symlink(cfg / "plain.cfg", cfg / "link.cfg");
    auto files = list_mod_config_files(home.root() / "p");
    std::vector<std::string> shown;
    for (auto& f : files) shown.push_back(f.display_path);
    EXPECT_EQ(shown, (std::vector<std::string>{"BepInEx/config/Ns.Mod.cfg", "BepInEx/config/late.cfg",
                                               "BepInEx/config/odd.cfg", "BepInEx/config/plain.cfg",
                                               "BepInEx/config/sub/data.JSON", "BepInEx/config/sub/readme"}));
    EXPECT_EQ(files[0].plugin.value_or(""), "Fancy Mod");
    EXPECT_EQ(files[0].plugin_id.value_or(""), "com.ns.fancy");
    EXPECT_EQ(files[0].kind, ConfigFileKind::Cfg);
    EXPECT_FALSE(files[1].plugin);
    EXPECT_EQ(files[2].plugin.value_or(""), "Odd) thing (");
    EXPECT_EQ(files[3].plugin.value_or(""), "Plain Thing");
    EXPECT_FALSE(files[3].plugin_id);
    EXPECT_EQ(files[4].kind, ConfigFileKind::Json);
    EXPECT_EQ(files[5].kind, ConfigFileKind::Other);
    EXPECT_TRUE(list_mod_config_files(home.root() / "none").empty());

    EXPECT_TRUE(config_file_matches_mod(files[0], new_mod_ref("Someone", "FANCY", "1.0.0")));
    EXPECT_TRUE(config_file_matches_mod(files[0], new_mod_ref("Ns", "Mod", "1.0.0")));
    EXPECT_FALSE(config_file_matches_mod(files[3], new_mod_ref("Ns", "Other", "1.0.0")));
    ConfigFileEntry dash;
    dash.path = cfg / "Ns-Mod.cfg";
    dash.display_path = "BepInEx/config/Ns-Mod.cfg";
    EXPECT_TRUE(config_file_matches_mod(dash, new_mod_ref("Ns", "Mod", "2")));
}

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
    EXPECT_EQ(e.acceptable_values, (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(e.line_index, 5u);

    auto two = parse_bepinex_cfg("## Before any section\n[S]\n# Acceptable value range: From 0 to 1\na=1\n[T]\na = 2\nnot a setting\n");
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].description, "Before any section");
    EXPECT_TRUE(two[0].acceptable_values.empty());
    EXPECT_EQ(two[1].section, "T");
    EXPECT_EQ(two[1].description, "");

    std::string edited = apply_cfg_edits(kSample, {{5, "3"}, {0, "x"}, {99, "y"}});
    EXPECT_EQ(edited, std::string(kSample).substr(0, std::string(kSample).size() - 10) + "Speed = 3");
    EXPECT_EQ(apply_cfg_edits("[A]\r\nk   =  v\r\n", {{1, "w"}}), "[A]\nk = w");
    EXPECT_EQ(apply_cfg_edits("k=1\n", {{0, "2"}, {0, "3"}}), "k = 3");
}

TEST(CfgFiles, JsonChecks) {
    EXPECT_FALSE(json_syntax_error("{\"a\": 1}  \n"));
    auto err = json_syntax_error("{\"a\": }");
    ASSERT_TRUE(err);
    EXPECT_NE(err->find("line 1"), std::string::npos) << *err;
    EXPECT_EQ(*reformat_json(R"({"b":1,"a":{"d":[1,2],"c":null},"b":2})"),
              "{\n  \"a\": {\n    \"c\": null,\n    \"d\": [\n      1,\n      2\n    ]\n  },\n  \"b\": 2\n}");
    auto bad = reformat_json("[1,");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full().rfind("Not valid JSON: ", 0), 0u);
}

TEST(CfgFiles, SavingNeverOverwritesAnEarlierBackup) {
    TempHome home;
    fs::path file = home.root() / "p/BepInEx/config/a.cfg";
    set_clock_seam_for_testing({.wall_now = [] { return std::chrono::system_clock::from_time_t(1700000000); }});
    ASSERT_TRUE(write_mod_config_file(file, "v1").ok());
    EXPECT_EQ(read_text(file), "v1");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
    ASSERT_TRUE(write_mod_config_file(file, "v2").ok());
    ASSERT_TRUE(write_mod_config_file(file, "v3").ok());
    std::string stamp = format_local(local_now(), "%Y%m%d-%H%M%S");
    fs::path backup = file.parent_path() / ("a.cfg.bak-" + stamp);
    // Two saves in one second: the second backup takes the next free name.
    EXPECT_EQ(read_text(backup), "v1");
    EXPECT_EQ(read_text(fs::path(backup.string() + "-1")), "v2");
    EXPECT_EQ(read_text(file), "v3");
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 3);
    write_text(fs::path(backup.string() + "-2"), "taken");
    ASSERT_TRUE(write_mod_config_file(file, "v4").ok());
    EXPECT_EQ(read_text(fs::path(backup.string() + "-2")), "taken");
    EXPECT_EQ(read_text(fs::path(backup.string() + "-3")), "v3");
    // Backups never show up as configuration files.
    EXPECT_EQ(list_mod_config_files(home.root() / "p").size(), 1u);
    EXPECT_EQ((fs::status(file).permissions() & fs::perms::all), fs::perms(0644));
    set_clock_seam_for_testing({});

    auto r = read_mod_config_file(file);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "v4");
    write_text(file, "\xff\xfe");
    EXPECT_EQ(read_mod_config_file(file).error().full().rfind("Cannot read: " + file.string(), 0), 0u);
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
    write_text(dir / "b.cfg.bak-20000101-000000", "other");
    int64_t now = 1700000000;
    set_clock_seam_for_testing({.wall_now = [&] { return std::chrono::system_clock::from_time_t(now); }});
    // Seconds of the saves: one a second, two within one second, then the
    // clock an hour back (into names already taken) and further back still.
    const std::vector<int64_t> at = {0, 1, 2, 2, 3, 4, 5, 6, 7, 8, 1, 2, -3600};
    std::map<std::string, std::string> expected;  // backup name -> content
    for (size_t i = 0; i < at.size(); ++i) {
        now = 1700000000 + at[i];
        std::string name = "a.cfg.bak-" + format_local(local_now(), "%Y%m%d-%H%M%S");
        for (int n = 1; expected.count(name); ++n)
            name = "a.cfg.bak-" + format_local(local_now(), "%Y%m%d-%H%M%S") + "-" + std::to_string(n);
        expected[name] = "v" + std::to_string(i);
        ASSERT_TRUE(write_mod_config_file(file, "v" + std::to_string(i + 1)).ok()) << i;
    }
    set_clock_seam_for_testing({});
    std::map<std::string, std::string> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        std::string name = e.path().filename().string();
        if (name.starts_with("a.cfg.bak-")) found[name] = read_text(e.path());
    }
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

}  // namespace
}  // namespace vorda
