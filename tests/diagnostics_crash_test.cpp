/*
 * Checks how a BepInEx log becomes a crash report: lines are parsed into problems, narrowed to
 * errors, and matched to the installed mods, with missing dependencies picked out on the side.
 * Most expectations are made twice, once on the separate steps and once through analyse_crash_log
 * on a file, so both ways of reading have to agree. The later tests hold the incremental
 * CrashLogReader and the caching CrashScanner to the answer of a fresh whole reading while
 * counting bytes read or mod lists asked for. Scans by profile also depend on crash_seen.json,
 * which holds the log time dismissed for each profile id. The last tests add a PluginIndex, which
 * ties plugin names, GUIDs and namespaces to mods where the mod's own name is not enough.
 */
#include "diagnostics/crash.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "lib/paths.hpp"
#include "ts/client.hpp"
#include "ts/download.hpp"
#include "support/plugin_fixtures.hpp"
#include "support/text_forms.hpp"
#include "support/zip_builder.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {

// Builds a reference from just the fields that matching looks at. Mods are enabled unless a test
// says otherwise, because a disabled one is never blamed and would quietly empty the expected
// list.
ModRef mod(std::string ns, std::string name, std::string version, bool enabled = true) {
    ModRef m;
    m.namespace_ = std::move(ns);
    m.name = std::move(name);
    m.version = std::move(version);
    m.enabled = enabled;
    return m;
}

// Shared by many tests, some of which change a copy by position: mods[0] has to stay MoreCompany.
// The BepInExPack entry also shows that lines logged by BepInEx itself do not make the pack a
// suspect.
const std::vector<ModRef> kMods = {
    mod("notnotnotswipez", "MoreCompany", "1.7.2"),
    mod("Evaisa", "LethalLib", "0.14.2"),
    mod("BepInEx", "BepInExPack", "5.4.2100"),
    mod("Sligili", "More_Emotes", "1.3.3", /*enabled=*/false),
};

// A log as BepInEx 5 writes it: padded levels, Unity's own lines under the
// source "Unity Log", stack traces on lines of their own.
const std::string kLog =
    "[Message:   BepInEx] BepInEx 5.4.21.0 - Lethal Company (11/5/2023 4:12:33 PM)\n"
    "[Info   :   BepInEx] Running under Unity v2022.3.9.2830344\n"
    "[Info   :   BepInEx] Loading [MoreCompany 1.7.2]\n"
    "[Error  : Unity Log] NullReferenceException: Object reference not set to an instance of an object\n"
    "Stack trace:\n"
    "MoreCompany.Patches.HUDManagerPatch.Postfix (HUDManager __instance) (at <4a7d2f1e>:0)\n"
    "[Error  :notnotnotswipez.MoreCompany] Failed to patch HUDManager.Update\n"
    "[Warning:  LethalLib] Evaisa-LethalLib-0.14.2 registered 3 items late\n"
    "[Error  :   BepInEx] Error loading [More_Emotes 1.3.3]: Sligili-More_Emotes is missing\r\n"
    "[Fatal  :   BepInEx] Could not load [MoreCompany.dll]: TypeLoadException\n"
    "[Error  :MoreCompany] Failed again\n"
    "[Error  :  LethalLib] EVAISA-LETHALLIB threw in NetworkPrefab registration\n"
    "[Debug  :   BepInEx] Chainloader startup complete\n";

// Sets access and modification time alike, down to the nanosecond. The reports carry the log's
// time in nanoseconds and dismissal compares it, so the tests need times that do not depend on the
// clock.
void set_mtime(const fs::path& p, int64_t sec, long nsec) {
    struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

}  // namespace

// Each line of this log tries one rule of the parser. The long words error and warning are taken
// in any case, the one-letter levels in upper case alone, and a header must start at the first
// column and close its bracket. A line starting with "[" ends the trace before it even when it is
// no problem itself, which is why the indented line after "[fatal:Baz]" belongs to nothing.
TEST(LogProblems, ParsesOnlyProblemLines) {
    auto p = parse_log_problems(
        "[Error  :  Foo] boom \r\n"
        "[E:Bar]x\n"
        "[W] no source\n"
        "[Warning:Baz] careful\n"
        "[fatal:Baz] lower-case fatal is not a level\n"
        " [Error:Foo] leading blank\n"
        "[ERROR:Foo] any case error\n"
        "[wArNiNg:Foo] any case warning\n"
        "[e:Foo] lower-case one-letter level is not a level\n"
        "[Error:Foo no closing bracket\n"
        "[Info   :Foo] info\n"
        "[Error:Foo] a:b\n"
        "continuation line [Error:Foo] inside\r\n"
        "\n"
        "  at Foo.Bar.Baz () [0x00000] in <abc>:0\n"
        "[Message:Foo] ends the trace\n"
        "not a trace: no problem line before it\n");
    // Seventeen lines give seven problems: Error, E, W, Warning, ERROR, wArNiNg and the last
    // Error. The others are refused headers, lines of other levels, trace lines or blanks.
    ASSERT_EQ(p.size(), 7u);
    // The fields are level, source, message, trace and time. Padding after the level and before
    // the source is dropped, and so are the blank and the carriage return at the end of the
    // message.
    EXPECT_EQ(p[0], (LogProblem{"Error", "Foo", "boom", {}, ""}));
    EXPECT_EQ(p[1], (LogProblem{"E", "Bar", "x", {}, ""}));
    // A header without a colon is still a problem; its source is then empty.
    EXPECT_EQ(p[2], (LogProblem{"W", "", "no source", {}, ""}));
    EXPECT_EQ(p[3].level, "Warning");
    EXPECT_EQ(p[4].level, "ERROR");
    EXPECT_EQ(p[5].level, "wArNiNg");
    // The lines up to the next "[" line are the problem's trace, trimmed, the blank one left out.
    EXPECT_EQ(p[6], (LogProblem{"Error", "Foo", "a:b",
                                {"continuation line [Error:Foo] inside", "at Foo.Bar.Baz () [0x00000] in <abc>:0"}, ""}));

    // Of the seven, W, Warning and wArNiNg fall out here, which leaves four. The matching
    // functions are given the result of this step, so a warning that names a mod cannot raise its
    // count.
    auto errors = keep_crash_candidates(p);
    ASSERT_EQ(errors.size(), 4u);  // Error, E, ERROR, Error; never the warnings
    // No Fatal line was accepted from the log above, so the level is tried on a problem made by
    // hand.
    EXPECT_TRUE(is_error_level_word(LogProblem{"Fatal", "", "", {}, ""}));
    EXPECT_FALSE(is_error_level_word(LogProblem{"W", "", "", {}, ""}));
}

// Six of the log's lines are errors: five at level Error and one Fatal. The LethalLib warning is
// gone before matching, so that mod keeps a count of 1 although two lines name it.
TEST(CrashMatch, GroupsErrorLinesByModAndSortsThem) {
    auto errors = keep_crash_candidates(parse_log_problems(kLog));
    ASSERT_EQ(errors.size(), 6u);
    auto suspects = match_mods_in_log_errors(kMods, errors);
    ASSERT_EQ(suspects.size(), 2u);
    // Unity's stack frame of a MoreCompany type, the id with a dot, the .dll
    // name and the bare name as the source all count.
    EXPECT_EQ(suspects[0].first.name, "MoreCompany");
    // The count is of problems and not of mentions: the Unity exception by its trace, the failed
    // patch by its source, the Fatal line by the .dll name, and the "Failed again" line by its
    // bare source.
    EXPECT_EQ(suspects[0].second, 4u);
    EXPECT_EQ(suspects[1].first.name, "LethalLib");  // upper-case spelling matches
    EXPECT_EQ(suspects[1].second, 1u);
    // The disabled mod is named by an error line but is never a suspect.
    for (const auto& s : suspects) EXPECT_TRUE(s.first.enabled);
}

// One line naming zed.dll fits all three mods, since names are compared without regard to case,
// and each gets a count of 1. The full name then decides by bytes: B is 0x42, a is 0x61, b is
// 0x62. An order that ignored case would put a-zed first, and an order without a tie rule could
// change between runs.
TEST(CrashMatch, TiesGoByByteOrderOfTheFullName) {
    std::vector<ModRef> mods = {mod("b", "Zed", "1"), mod("a", "zed", "1"), mod("B", "Zed", "1")};
    std::vector<LogProblem> errors = {{"Error", "", "zed.dll failed", {}, ""}};
    auto s = match_mods_in_log_errors(mods, errors);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].first.full_name(), "B-Zed-1");
    EXPECT_EQ(s[1].first.full_name(), "a-zed-1");
    EXPECT_EQ(s[2].first.full_name(), "b-Zed-1");
}

// Real BepInEx lines name a plugin by its display name, its log source, a
// "Plugin:" field or the types of its stack frames. Each case is read as
// lines and as a log file (the scan's streaming reading).
TEST(CrashMatch, NamesTheModAsRealBepInExLinesNameIt) {
    // The names are chosen so that the log's spelling differs from the package's: "Buffed
    // Presents" for BuffedPresents, "lethal_bots" for LethalBots, "Quiet Mod" for Quiet_Mod.
    // Blanks, underscores, hyphens and case must not matter, while the name as a whole must still
    // fit, so BuffedPresentsPlus is another plugin.
    const std::vector<ModRef> mods = {
        mod("RedCrowbar", "BuffedPresents", "0.0.5"),     mod("bizzlemip", "BiggerLobby", "2.6.0"),
        mod("IAmBatby", "LethalLevelLoader", "1.3.10"),    mod("TRizzle", "LethalBots", "1.0.0"),
        mod("ButteryStancakes", "EnemySoundFixes", "1.5.0"), mod("Ns", "Quiet_Mod", "1.0.0", /*enabled=*/false),
    };
    struct Case {
        const char* name;
        std::string log;
        // Order counts here. In the case with Unity and Mono frames both problems hold an
        // EnemySoundFixes frame and one holds a LethalBots frame, so the counts are 2 and 1 and
        // EnemySoundFixes comes first.
        std::vector<std::string> blamed;  // full names, most lines first
    };
    // A frame of the game itself. It stands above the mod's frame in one case and alone in
    // another, and it must add no suspect in either.
    const std::string frame_game = "GameNetcodeStuff.PlayerControllerB.Update () (at <9a7a1c2e>:0)\n";
    // No index is passed in this test, so a type names a mod by its first segment alone:
    // EnemySoundFixes.Patches.X does, Foo.EnemySoundFixes.Bar does not. The cases with an empty
    // list are as important as the others, because they keep ordinary words, warnings and the
    // game's own frames from blaming a mod.
    const std::vector<Case> cases = {
        {"display name of Could not load",
         "[Error  :   BepInEx] Could not load [Buffed Presents 0.0.5] because it is incompatible with: LethalPresents\n",
         {"RedCrowbar-BuffedPresents-0.0.5"}},
        {"Plugin: field", "[Fatal  :LethalExpansion] Plugin: BiggerLobby - Version: 2.6.0 - Compatibility: critical\n",
         {"bizzlemip-BiggerLobby-2.6.0"}},
        {"missing dependencies",
         "[Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has missing dependencies: "
         "MaxWasUnavailable.LethalModDataLib\n",
         {"IAmBatby-LethalLevelLoader-1.3.10"}},
        {"source", "[Error  :LethalBots] Bot slop failed to find a path\n", {"TRizzle-LethalBots-1.0.0"}},
        {"source spelt with _ and -, other case", "[Error  :lethal_bots] a\n[Error  :Lethal-Bots] b\n",
         {"TRizzle-LethalBots-1.0.0"}},
        {"Error while running, in the message",
         "[Error  :  HarmonyX] Error while running static void EnemySoundFixes.Patches.GeneralPatches::"
         "PlayerPostfix(GameNetcodeStuff.PlayerControllerB)\n",
         {"ButteryStancakes-EnemySoundFixes-1.5.0"}},
        {"Error while running, on the line after",
         "[Error  : Unity Log] InvalidProgramException\n"
         "Error while running static void EnemySoundFixes.Patches.GeneralPatches::PlayerPostfix()\n",
         {"ButteryStancakes-EnemySoundFixes-1.5.0"}},
        {"Unity and Mono stack frames",
         "[Error  : Unity Log] NullReferenceException: Object reference not set to an instance of an object\n"
         "Stack trace:\n" + frame_game +
         "EnemySoundFixes.Patches.GeneralPatches.Foo (GameNetcodeStuff.PlayerControllerB __instance) (at <x>:0)\n"
         "[Error  : Unity Log] NullReferenceException\n"
         "  at (wrapper dynamic-method) GameNetcodeStuff.PlayerControllerB.DMD<GameNetcodeStuff.PlayerControllerB::"
         "Update>(GameNetcodeStuff.PlayerControllerB)\n"
         "  at LethalBots.AI.BotAI.Update () [0x00000] in <x>:0\n"
         "  at EnemySoundFixes.Patches.GeneralPatches.Foo () [0x00000] in <x>:0\n",
         {"ButteryStancakes-EnemySoundFixes-1.5.0", "TRizzle-LethalBots-1.0.0"}},
        // Nothing the log does not name as a plugin is blamed.
        {"the game's own frames", "[Error  : Unity Log] NullReferenceException\nStack trace:\n" + frame_game, {}},
        {"the name inside a sentence", "[Error  :  Foo] the buffed presents and lethal bots were late\n", {}},
        {"a later segment of a type", "[Error  : Unity Log] x\n  at Foo.EnemySoundFixes.Bar () [0x0] in <x>:0\n", {}},
        {"another plugin not loaded", "[Error  :   BepInEx] Could not load [BuffedPresentsPlus 1.0.0] because ...\n", {}},
        {"a warning and its trace",
         "[Warning:LethalBots] slow\n  at EnemySoundFixes.Patches.GeneralPatches.Foo () [0x0] in <x>:0\n", {}},
        {"a frame after a line that is no problem",
         "[Info   :   BepInEx] Loading [Buffed Presents 0.0.5]\n  at EnemySoundFixes.Patches.X.Y () [0x0] in <x>:0\n", {}},
        {"a disabled mod", "[Error  :Quiet Mod] failed\n", {}},
    };
    // One directory serves all cases; each writes its log over the one before, and
    // analyse_crash_log starts afresh on every call.
    TempDir t;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> got;
        for (const auto& [m, n] : match_mods_in_log_errors(mods, keep_crash_candidates(parse_log_problems(c.log))))
            got.push_back(m.full_name());
        EXPECT_EQ(got, c.blamed);

        write_text(t / "LogOutput.log", c.log);
        // A log whose errors name no enabled mod gives no report at all. The list then stays
        // empty, which is just what the cases without a blamed mod expect.
        auto report = analyse_crash_log(t / "LogOutput.log", mods);
        std::vector<std::string> reported;
        if (report)
            for (const auto& [m, n] : report->suspects) reported.push_back(m.full_name());
        EXPECT_EQ(reported, c.blamed);
    }
}

// A dependency is left out when an enabled mod provides it in a version that will do. LethalLib is
// such a one. CSync 4.1.0 is enabled but the log asks for v5.0.0 or newer, so it is listed, and
// CSync_Old is listed because it is disabled.
TEST(CrashMatch, NamesMissingDependenciesNoEnabledModProvides) {
    const std::vector<ModRef> mods = {mod("IAmBatby", "LethalLevelLoader", "1.3.10"), mod("Evaisa", "LethalLib", "0.16.1"),
                                      mod("Sigurd", "CSync", "4.1.0"), mod("Owen3H", "CSync_Old", "1.0.0", false)};
    // The second line repeats a dependency of the first and must not list it twice. The third is a
    // warning and is dropped before its dependency is looked at. The \r\n endings check that no
    // carriage return sticks to the last id of a line.
    const std::string log =
        "[Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has missing dependencies: "
        "MaxWasUnavailable.LethalModDataLib, evaisa.lethallib, com.sigurd.csync (v5.0.0 or newer), owen3h.csync_old\r\n"
        "[Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has missing dependencies: "
        "MaxWasUnavailable.LethalModDataLib\r\n"
        "[Warning:   BepInEx] Could not load [Other 1.0.0] because it has missing dependencies: warned.about\r\n";
    // The last two fields, the installed provider and the package to install, stay empty here: no
    // PluginIndex is given, and they are not filled without one.
    const std::vector<MissingDependency> want = {{"LethalLevelLoader 1.3.10", "MaxWasUnavailable.LethalModDataLib", std::nullopt, ""},
                                                 {"LethalLevelLoader 1.3.10", "com.sigurd.csync", std::nullopt, ""},
                                                 {"LethalLevelLoader 1.3.10", "owen3h.csync_old", std::nullopt, ""}};
    EXPECT_EQ(missing_dependencies_in_log_errors(mods, keep_crash_candidates(parse_log_problems(log))), want);
    TempDir t;
    write_text(t / "LogOutput.log", log);
    auto report = analyse_crash_log(t / "LogOutput.log", mods);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->missing_dependencies, want);
    // Both error lines name the plugin that was not loaded; the installed
    // dependencies named by their ids count once.
    ASSERT_EQ(report->suspects.size(), 3u);
    // The loader is named by two error lines and the warning is about another plugin, so its count
    // is 2. LethalLib and CSync follow with the one line that gives their ids; the disabled
    // CSync_Old is no suspect.
    EXPECT_EQ(report->suspects[0], std::make_pair(mods[0], uint64_t{2}));
}

// A user name in a Windows code page: the line reads as written and the log
// is read on, as the other log readers read it.
TEST(CrashAnalyse, ACodePageLineReadsAsWrittenAndTheLogStillCounts) {
    TempDir t;
    // None of these bad bytes is valid UTF-8 where it stands: \xE9 is followed by plain
    // characters, and \xC3 opens a two-byte sequence that the blank breaks off. The first bad line
    // is an Info line, so a reader that gave up there would find no error at all.
    write_text(t / "LogOutput.log",
               "[Info   :   BepInEx] Loading C:\\Users\\Ren\xE9\\AppData\n"
               "[Error  :LethalLib] failed for Ren\xE9\r\n"
               "[Error  :  Other] \xC3 cut\n"
               "[Error  :MoreCompany.dll] after the bad bytes\n");
    auto r = analyse_crash_log(t / "LogOutput.log", kMods);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_count, 3u);
    // Each bad byte is shown as the character with the same number, \xE9 as U+00E9 and \xC3 as
    // U+00C3. Shown lines also lose the padding: "[Error  :LethalLib]" becomes "[Error:
    // LethalLib]".
    EXPECT_EQ(r->error_lines, (std::vector<std::string>{"[Error: LethalLib] failed for Ren\u00e9",
                                                        "[Error: Other] \u00c3 cut",
                                                        "[Error: MoreCompany.dll] after the bad bytes"}));
    // LethalLib and MoreCompany, the latter from the line after the bad bytes. "Other" counts as
    // an error but fits no mod.
    ASSERT_EQ(r->suspects.size(), 2u);
}

// The message has 300 characters in 450 bytes, because é takes two bytes in UTF-8. A limit counted
// in bytes would cut at another place and might split a character.
TEST(CrashAnalyse, CountsAllErrorsShowsFiveCutsLongMessages) {
    TempDir t;
    std::string log;
    std::string long_msg;
    for (int i = 0; i < 150; ++i) long_msg += "é";
    for (int i = 0; i < 150; ++i) long_msg += "x";
    log += "[Error  :MoreCompany.dll] " + long_msg + "\n";
    // Six short errors after the long one make seven in all, two more than a report shows.
    for (int i = 1; i < 7; ++i) log += "[Error  :Other] line " + std::to_string(i) + "\n";
    write_text(t / "LogOutput.log", log);
    set_mtime(t / "LogOutput.log", 1700000000, 123);
    auto r = analyse_crash_log(t / "LogOutput.log", kMods);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->error_count, 7u);
    ASSERT_EQ(r->error_lines.size(), 5u);
    // The first 240 characters are 150 é of two bytes and 90 x of one, so 390 bytes. The limit is
    // on the message; the "[Error: MoreCompany.dll] " before it comes on top.
    std::string cut = long_msg.substr(0, 150 * 2 + 90);  // 240 characters
    EXPECT_EQ(r->error_lines[0], "[Error: MoreCompany.dll] " + cut);
    EXPECT_EQ(r->error_lines[4], "[Error: Other] line 4");
    // Seconds and nanoseconds are joined into one unsigned 64-bit number. The odd 123 shows that
    // the part below a second is not lost, without which two runs within one second could look the
    // same.
    EXPECT_EQ(r->log_mtime_ns, 1700000000ull * 1000000000ull + 123);
    ASSERT_EQ(r->suspects.size(), 1u);
    EXPECT_EQ(r->suspects[0].second, 1u);
}

// Three ways to have nothing to report: no file, errors that name no installed mod, and a line
// that names a mod but is only a warning.
TEST(CrashAnalyse, NoReportCases) {
    TempDir t;
    EXPECT_FALSE(analyse_crash_log(t / "missing.log", kMods));
    write_text(t / "a.log", "[Error  :Nobody] failed\n[Fatal:Else] gone\n");
    EXPECT_FALSE(analyse_crash_log(t / "a.log", kMods));
    write_text(t / "c.log", "[Warning:MoreCompany.dll] only a warning\n");
    EXPECT_FALSE(analyse_crash_log(t / "c.log", kMods));
}

// A log is hidden while its time is not later than the one stored for the profile, so storing
// exactly the report's time hides it. The TempHome comes first, because crash_seen.json is written
// to and read from its config directory.
TEST(CrashScan, DismissedLogsStayHiddenUntilANewerLog) {
    TempHome home;
    Profile p;
    p.id = "0123abcd";
    p.path = home.root() / "profile";
    fs::path log = p.path / "BepInEx/LogOutput.log";
    EXPECT_FALSE(scan_crash_log(p, kMods));  // no log yet

    write_text(log, kLog);
    set_mtime(log, 1700000000, 500);
    auto r = scan_crash_log(p, kMods);
    ASSERT_TRUE(r);
    // Taken from the report and not worked out anew: it is the value a caller gets to hand back
    // when the user dismisses the report.
    const uint64_t t = r->log_mtime_ns;

    ASSERT_TRUE(mark_crash_seen(p.id, t).ok());
    EXPECT_FALSE(scan_crash_log(p, kMods));
    // The stored time is replaced even by an earlier one. With t - 1 stored the log is newer again
    // and the report returns.
    ASSERT_TRUE(mark_crash_seen(p.id, t - 1).ok());
    EXPECT_TRUE(scan_crash_log(p, kMods));

    // A second profile id, to show that marking one profile keeps the entry of the other.
    ASSERT_TRUE(mark_crash_seen("ffff0000", 42).ok());
    ASSERT_TRUE(mark_crash_seen(p.id, t).ok());
    fs::path seen = home.config() / "crash_seen.json";
    // The exact text is compared, so the two-blank indent, the key order and the lack of a final
    // newline are all part of what is checked.
    EXPECT_EQ(read_text(seen), "{\n  \"0123abcd\": " + std::to_string(t) + ",\n  \"ffff0000\": 42\n}");
    struct stat st {};
    ::stat(seen.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A newer run of the game brings the report back.
    set_mtime(log, 1700000001, 0);
    // The new time is one second up with no nanoseconds. That is later as a whole even though its
    // nanosecond part went from 500 down to 0, so the parts must not be compared separately.
    EXPECT_TRUE(scan_crash_log(p, kMods));
}

// The texts fail in different ways: no JSON, JSON of the wrong kind, a negative time, and a number
// beyond 64 bits with text after the end. In each case the user sees the report again instead of
// an error.
TEST(CrashScan, MalformedSeenFileCountsAsEmptyAndIsReplaced) {
    TempHome home;
    Profile p;
    p.id = "0123abcd";
    p.path = home.root() / "profile";
    write_text(p.path / "BepInEx/LogOutput.log", kLog);
    for (std::string bad : {"not json", "[]", "{\"0123abcd\": -1}", "{\"0123abcd\": 99999999999999999999} x"}) {
        write_text(home.config() / "crash_seen.json", bad);
        // Reading must leave the bad file where it is. Only the later mark_crash_seen, which has
        // to write, puts it aside.
        EXPECT_TRUE(read_crash_seen(home.config() / "crash_seen.json").empty()) << bad;
        EXPECT_TRUE(scan_crash_log(p, kMods)) << bad;
    }
    // At this point the file holds the last text of the loop, so that is the one expected in the
    // copy put aside.
    ASSERT_TRUE(mark_crash_seen("0123abcd", 7).ok());
    EXPECT_EQ(read_text(home.config() / "crash_seen.json"), "{\n  \"0123abcd\": 7\n}");
    // The unreadable text was kept aside, not overwritten.
    int kept = 0;
    // The names are matched by their beginning because what follows "broken-" is not fixed.
    // Exactly one copy is expected although four bad texts were read, since just one write took
    // place.
    for (const auto& e : fs::directory_iterator(home.config()))
        if (e.path().filename().string().rfind("crash_seen.json.broken-", 0) == 0) {
            ++kept;
            EXPECT_EQ(read_text(e.path()), "{\"0123abcd\": 99999999999999999999} x");
        }
    EXPECT_EQ(kept, 1);
}

namespace {

// Opening for append keeps the same file and its earlier bytes, which is what lets the incremental
// reader take just the added part. Binary mode writes the bytes as given, bad ones included.
void append_text(const fs::path& p, const std::string& s) {
    std::ofstream f(p, std::ios::binary | std::ios::app);
    f << s;
}

// The step name goes into every message, as one test calls this many times. The first check makes
// sure both reports are there or both are not, so looking at got alone is enough before want is
// read.
void expect_same_report(const std::optional<CrashReport>& got, const std::optional<CrashReport>& want,
                        const std::string& step) {
    ASSERT_EQ(got.has_value(), want.has_value()) << step;
    if (!got) return;
    EXPECT_EQ(got->suspects, want->suspects) << step;
    EXPECT_EQ(got->error_lines, want->error_lines) << step;
    EXPECT_EQ(got->error_count, want->error_count) << step;
    EXPECT_EQ(got->log_mtime_ns, want->log_mtime_ns) << step;
}

}  // namespace

// A report pending for a large log: each scan reads what was added since the
// one before (and a few kilobytes to see it is the same file), and every scan
// gives what a whole reading of the log gives, whatever happened to the file.
TEST(CrashLogReader, ReadsWhatWasAddedAndReportsAsAWholeReading) {
    TempDir t;
    const fs::path log = t / "LogOutput.log";
    std::string filler;
    // About 2 MiB of Info lines behind the errors of kLog. The errors sit at the very start, so a
    // reader that looks just at the end must remember them, and a needless whole reading stands
    // out clearly in the byte count.
    for (int i = 0; filler.size() < (2u << 20); ++i)
        filler += "[Info   :   BepInEx] Loading [Plugin" + std::to_string(i) + " 1.0.0]\n";
    const std::string big = kLog + filler;
    write_text(log, big);

    CrashLogReader reader;
    std::vector<ModRef> mods = kMods;
    uint64_t before = reader.bytes_read();
    // One step: change the file, scan, compare with a whole reading and with
    // the bytes the scan may read at most.
    auto step = [&](const std::string& name, uint64_t max_read, const std::function<void()>& change) {
        // The order matters: change the file, scan, then take the difference in bytes. The
        // comparison with analyse_crash_log comes after the count and uses no reader state, so it
        // cannot disturb the limit.
        change();
        auto got = reader.analyse(log, mods);
        uint64_t read = reader.bytes_read() - before;
        before = reader.bytes_read();
        expect_same_report(got, analyse_crash_log(log, mods), name);
        EXPECT_LE(read, max_read) << name;
        return got;
    };
    // Together 20480 bytes, the room given to a scan for seeing that the file is still the one it
    // knows. Against a log of over 2 MiB this leaves no way to pass by reading everything again.
    const uint64_t checks = 4096 + 16384;
    const std::string more = "[Error  :  LethalLib] Evaisa.LethalLib failed twice\n";

    auto first = step("first scan", big.size(), [] {});
    ASSERT_TRUE(first);
    // The limit in the step is an upper bound; here the first scan must have read the whole log
    // once and no byte twice.
    EXPECT_EQ(reader.bytes_read(), big.size());
    auto again = step("nothing changed", checks, [] {});
    ASSERT_TRUE(again);
    step("a line added", checks + more.size(), [&] { append_text(log, more); });
    // The log now ends inside a line, as it can while the game is writing. The scan must report
    // what a whole reading would, yet not take the half line as finished.
    step("half a line added", checks + 64, [&] { append_text(log, "[Error  :MoreCompany.dll] half"); });
    // The half line has 30 bytes and the rest 6, so 36 in all, and the limit of 64 leaves room to
    // read the line again from its start.
    auto whole = step("the line completed", checks + 64, [&] { append_text(log, " done\n"); });
    ASSERT_TRUE(whole);
    // One for the LethalLib line and one for the completed line. Counting the half line and then
    // the whole one would give three.
    EXPECT_EQ(whole->error_count, first->error_count + 2);
    // The file is unchanged but the suspects depend on the mod list, so what was remembered for
    // the old list no longer holds. The limit allows one whole reading.
    step("other mods", big.size() + 1024, [&] { mods[0].enabled = false; });
    step("a new run, shorter", checks + kLog.size(), [&] { write_text(log, kLog); });
    std::string written;
    // The reader knows a file of kLog's size and finds a longer one, which looks like growth. The
    // early line was changed from Error to Info with text of the same length, 9 characters for 9,
    // so only a look at the content tells that this is another run.
    step("a new run, longer, an early line differs", checks + big.size() + 2 * more.size(), [&] {
        written = big + more + more;
        written.replace(written.find("[Error  :notnotnotswipez"), 9, "[Info   :");
        write_text(log, written);
    });
    // Here the beginning is the same as before and the change lies in the last line already read.
    // Checking just the start of the file would miss it and leave one error too many in the count.
    step("a new run, longer, a line near the end differs", checks + written.size() + more.size(), [&] {
        written.replace(written.rfind("[Error  :  LethalLib]"), 9, "[Info   :");
        write_text(log, written + more);
    });
    // The rename puts a different file under the old name, so nothing remembered about the former
    // one may be carried over.
    step("replaced by another file", big.size() + 1024, [&] {
        write_text(t / "new.log", big);
        fs::rename(t / "new.log", log);
    });
    // This scan runs outside step, so its bytes have to be taken into before by hand; otherwise
    // the next step would be charged for them.
    auto before_bad = reader.analyse(log, mods);
    ASSERT_TRUE(before_bad);
    before = reader.bytes_read();
    // The byte \xff never occurs in UTF-8. It must neither lose the line nor force the whole log
    // to be read again, now or on the good lines that follow.
    auto broken = step("a bad byte added", checks + 64, [&] { append_text(log, "[Error  :MoreCompany.dll] \xff\n"); });
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->error_count, before_bad->error_count + 1);
    step("good lines after the bad byte", checks + more.size(), [&] { append_text(log, more); });
    // With the log gone there is nothing to read, so the limit is zero. The next step allows just
    // the size of the new log and no checks, because the reader has nothing left to compare it
    // with.
    step("no log", 0, [&] { fs::remove(log); });
    step("a log again", kLog.size(), [&] { write_text(log, kLog); });
}

// The desktop scans the selected profile every few seconds: the mods are
// listed (and the log read) only after the log or the mod folders changed,
// and each answer is the one a fresh look gives.
TEST(CrashScanner, ListsTheModsOnlyWhenTheLogOrTheModFoldersChange) {
    TempHome home;
    Profile p;
    p.id = "0123abcd";
    p.path = home.root() / "profile";
    const fs::path log = p.path / "BepInEx/LogOutput.log";
    const fs::path more = p.path / "BepInEx/plugins/notnotnotswipez-MoreCompany";
    // The manifest gives the profile a real mod folder, which is renamed in and added to below to
    // see whether the scanner notices.
    write_text(more / "manifest.json", "{}");
    write_text(log, kLog);

    std::vector<ModRef> mods = kMods;
    // The scanner asks for the mods through a callback, and this counts the calls. It is the
    // measure of work in this test, as the bytes read are in the one before.
    int listed = 0;
    bool readable = true;
    CrashScanner scanner;
    auto scan = [&] {
        return scanner.scan(p, [&]() -> std::optional<std::vector<ModRef>> {
            ++listed;
            if (!readable) return std::nullopt;
            return mods;
        });
    };
    // Scans exactly once and checks two things: how often the mods have been listed so far, in
    // total, and that a remembered answer equals a fresh one.
    auto expect_fresh = [&](const std::string& step, int listings) {
        auto got = scan();
        EXPECT_EQ(listed, listings) << step;
        expect_same_report(got, analyse_crash_log(log, mods), step);
    };

    expect_fresh("first scan", 1);
    expect_fresh("nothing changed", 1);
    expect_fresh("still nothing", 1);

    append_text(log, "[Error  :   BepInEx] LethalLib.dll failed\n");
    expect_fresh("the log grew", 2);
    // Six errors from kLog and the added one. This further scan finds nothing changed, so the
    // number of listings stays at 2.
    EXPECT_EQ(scan()->error_count, 7u);
    EXPECT_EQ(listed, 2);

    // A mod disabled by renaming its manifest, then a mod folder added.
    fs::rename(more / "manifest.json", more / "manifest.json.old");
    // The callback hands out this list, so it has to follow the change on disk. The rename alters
    // the mod's own folder and not the plugins folder above it, so watching the upper folder alone
    // would keep the old list.
    mods[0].enabled = false;
    expect_fresh("a mod was disabled", 3);
    write_text(p.path / "BepInEx/plugins/Evaisa-LethalLib/manifest.json", "{}");
    expect_fresh("a mod folder came", 4);
    expect_fresh("and stays", 4);

    // A dismissed log needs no mod list; an unreadable one gives no report
    // and is asked for again.
    auto report = scan();
    ASSERT_TRUE(report);
    // Dismissal is checked before the mods are asked for, so the scan that follows returns nothing
    // and the count stays at 4.
    ASSERT_TRUE(mark_crash_seen(p.id, report->log_mtime_ns).ok());
    EXPECT_FALSE(scan());
    EXPECT_EQ(listed, 4);
    // Storing 0 makes any real log time newer, which undoes the dismissal.
    ASSERT_TRUE(mark_crash_seen(p.id, 0).ok());
    readable = false;
    // The log must grow here: with nothing changed the scanner could answer from what it remembers
    // and never see that the list is unreadable.
    append_text(log, "[Error  :MoreCompany] once more\n");
    EXPECT_FALSE(scan());
    EXPECT_FALSE(scan());
    // Two failed scans, two calls. A failure is not remembered as an answer, so the report can
    // come back as soon as the mods can be read.
    EXPECT_EQ(listed, 6);
}

// A logging mod writes the time before each of BepInEx's lines. Every reader
// of problem lines (the parser, the whole reading and the streaming one) gives
// for such a log what it gives for the same log without the times, and the
// time stays on the lines it shows.
TEST(LogProblems, ALeadingTimeChangesNothingButTheShownLine) {
    // The_Doctor_Addon is written "The Doctor Addon" in the log, so this also checks name matching
    // behind a time.
    const std::vector<ModRef> mods = {mod("IAmBatby", "LethalLevelLoader", "1.3.10"), mod("Lega", "The_Doctor_Addon", "1.0.0"),
                                      mod("notnotnotswipez", "MoreCompany", "1.7.2"), mod("Evaisa", "LethalLib", "0.14.2")};
    const std::string plain =
        kLog +
        "[Error  :   BepInEx] Could not load [The Doctor Addon 1.0.0] because it has missing dependencies: "
        "Lega.AddonFusion\r\n"
        "[Error  : Unity Log] NullReferenceException\n"
        "  at MoreCompany.Patches.Foo.Bar () [0x00000] in <abc>:0\n"
        "[Message:   BepInEx] Chainloader ready\n"
        "  not a trace of anything\n";
    // Each header line gets a time; the trace lines stay as they are.
    auto with_times = [](std::string_view text, std::string_view stamp) {
        std::string out;
        size_t n = 0;
        for (size_t start = 0; start < text.size();) {
            size_t nl = text.find('\n', start);
            std::string_view line = text.substr(start, nl == std::string_view::npos ? nl : nl - start + 1);
            // Each stamp lacks its last digit, which the line number supplies: the fourth header
            // turns "02:06:1" into "02:06:13". Taking it modulo 10 keeps it to one digit, so the
            // time stays well formed however long the log is.
            if (line.starts_with("[")) out += fmt::format("[{}{}] ", stamp, n++ % 10);
            out += line;
            start += line.size();
        }
        return out;
    };
    // Works on a copy and empties just the time. Whatever else differed from the log without times
    // would still make the comparison fail.
    auto without_time = [](std::vector<LogProblem> v) {
        for (LogProblem& p : v) p.time.clear();
        return v;
    };
    // Removes "[time] " by searching for "] [" and cutting two characters past its start, so that
    // "[02:06:13] [Error: Foo] x" becomes "[Error: Foo] x". It checks the stamp first, as a line
    // shown without its time has to fail.
    auto cut_times = [](std::vector<std::string> lines, std::string_view stamp) {
        for (std::string& l : lines) {
            EXPECT_TRUE(l.starts_with("[" + std::string(stamp))) << l;
            l.erase(0, l.find("] [") + 2);
        }
        return lines;
    };
    for (std::string_view stamp : {"02:06:10.181773", "2024-03-01 02:06:1", "02:06:1"}) {
        SCOPED_TRACE(std::string(stamp));
        const std::string timed = with_times(plain, stamp);
        const std::vector<LogProblem> want = parse_log_problems(plain);
        const std::vector<LogProblem> got = parse_log_problems(timed);
        EXPECT_EQ(without_time(got), want);
        ASSERT_EQ(got.size(), want.size());
        // The first problem is the Unity exception, the fourth header of kLog. Counting from 0
        // gives it the digit 3.
        EXPECT_EQ(got[0].time, std::string(stamp) + "3");
        EXPECT_EQ(got[0].trace, (std::vector<std::string>{
                                    "Stack trace:",
                                    "MoreCompany.Patches.HUDManagerPatch.Postfix (HUDManager __instance) (at <4a7d2f1e>:0)"}));
        EXPECT_EQ(format_log_problem(got[0], 240),
                  "[" + std::string(stamp) + "3] [Error: Unity Log] NullReferenceException: Object reference not set "
                                             "to an instance of an object");

        TempDir t;
        write_text(t / "plain.log", plain);
        // The file is cut in the middle without regard to line ends, so the streaming reader may
        // have to go on inside a line or a time.
        write_text(t / "timed.log", timed.substr(0, timed.size() / 2));
        // The streaming reader reads the first half, then what was added.
        CrashLogReader streaming;
        (void)streaming.analyse(t / "timed.log", mods);
        append_text(t / "timed.log", timed.substr(timed.size() / 2));
        // A Windows tool may have saved it in UTF-16: read whole, as one text.
        write_text(t / "timed16.log", vorda::test::utf16_with_bom(timed, true));
        auto a = analyse_crash_log(t / "plain.log", mods);
        for (auto b : {analyse_crash_log(t / "timed.log", mods), streaming.analyse(t / "timed.log", mods),
                       analyse_crash_log(t / "timed16.log", mods)}) {
            ASSERT_TRUE(a && b);
            EXPECT_EQ(b->error_count, a->error_count);
            EXPECT_EQ(b->suspects, a->suspects);
            EXPECT_EQ(b->missing_dependencies, a->missing_dependencies);
            // The loop takes each report by value, so the times can be cut from its lines before
            // they are compared with those of the plain log.
            EXPECT_EQ(cut_times(b->error_lines, stamp), a->error_lines);
        }
        EXPECT_EQ(a->missing_dependencies,
                  (std::vector<MissingDependency>{{"The Doctor Addon 1.0.0", "Lega.AddonFusion", std::nullopt, ""}}));
    }
    // Brackets that hold no clock time are no time: the line is as before.
    for (std::string_view line : {"[Unity] [Error: Foo] x", "[12] [Error: Foo] x", "[1:2:a] [Error: Foo] x"})
        EXPECT_FALSE(parse_log_problem_line(line)) << line;
}

namespace {

// What the index knows of one mod: the plugins it declares, the namespaces of its code, its types
// outside any namespace, and the packages it depends on. The last two are rare, so they may be
// left out.
ModPlugins indexed(ModRef m, std::vector<DeclaredPlugin> plugins, std::vector<std::string> namespaces,
                   std::vector<std::string> global_types = {}, std::vector<std::string> dependencies = {}) {
    return ModPlugins{std::move(m), std::move(plugins), std::move(namespaces), std::move(global_types),
                      std::move(dependencies)};
}

DeclaredPlugin plugin(std::string guid, std::string name) { return DeclaredPlugin{guid, name, "1.0.0", "", {}, {}}; }

// The position matters: test_index and the expected values below refer to these mods by number.
// Numbers 6 and 8 are disabled.
const std::vector<ModRef> kIndexedMods = {
    mod("Electric131", "OuijaBoard", "1.5.0"),      mod("Evaisa", "LethalThings", "0.10.7"),
    mod("Evaisa", "LethalLib", "0.16.1"),           mod("RugbugRedfern", "Skinwalkers", "5.0.0"),
    mod("Someone", "GlobalMod", "1.0.0"),           mod("notnotnotswipez", "MoreCompany", "1.7.2"),
    mod("Old", "Disabled", "1.0.0", false),         mod("IAmBatby", "LethalLevelLoader", "1.3.10"),
    mod("MaxWasUnavailable", "LethalModDataLib", "1.2.0", false),
};

// Several mods are built so that the name alone would fail: OuijaBoard's code lives in
// LCOuijaBoard, and Skinwalkers declares a plugin called SkinwalkerMod. MoreCompany has an empty
// entry, which must send the matcher back to the name rule for it.
PluginIndex test_index() {
    return PluginIndex({
        indexed(kIndexedMods[0], {plugin("Electric131.OuijaBoard", "OuijaBoard")}, {"LCOuijaBoard"}),
        indexed(kIndexedMods[1], {plugin("evaisa.lethalthings", "LethalThings")},
                {"LethalThings", "LethalThings.Patches"}),
        indexed(kIndexedMods[2], {plugin("evaisa.lethallib", "LethalLib")}, {"LethalLib", "LethalLib.Modules"}),
        indexed(kIndexedMods[3], {plugin("RugbugRedfern.SkinwalkerMod", "SkinwalkerMod")}, {"SkinwalkerMod"}),
        indexed(kIndexedMods[4], {plugin("someone.globalmod", "Global Mod")}, {}, {"GlobalThing"}),
        indexed(kIndexedMods[5], {}, {}),  // its assemblies could not be read
        indexed(kIndexedMods[6], {plugin("old.disabled", "Disabled")}, {"OldStuff"}),
        indexed(kIndexedMods[7], {plugin("imabatby.lethallevelloader", "LethalLevelLoader")}, {"LethalLevelLoader"},
                {}, {"MaxWasUnavailable-LethalModDataLib-1.2.0", "Sigurd-CSync-5.0.1"}),
        indexed(kIndexedMods[8], {plugin("MaxWasUnavailable.LethalModDataLib", "LethalModDataLib")},
                {"LethalModDataLib"}),
    });
}

}  // namespace

// A trace names the code that threw at its top and the hooks that called it
// below: the top-most frame of any installed plugin names its mod, and that
// mod alone. Each case is a problem line and its trace as BepInEx, Mono,
// MonoMod, Harmony and Unity write them.
TEST(CrashMatch, TheTopMostPluginFrameNamesItsModAlone) {
    const PluginIndex index = test_index();
    struct Case {
        const char* name;
        std::string log;
        std::vector<std::string> blamed;
    };
    // This header names no mod, so in the cases that begin with it the blame can come from the
    // trace alone.
    const std::string npe = "[Error  : Unity Log] NullReferenceException: Object reference not set to an instance\n";
    // The expected lists are sorted by name and hold no versions. More than one mod appears only
    // where several lines, or a single incompatibility, name them; a trace by itself gives one mod
    // at most. A disabled mod's frame on top still ends the search, since blaming a caller below
    // would point at the wrong code.
    const std::vector<Case> cases = {
        {"Mono frames, a MonoMod hook below the code that threw",
         npe + "Stack trace:\n"
               "  at LCOuijaBoard.Plugin+StartOfRoundPatch.Update () [0x00012] in <4a7d2f1e>:0\n"
               "  at LethalThings.Patches.Debug.StartOfRound_Update (On.StartOfRound+orig_Update orig, StartOfRound "
               "self) [0x00000] in <abc>:0\n"
               "  at (wrapper dynamic-method) MonoMod.Utils.DynamicMethodDefinition.Hook<StartOfRound::Update>?-1234"
               "(StartOfRound)\n",
         {"Electric131-OuijaBoard"}},
        {"Mono frames with IL offsets, as Unity logs them",
         npe + "LCOuijaBoard.Plugin+StartOfRoundPatch.Update (StartOfRound __instance) (at <4a7d2f1e9b>:IL_0010)\n"
               "LethalThings.Patches.Debug.StartOfRound_Update (StartOfRound self) (at <9f8e>:IL_0002)\n",
         {"Electric131-OuijaBoard"}},
        {"a Harmony patch's dynamic method of the game above a plugin's frame",
         npe + "  at (wrapper dynamic-method) StartOfRound.DMD<StartOfRound::Update>(StartOfRound)\n"
               "  at LethalLib.Modules.Items+<>c__DisplayClass0_0`1[T].<Register>b__0 () [0x0] in <x>:0\n"
               "  at LCOuijaBoard.Plugin.Awake () [0x0] in <x>:0\n",
         {"Evaisa-LethalLib"}},
        {"Unity's Type:Method frames",
         npe + "UnityEngine.Debug:LogError(Object)\n"
               "SkinwalkerMod.SkinwalkerNetworkManager:Update()\n"
               "LethalThings.Patches.Debug:StartOfRound_Update(StartOfRound)\n"
               "StartOfRound:Update()\n",
         {"RugbugRedfern-Skinwalkers"}},
        {"Harmony's own line names the patch that threw",
         "[Error  :  HarmonyX] Error while running static void LethalThings.Patches.Debug::StartOfRound_Update()\n"
         "  at LCOuijaBoard.Plugin.Awake () [0x0] in <x>:0\n",
         {"Evaisa-LethalThings"}},
        {"a type outside any namespace", npe + "  at GlobalThing.Run () [0x0] in <x>:0\n", {"Someone-GlobalMod"}},
        {"the name rule for a mod the index knows nothing of",
         npe + "  at MoreCompany.Patches.HUDManagerPatch.Postfix () [0x0] in <x>:0\n"
               "  at LethalThings.Patches.Debug.StartOfRound_Update () [0x0] in <x>:0\n",
         {"notnotnotswipez-MoreCompany"}},
        {"a disabled mod's frame on top: it is not blamed, and neither are those below",
         npe + "  at OldStuff.Thing.Run () [0x0] in <x>:0\n"
               "  at LethalThings.Patches.Debug.StartOfRound_Update () [0x0] in <x>:0\n",
         {}},
        {"frames of the game alone", npe + "  at StartOfRound.Update () [0x0] in <x>:0\n", {}},
        {"the source field by plugin name and by GUID",
         "[Error  :   SkinwalkerMod] x\n[Error  :evaisa.lethalthings] y\n",
         {"Evaisa-LethalThings", "RugbugRedfern-Skinwalkers"}},
        {"Could not load and Plugin: by plugin name",
         "[Error  :   BepInEx] Could not load [Global Mod 1.0.0] because it has missing dependencies: x.y\n"
         "[Error  :   BepInEx] Plugin: OuijaBoard - failed\n",
         {"Electric131-OuijaBoard", "Someone-GlobalMod"}},
        {"an incompatibility names both plugins",
         "[Error  :   BepInEx] Could not load [SkinwalkerMod 5.0.0] because it is incompatible with: "
         "evaisa.lethallib\n",
         {"Evaisa-LethalLib", "RugbugRedfern-Skinwalkers"}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> got;
        // The problems go in without keep_crash_candidates, which changes nothing as the logs here
        // hold error lines only.
        for (const auto& [m, n] : match_mods_in_log_errors(kIndexedMods, parse_log_problems(c.log), &index))
            got.push_back(m.key());
        // Sorting takes the order out of the comparison: these cases ask which mods are named, not
        // how they rank.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.blamed) << c.name;
    }
}

// The missing dependency names what provides it: an installed mod (a
// disabled one is named so), else the package an installed mod's manifest
// depends on.
TEST(CrashMatch, AMissingDependencyNamesItsProvider) {
    const PluginIndex index = test_index();
    // Five ids go in and four come out. LethalLib is installed and enabled, so it is not missing,
    // while LethalThings 0.10.7 falls short of v9.0.0 and is listed with the installed mod as its
    // provider.
    const std::string log =
        "[Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has missing dependencies: "
        "MaxWasUnavailable.LethalModDataLib, com.sigurd.csync, evaisa.lethallib, evaisa.lethalthings (v9.0.0 or "
        "newer), nobody.knows\n";
    std::vector<MissingDependency> got =
        missing_dependencies_in_log_errors(kIndexedMods, keep_crash_candidates(parse_log_problems(log)), &index);
    const std::string plugin = "LethalLevelLoader 1.3.10";
    // An installed mod goes before a package name: LethalModDataLib is also among the loader's
    // manifest dependencies, yet the disabled mod is given and the package stays empty. For
    // com.sigurd.csync no mod is installed, so the manifest entry Sigurd-CSync-5.0.1 is used.
    EXPECT_EQ(got, (std::vector<MissingDependency>{
                       {plugin, "MaxWasUnavailable.LethalModDataLib", kIndexedMods[8], ""},
                       {plugin, "com.sigurd.csync", std::nullopt, "Sigurd-CSync-5.0.1"},
                       {plugin, "evaisa.lethalthings", kIndexedMods[1], ""},
                       {plugin, "nobody.knows", std::nullopt, ""},
                   }));
}

// The crash of the Ouija board mod on a profile of real assemblies: the
// report names the mod whose code threw, not the hook below it.
TEST(CrashAnalyse, RealAssembliesNameTheModWhoseCodeThrew) {
    VORDA_NEED_PLUGIN_FIXTURES();
    // Not used by name, but it has to live through the test: scan_crash_log looks up dismissed
    // logs in the config directory, which must not be the real one.
    TempHome home;
    TempDir t;
    const fs::path profile = t / "profile";
    const std::vector<ModRef> mods = {mod("Electric131", "OuijaBoard", "1.5.0"), mod("Evaisa", "LethalThings", "0.10.7")};
    fs::create_directories(profile / "BepInEx/plugins/Electric131-OuijaBoard");
    fs::create_directories(profile / "BepInEx/plugins/Evaisa-LethalThings");
    fs::copy_file(plugin_fixture("LCOuijaBoard.dll"), profile / "BepInEx/plugins/Electric131-OuijaBoard/LCOuijaBoard.dll");
    fs::copy_file(plugin_fixture("LethalThings.dll"), profile / "BepInEx/plugins/Evaisa-LethalThings/LethalThings.dll");
    write_text(profile / "BepInEx/LogOutput.log",
               "[02:06:10.1817735] [Error  : Unity Log] NullReferenceException: Object reference not set to an "
               "instance of an object\n"
               "Stack trace:\n"
               "LCOuijaBoard.Plugin+StartOfRoundPatch.Update (StartOfRound __instance) (at <4a7d2f1e9b>:IL_0010)\n"
               "LethalThings.Patches.Debug.StartOfRound_Update (On.StartOfRound+orig_Update orig, StartOfRound self) "
               "(at <9f8e>:IL_0002)\n");
    Profile p;
    p.id = "0000000a";
    p.path = profile;
    // The profile scan works with the assemblies in the plugin folders, which is how it learns
    // that the namespace LCOuijaBoard belongs to the OuijaBoard mod.
    auto report = scan_crash_log(p, mods);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->suspects, (std::vector<std::pair<ModRef, uint64_t>>{{mods[0], 1}}));
    // Without the index, the name rule blames the hook.
    auto old = analyse_crash_log(profile / "BepInEx/LogOutput.log", mods);
    ASSERT_TRUE(old);
    // LCOuijaBoard is not the name OuijaBoard, so the top frame fits no mod by name, and the first
    // segment of the next one fits LethalThings.
    EXPECT_EQ(old->suspects, (std::vector<std::pair<ModRef, uint64_t>>{{mods[1], 1}}));
}

// "Could not load [LethalLevelLoader 1.3.10] because it has missing
// dependencies" on a profile of real assemblies: each GUID names the package
// to install when the facts give one, for sure where the package's downloaded
// archive declares it, as a guess where only its name matches, and not at all
// where neither does.
TEST(CrashAnalyse, RealAssembliesNameThePackageOfAMissingDependency) {
    VORDA_NEED_PLUGIN_FIXTURES();
    TempHome home;
    TempDir t;
    const fs::path profile = t / "profile";
    const fs::path lll = profile / "BepInEx/plugins/IAmBatby-LethalLevelLoader";
    fs::create_directories(lll);
    fs::copy_file(plugin_fixture("LethalLevelLoader.dll"), lll / "LethalLevelLoader.dll");
    // These dependencies are the candidates for the package to install. Neither is in the mod list
    // below, so no installed provider can be given.
    write_text(lll / "manifest.json",
               R"({"name":"LethalLevelLoader","version_number":"1.3.10","dependencies":[)"
               R"("MaxWasUnavailable-LethalModDataLib-1.2.0","an0nymooose-An0n_Patches-1.0.0"]})");
    // The programs' download cache holds the archive of one of them.
    write_zip(package_zip_dir(default_ts_cache_dir()) / "an0nymooose-An0n_Patches-1.0.0.zip",
              {zfile("manifest.json", "{}"), zfile("BepInEx/plugins/An0nPatches.dll", read_text(plugin_fixture("An0nPatches.dll")))});
    write_text(profile / "BepInEx/LogOutput.log",
               "[02:06:10.1817735] [Error  :   BepInEx] Could not load [LethalLevelLoader 1.3.10] because it has "
               "missing dependencies: MaxWasUnavailable.LethalModDataLib, com.an0n.patch, nobody.knows\r\n");
    Profile p;
    p.id = "0000000b";
    p.path = profile;
    const std::vector<ModRef> mods = {mod("IAmBatby", "LethalLevelLoader", "1.3.10")};
    auto report = scan_crash_log(p, mods);
    ASSERT_TRUE(report);
    const std::string plugin = "LethalLevelLoader 1.3.10";
    // The last field is true where the package is certain. The cached archive holds the assembly
    // that declares com.an0n.patch, so that one is sure. For LethalModDataLib there is no archive
    // and just the name fits, so it stays a guess, and nobody.knows fits nothing and gets no
    // package.
    EXPECT_EQ(report->missing_dependencies,
              (std::vector<MissingDependency>{
                  {plugin, "MaxWasUnavailable.LethalModDataLib", std::nullopt, "MaxWasUnavailable-LethalModDataLib-1.2.0", false},
                  {plugin, "com.an0n.patch", std::nullopt, "an0nymooose-An0n_Patches-1.0.0", true},
                  {plugin, "nobody.knows", std::nullopt, "", false},
              }));
}
