/*
 * Runs whole launches against a shell script that plays Steam and records what it was given.
 * LaunchEnv builds the game, its Proton prefix and a modded profile on disk and points VORDA_STEAM
 * at that script; a test changes one part, calls launch_game, waits for the script's last file and
 * then reads the records, the game folder and the reported events. Other tests build the command
 * or the Steam launch options without going through launch_game, and the last ones cover the
 * preflight findings and the text about differences from the modpack. A second launch in the same
 * environment needs a reset first.
 */
#include "launch/launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "launch/launch_process.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "pull/pull.hpp"
#include "scope/scope.hpp"
#include "support/steam_fixture.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {

using Lines = std::vector<std::string>;

Lines split(const std::string& s) {
    Lines out;
    size_t start = 0;
    while (start < s.size()) {
        size_t nl = s.find('\n', start);
        // Without a further newline nl is npos, and substr cuts the far too large length at the
        // end of the text. A newline at the end adds no empty item, but empty lines in between
        // stay: "a\n\nb\n" gives "a", "" and "b".
        out.push_back(s.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return out;
}

// A stand-in for Steam that writes down how it was started.
struct FakeSteam {
    fs::path dir;
    fs::path program;
    explicit FakeSteam(const fs::path& d, const std::string& name = "steam") : dir(d), program(d / name) {
        // The order in the script matters. The .done file comes last, so whoever sees it can read
        // the others in full. The descriptors are read into a variable first, because a redirected
        // printf would show its own output file; $$ still names the main shell inside $( ), so its
        // descriptors are the ones listed. ${WINEDLLOVERRIDES-<unset>} tells an unset variable
        // from an empty one. Field 5 of the stat file is the process group, as long as the
        // program's name holds no blank.
        make_executable(program,
                        "#!/bin/sh\n"
                        "out='" + (dir / "call").string() + "'\n"
                        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out.args\"\n"
                        "printf '%s' \"${WINEDLLOVERRIDES-<unset>}\" > \"$out.env\"\n"
                        "printf '%s' \"$VORDA_TEST_MARK\" > \"$out.mark\"\n"
                        "echo $$ > \"$out.pid\"\n"
                        "cut -d' ' -f5 /proc/$$/stat > \"$out.pgid\"\n"
                        "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
                        "printf '%s\\n' \"$fds\" > \"$out.fds\"\n"
                        "echo done > \"$out.done\"\n");
    }
    // Needed after each successful launch, because launch_game can return while the script is
    // still running. Reading the records earlier could find them missing or half written.
    bool wait_done() const {
        // A generous bound: the shell script starts slowly on a loaded machine.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            if (fs::exists(dir / "call.done")) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Looks once more after the deadline, in case the script finished during the last pause.
        return fs::exists(dir / "call.done");
    }
    Lines args() const { return split(read_text(dir / "call.args")); }
    std::string env() const { return read_text(dir / "call.env"); }
    // Has to run between two launches. A .done file left from the first would end the next wait at
    // once, and the test would read the old arguments. It belongs after wait_done, when the
    // earlier script has written its last file.
    void reset() const {
        for (const char* f : {"call.args", "call.env", "call.done", "call.pid", "call.pgid", "call.fds", "call.mark"})
            fs::remove(dir / f);
    }
};

struct Events {
    std::vector<std::string> list;
    // The callback keeps a pointer to this object, so the object must outlive the launch. Steps
    // and messages go into one list with a prefix, which lets a test check their order among each
    // other; other kinds of event are dropped.
    ProgressCallback cb() {
        return [this](ProgressEvent e) {
            if (auto* s = std::get_if<ProgressStep>(&e)) list.push_back("step: " + s->text);
            if (auto* m = std::get_if<ProgressMessage>(&e)) list.push_back("msg: " + m->text);
        };
    }
};

// A home with a Steam library holding the game, its Proton prefix, and a
// modded profile with BepInEx and doorstop 4.
struct LaunchEnv {
    TempHome home;
    TempDir sys;
    ScopedEnv snap{"SNAP_USER_DATA", std::nullopt};
    ScopedEnv mark{"VORDA_TEST_MARK", std::string("inherited")};
    fs::path library, game, user_reg;
    Profile profile;
    std::unique_ptr<FakeSteam> steam;
    std::unique_ptr<ScopedEnv> steam_env;

    LaunchEnv() {
        set_system_root_for_testing(sys.path());
        fs::path root = home.user_home() / ".local/share/Steam";
        library = home.root() / "games/SteamLibrary";
        make_steam_root(root, {root, library});
        // The game goes into the second library, not into Steam's root, so its Proton prefix has
        // to be worked out from the game folder. Looking below the Steam root would miss user.reg.
        game = install_game(library);
        user_reg = library / "steamapps/compatdata/1966720/pfx/user.reg";
        // The section for DLL overrides already holds an entry and is followed by another section.
        // A test can therefore see that the new line lands at the end of the right section and
        // that the rest stays as it was.
        write_text(user_reg, "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
                             "#arch=win64\n\n[Software\\\\Wine\\\\DllOverrides] 1700000000\n#time=1d9e8\n"
                             "\"d3d11\"=\"native\"\n\n[Software\\\\Wine\\\\Drivers] 1700000000\n\"Audio\"=\"pulse\"\n");

        profile.id = "0a1b2c3d";
        profile.name = "Friends";
        profile.path = home.data() / "profiles/0a1b2c3d";
        write_text(profile.path / "BepInEx/core/BepInEx.Preloader.dll", "MZ preloader");
        write_text(profile.path / "winhttp.dll", "MZ doorstop");
        write_text(profile.path / "doorstop_config.ini", "[General]\nenabled = true\n");
        // Major version 4 decides which switch names the launch uses: --doorstop-enabled and
        // --doorstop-target-assembly.
        write_text(profile.path / ".doorstop_version", "4.0.0\n");

        fs::create_directories(home.root() / "bin");
        steam = std::make_unique<FakeSteam>(home.root() / "bin");
        // Points the launcher at the recording script. VORDA_STEAM ranks above the other ways to
        // find Steam, so one installed on the machine is not started.
        steam_env = std::make_unique<ScopedEnv>("VORDA_STEAM", steam->program.string());
    }
    ~LaunchEnv() { set_system_root_for_testing({}); }
};

}  // namespace

TEST(LaunchGame, ModdedProtonLaunchStartsSteamWithTheDoorstopAndTheOverride) {
    LaunchEnv env;
    env.profile.custom_args = "--name \"my profile\" -x";
    Events ev;
    Status st = launch_game(env.profile, env.game, false, ev.cb());
    ASSERT_TRUE(st.ok()) << st.error().full();
    ASSERT_TRUE(env.steam->wait_done());

    // Wine shows the root of the Linux file system as drive Z:, so the absolute path only gets
    // that prefix and keeps its forward slashes.
    const std::string target = "Z:" + (env.profile.path / "BepInEx/core/BepInEx.Preloader.dll").string();
    EXPECT_EQ(env.steam->args(), (Lines{"-applaunch", "1966720", "--doorstop-enabled", "true",
                                        "--doorstop-target-assembly", target, "--name", "my profile", "-x"}));
    EXPECT_EQ(env.steam->env(), "winhttp=n,b");
    EXPECT_EQ(read_text(env.steam->dir / "call.mark"), "inherited");  // the rest of the environment is kept
    // Steam runs on after the call, so it must not hold on to the input and output of the program
    // that launched it.
    EXPECT_EQ(read_text(env.steam->dir / "call.fds"), "/dev/null\n/dev/null\n/dev/null\n");
    EXPECT_EQ(read_text(env.steam->dir / "call.pid"), read_text(env.steam->dir / "call.pgid"));  // own group

    for (const char* f : {"winhttp.dll", "doorstop_config.ini", ".doorstop_version"})
        EXPECT_EQ(read_text(env.game / f), read_text(env.profile.path / f)) << f;
    const std::string reg = read_text(env.user_reg);
    // The new line has to follow the entry that was there, before the blank line that ends the
    // section. Placed after the blank line or in the Drivers section, this search would not match.
    EXPECT_NE(reg.find("\"d3d11\"=\"native\"\n\"winhttp\"=\"native,builtin\"\n\n[Software\\\\Wine\\\\Drivers]"),
              std::string::npos)
        << reg;
    EXPECT_TRUE(fs::exists(env.user_reg.string() + ".vorda.bak"));

    LaunchCommand shown;
    shown.program = env.steam->program.string();
    shown.args = env.steam->args();
    shown.env["WINEDLLOVERRIDES"] = "winhttp=n,b";
    EXPECT_EQ(ev.list, (Lines{"step: Preparing the mod loader",
                              "msg: Copied into the game folder: winhttp.dll, doorstop_config.ini, .doorstop_version",
                              "msg: Wine DLL override set: " + env.user_reg.string(), "step: Starting Steam",
                              "msg: Launch: " + display_command(shown)}));

    // The next launch finds everything in place: nothing copied, user.reg untouched.
    write_text(env.user_reg.string() + ".vorda.bak", "kept");
    env.steam->reset();
    Events again;
    ASSERT_TRUE(launch_game(env.profile, env.game, false, again.cb()).ok());
    ASSERT_TRUE(env.steam->wait_done());
    EXPECT_EQ(again.list.size(), 3u);
    EXPECT_EQ(again.list[0], "step: Preparing the mod loader");
    EXPECT_EQ(read_text(env.user_reg), reg);
    EXPECT_EQ(read_text(env.user_reg.string() + ".vorda.bak"), "kept");
}

// Launcher files in the game folder that did not come from a profile are
// the user's: each distinct one is kept once, and no launch overwrites a
// backup.
TEST(LaunchGame, TheGameFoldersOwnLauncherFilesAreKeptOnce) {
    LaunchEnv env;
    Profile other = env.profile;
    other.id = "0a1b2c3e";
    other.path = env.home.data() / "profiles/0a1b2c3e";
    write_text(other.path / "BepInEx/core/BepInEx.Preloader.dll", "MZ preloader");
    // This DLL differs from the first profile's, so changing profiles really replaces the file.
    // The ini is the same in both.
    write_text(other.path / "winhttp.dll", "MZ doorstop 3");
    write_text(other.path / "doorstop_config.ini", "[General]\nenabled = true\n");
    write_text(env.game / "winhttp.dll", "the user's own");
    write_text(env.game / "doorstop_config.ini", "the user's ini");
    const fs::path dll = env.game / "winhttp.dll";
    auto backup = [&](const char* name, const char* suffix = "") {
        return fs::path(env.game / name).string() + ".vorda.bak" + suffix;
    };

    // The steps build on each other: each one starts with the game folder and the backups that the
    // last one left, so they can't be reordered or run alone. A launch must tell a file that came
    // from a profile, which it may replace without a word, from one of the user's, which it has to
    // keep.
    struct Step {
        const char* what;
        const Profile* profile;
        std::optional<std::string> users_dll;  // written into the game folder before the launch
        Lines kept;                            // the messages about backups
    };
    const Step steps[] = {
        {"first launch", &env.profile, std::nullopt,
         {"msg: Kept the game folder's own winhttp.dll as " + backup("winhttp.dll"),
          "msg: Kept the game folder's own doorstop_config.ini as " + backup("doorstop_config.ini")}},
        {"another profile replaces ours", &other, std::nullopt, {}},
        {"and back", &env.profile, std::nullopt, {}},
        {"a newer file of the user's", &other, std::string("the user's newer"),
         {"msg: Kept the game folder's own winhttp.dll as " + backup("winhttp.dll", "-2")}},
        {"the user's first one again", &env.profile, std::string("the user's own"), {}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.users_dll) {
            // The old file is removed first, so that the user's text goes into a new file. Were
            // the launcher to link the profile's DLL here and not copy it, writing in place could
            // change the profile as well.
            fs::remove(dll);
            write_text(dll, *s.users_dll);
        }
        env.steam->reset();
        Events ev;
        Status st = launch_game(*s.profile, env.game, false, ev.cb());
        ASSERT_TRUE(st.ok()) << st.error().full();
        ASSERT_TRUE(env.steam->wait_done());
        Lines kept;
        for (const auto& line : ev.list)
            if (line.starts_with("msg: Kept ")) kept.push_back(line);
        EXPECT_EQ(kept, s.kept);
        // Checked after each step, whether or not something was kept: the DLL of the profile just
        // launched is in place, and the first backups still hold the user's first files.
        EXPECT_EQ(read_text(dll), read_text(s.profile->path / "winhttp.dll"));
        EXPECT_EQ(read_text(backup("winhttp.dll")), "the user's own");
        EXPECT_EQ(read_text(backup("doorstop_config.ini")), "the user's ini");
        EXPECT_FALSE(fs::exists(backup(".doorstop_version")));  // there was none to keep
    }
    // Two different DLLs of the user's give two backups, the plain name and "-2". The last step
    // brings back the first DLL, whose content is already kept, so there is no "-3".
    EXPECT_EQ(read_text(backup("winhttp.dll", "-2")), "the user's newer");
    EXPECT_FALSE(fs::exists(backup("winhttp.dll", "-3")));
    EXPECT_FALSE(fs::exists(backup("doorstop_config.ini", "-2")));
}

TEST(LaunchGame, VanillaLaunchTurnsTheDoorstopOffAndTouchesNothing) {
    LaunchEnv env;
    env.profile.custom_args = "-screen-fullscreen 0";
    // A folder without the game's executable. A modded launch refuses it, but a vanilla launch
    // only asks that the folder exists.
    fs::path plain = env.home.root() / "plain-folder";
    fs::create_directories(plain);
    const std::string reg_before = read_text(env.user_reg);

    // Busy lock: a vanilla launch takes none and still starts.
    auto held = profile_lock(env.profile.path);
    ASSERT_TRUE(held.ok());
    for (const fs::path& game : {plain, env.game}) {
        env.steam->reset();
        Events ev;
        Status st = launch_game(env.profile, game, true, ev.cb());
        ASSERT_TRUE(st.ok()) << st.error().full();
        ASSERT_TRUE(env.steam->wait_done());
        // Both spellings of the switch are sent, the one of doorstop 3 and the one of doorstop 4,
        // so the loader is off whichever version lies in the game folder.
        EXPECT_EQ(env.steam->args(), (Lines{"-applaunch", "1966720", "--doorstop-enable", "false",
                                            "--doorstop-enabled", "false", "-screen-fullscreen", "0"}));
        EXPECT_EQ(env.steam->env(), "<unset>");
    }
    EXPECT_FALSE(fs::exists(env.game / "winhttp.dll"));
    EXPECT_EQ(read_text(env.user_reg), reg_before);

    // A modded launch of the same profile is refused before anything is copied.
    Status busy = launch_game(env.profile, env.game, false, no_progress());
    ASSERT_FALSE(busy.ok());
    EXPECT_EQ(busy.error().full(), kProfileBusy);
    EXPECT_FALSE(fs::exists(env.game / "winhttp.dll"));
}

TEST(LaunchGame, ProfileThatIsTheGameFolder) {
    LaunchEnv env;
    // The slash at the end makes the two paths differ as text, and they must still count as the
    // same folder. The loader is then already in place, so nothing is prepared or copied and no
    // doorstop switches are sent. The DLL override is still needed, both in the environment and in
    // user.reg.
    env.profile.path = env.game.string() + "/";
    write_text(env.game / "BepInEx/core/BepInEx.Preloader.dll", "MZ");
    Events ev;
    ASSERT_TRUE(launch_game(env.profile, env.game, false, ev.cb()).ok());
    ASSERT_TRUE(env.steam->wait_done());
    EXPECT_EQ(env.steam->args(), (Lines{"-applaunch", "1966720"}));
    EXPECT_EQ(env.steam->env(), "winhttp=n,b");
    EXPECT_NE(read_text(env.user_reg).find("\"winhttp\"=\"native,builtin\""), std::string::npos);
    EXPECT_EQ(ev.list.front(), "msg: Wine DLL override set: " + env.user_reg.string());
}

TEST(LaunchGame, RefusalsInOrder) {
    LaunchEnv env;
    // Checks more than the message: a refused launch must not have started Steam or put a DLL into
    // the game folder. The refusals below each change the environment a little further, so their
    // order matters.
    auto expect_fail = [&](LaunchEnv& e, const fs::path& game, bool vanilla, const std::string& want) {
        Status st = launch_game(e.profile, game, vanilla, no_progress());
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().full(), want);
        EXPECT_FALSE(fs::exists(e.steam->dir / "call.done"));
        EXPECT_FALSE(fs::exists(game / "winhttp.dll"));
    };
    // Asked for as vanilla, which shows that a missing folder stops both kinds of launch.
    expect_fail(env, env.home.root() / "nope", true, "Game folder not found: " + (env.home.root() / "nope").string());
    fs::path plain = env.home.root() / "plain";
    fs::create_directories(plain);
    expect_fail(env, plain, false,
                "This is not the game folder (no \u201cLethal Company.exe\u201d inside): " + plain.string() +
                    ". Set the right folder in Settings!");

    fs::remove(env.profile.path / "BepInEx/core/BepInEx.Preloader.dll");
    expect_fail(env, env.game, false,
                "There is no BepInEx in this profile (BepInEx/core/BepInEx.Preloader.dll). Install BepInExPack!");
    Link link;
    link.role = Role::Subscriber;
    // What to advise depends on the link. A subscriber with no installed version has never
    // downloaded the pack and is told to update; with a version the files should be there, so the
    // text points to a reinstall. An owner gets the same text as a profile without a link.
    env.profile.link = link;
    expect_fail(env, env.game, false,
                "You haven't downloaded this modpack yet. Update first (\u201c\u2b07 Update now\u201d), then launch the "
                "game!");
    env.profile.link->installed_version = "2024.05.01-120000";
    EXPECT_NE(no_bepinex_text(env.profile).find("Debug \u27a1 Reinstall"), std::string::npos);
    env.profile.link->role = Role::Owner;
    EXPECT_EQ(no_bepinex_text(env.profile),
              "There is no BepInEx in this profile (BepInEx/core/BepInEx.Preloader.dll). Install BepInExPack!");

    // The preloader is put back so that the launch gets as far as the arguments; without it the
    // refusal would still be about BepInEx.
    write_text(env.profile.path / "BepInEx/core/BepInEx.Preloader.dll", "MZ");
    env.profile.custom_args = "-a \"unclosed";
    expect_fail(env, env.game, false, "Invalid launch arguments: unterminated quote.");
    EXPECT_TRUE(profile_lock(env.profile.path).ok());  // nothing held it

    env.profile.custom_args.clear();
    ScopedEnv missing("VORDA_STEAM", (env.home.root() / "no-such-steam").string());
    Status st = launch_game(env.profile, env.game, false, no_progress());
    ASSERT_FALSE(st.ok());
    // message() is the part written by the launcher, and full() also carries the system's reason.
    // Only that reason is searched for a piece of its text.
    EXPECT_EQ(st.error().message(), "Cannot start: " + (env.home.root() / "no-such-steam").string());
    EXPECT_NE(st.error().full().find("No such file"), std::string::npos);
}

TEST(LaunchGame, ProgramAndArgumentsReachSteamWordForWordWithoutAShell) {
    LaunchEnv env;
    // A Steam command whose name holds blanks and shell syntax is one program.
    fs::path odd_dir = env.home.root() / "my steam; touch pwned-by-name";
    fs::create_directories(odd_dir);
    // If a shell ever read this path, the $(...) in the file name or the "; touch" in the folder
    // name would create a file whose name begins with "pwned".
    FakeSteam odd(odd_dir, "steam $(touch pwned-by-subst)");
    ScopedEnv steam_env("VORDA_STEAM", odd.program.string());

    // A profile folder and arguments full of shell syntax arrive unchanged.
    Profile p = env.profile;
    p.path = env.home.root() / "prof `touch pwned-by-tick` $HOME";
    fs::create_directories(p.path);
    fs::copy(env.profile.path, p.path, fs::copy_options::recursive);
    p.custom_args = "'$(touch pwned-by-arg)' \"a;b|c\" '*' \"x > y\"";

    Events ev;
    const fs::path cwd = fs::current_path();
    // A stray touch with a relative name writes into the current folder. Moving into the test home
    // first makes such a file turn up in the tree that is searched below.
    fs::current_path(env.home.root());
    Status st = launch_game(p, env.game, false, ev.cb());
    ASSERT_TRUE(st.ok()) << st.error().full();
    ASSERT_TRUE(odd.wait_done());
    fs::current_path(cwd);

    const std::string target = "Z:" + (p.path / "BepInEx/core/BepInEx.Preloader.dll").string();
    EXPECT_EQ(odd.args(), (Lines{"-applaunch", "1966720", "--doorstop-enabled", "true", "--doorstop-target-assembly",
                                 target, "$(touch pwned-by-arg)", "a;b|c", "*", "x > y"}));
    EXPECT_EQ(odd.env(), "winhttp=n,b");
    // Only names that begin with "pwned" count. The folders and the program made above have the
    // word further inside their names, so they do not trip the check.
    for (const auto& e : fs::recursive_directory_iterator(env.home.root()))
        EXPECT_EQ(e.path().filename().string().rfind("pwned", 0), std::string::npos) << e.path();

    // The shown line quotes what needs it; it is never what gets run.
    LaunchCommand shown{odd.program.string(), odd.args(), {{"WINEDLLOVERRIDES", "winhttp=n,b"}}};
    ASSERT_FALSE(ev.list.empty());
    EXPECT_EQ(ev.list.back(), "msg: Launch: " + display_command(shown));
    EXPECT_NE(ev.list.back().find(" \"" + odd.program.string() + "\" -applaunch 1966720 "), std::string::npos)
        << ev.list.back();
}

TEST(LaunchGame, SteamFromPathAndFromFlatpak) {
    LaunchEnv env;
    ScopedEnv no_override("VORDA_STEAM", std::nullopt);
    fs::path bin1 = env.home.root() / "bin1", bin2 = env.home.root() / "bin2";
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    // The old PATH stays at the end because the recording script calls readlink and cut, which
    // have to be found there.
    ScopedEnv path("PATH", bin1.string() + ":" + bin2.string() + ":" + old_path);

    // Flatpak Steam: "flatpak info com.valvesoftware.Steam" answers 0, then
    // "flatpak run com.valvesoftware.Steam ..." is the launch.
    FakeSteam flatpak(bin1, "flatpak");
    const std::string recorder = read_text(flatpak.program);
    // The recorder's own first line is cut off and a new head is put before the rest. The head
    // answers the info question and leaves at once, so that question writes no record and only the
    // real launch is seen by wait_done.
    make_executable(flatpak.program, "#!/bin/sh\n[ \"$1 $2\" = \"info com.valvesoftware.Steam\" ] && exit 0\n" +
                                         recorder.substr(recorder.find('\n') + 1));
    ASSERT_TRUE(launch_game(env.profile, env.game, true, no_progress()).ok());
    ASSERT_TRUE(flatpak.wait_done());
    EXPECT_EQ(flatpak.args(), (Lines{"run", "com.valvesoftware.Steam", "-applaunch", "1966720", "--doorstop-enable",
                                     "false", "--doorstop-enabled", "false"}));

    // A native steam on PATH comes first.
    FakeSteam steam(bin2);
    flatpak.reset();
    ASSERT_TRUE(launch_game(env.profile, env.game, true, no_progress()).ok());
    ASSERT_TRUE(steam.wait_done());
    EXPECT_EQ(steam.args().front(), "-applaunch");
    EXPECT_FALSE(fs::exists(bin1 / "call.done"));
}

TEST(BuildLaunchCommand, PreloaderAndDoorstopVersion) {
    LaunchEnv env;
    auto args_of = [&](bool vanilla) {
        auto cmd = build_launch_command(env.profile, env.game, vanilla);
        EXPECT_TRUE(cmd.ok());
        return cmd.ok() ? cmd.value().args : Lines{};
    };
    fs::path core = env.profile.path / "BepInEx/core";
    write_text(core / "BepInEx.Unity.Mono.Preloader.dll", "MZ");
    // In a modded command the items are -applaunch, the app id, the enable switch, "true", the
    // target switch and, at index 5, the preloader's path. Both preloader files exist now, and the
    // Unity.Mono one is preferred.
    EXPECT_EQ(args_of(false)[5], "Z:" + (core / "BepInEx.Unity.Mono.Preloader.dll").string());

    struct V { std::optional<std::string> version; bool newer; };
    // The number before the first dot decides, and 4 or more means the newer switches. "10" shows
    // that it is compared as a number, and " 4\n" that blanks around it are ignored. An empty or
    // missing file, a text that begins with a letter and a number too large for 32 bits count as
    // the older version.
    const V versions[] = {{"4.0.0", true}, {"10", true}, {" 4\n", true}, {"3.4.0.0", false}, {"", false},
                          {"v4", false}, {"99999999999", false}, {std::nullopt, false}};
    for (const auto& v : versions) {
        fs::remove(env.profile.path / ".doorstop_version");
        if (v.version) write_text(env.profile.path / ".doorstop_version", *v.version);
        auto a = args_of(false);
        EXPECT_EQ(a[2], v.newer ? "--doorstop-enabled" : "--doorstop-enable") << v.version.value_or("<none>");
        EXPECT_EQ(a[4], v.newer ? "--doorstop-target-assembly" : "--doorstop-target");
    }
    // The profile holds winhttp.dll: the game folder's version file is not asked.
    write_text(env.game / ".doorstop_version", "4.1.0");
    EXPECT_EQ(args_of(false)[2], "--doorstop-enable");
    // With no winhttp.dll in the profile, the one in the game folder is what would load, so now
    // the version file beside it counts: 4.1.0 gives the newer switch.
    fs::remove(env.profile.path / "winhttp.dll");
    EXPECT_EQ(args_of(false)[2], "--doorstop-enabled");

    // Without Proton (no .exe in the game folder) the target is the plain path.
    fs::path native = env.home.root() / "native-game";
    fs::create_directories(native);
    auto cmd = build_launch_command(env.profile, native, false);
    ASSERT_TRUE(cmd.ok());
    EXPECT_EQ(cmd.value().args[5], (core / "BepInEx.Unity.Mono.Preloader.dll").string());
    EXPECT_TRUE(cmd.value().env.empty());

    // No preloader at all: the default target, made absolute.
    Profile rel = env.profile;
    // This folder does not exist, so no preloader is found in it. The command is still built, with
    // the older default name. A relative target would depend on the folder the game is started
    // from, so the path must come out absolute.
    rel.path = "relative-profile";
    auto r = build_launch_command(rel, native, false);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().args[5], (fs::current_path() / "relative-profile/BepInEx/core/BepInEx.Preloader.dll").string());
}

namespace {

// Replaces every %command% as Steam does with a stand-in of the game that
// writes down its arguments and its WINEDLLOVERRIDES, and runs the line
// through sh -c as Steam does. The number of replacements is returned too.
struct SteamStart {
    Lines args;
    std::string override_seen;
    int commands = 0;
};

SteamStart start_as_steam_would(const fs::path& dir, std::string text) {
    fs::path game = dir / "game-stand-in";
    make_executable(game, "#!/bin/sh\n"
                          "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (dir / "game.args").string() + "'\n"
                          "printf '%s' \"${WINEDLLOVERRIDES-<unset>}\" > '" + (dir / "game.env").string() + "'\n");
    // Old records are removed so that a run which never reaches the game can't pass with those of
    // the run before.
    fs::remove(dir / "game.args");
    fs::remove(dir / "game.env");
    SteamStart out;
    // Each match of nine characters is replaced, and the search goes on behind the inserted path,
    // so that path is not searched itself. A %command% that came in through a folder name or an
    // argument would be replaced and counted too, which is why the tests want a count of one.
    for (size_t at = text.find("%command%"); at != std::string::npos; at = text.find("%command%", at)) {
        text.replace(at, 9, game.string());
        at += game.string().size();
        ++out.commands;
    }
    // std::system hands the line to /bin/sh -c, the shell Steam uses.
    EXPECT_EQ(std::system(text.c_str()), 0) << text;
    out.args = split(read_text(dir / "game.args"));
    out.override_seen = read_text(dir / "game.env");
    return out;
}

}  // namespace

// The text Steam would run starts the game with the profile's preloader
// behind the switches of its doorstop version, whatever the folder's name
// holds; the profile's own arguments follow word for word.
TEST(SteamLaunchOptions, SteamsShellGivesTheGameTheDoorstopSwitchesAndTheOverride) {
    LaunchEnv env;
    // From a plain name to one full of things a shell would expand. The last also holds %command%,
    // which Steam replaces before the shell sees the line, so quoting for the shell alone does not
    // protect it.
    const char* const names[] = {"Friends", "My Pack", "Bob's \"best\" pack", "$HOME `id` $(id) 100% %command% x"};
    struct Loader { const char* version; Lines switches; };
    const Loader loaders[] = {{"3.4.0.0", {"--doorstop-enable", "--doorstop-target"}},
                              {"4.0.0\n", {"--doorstop-enabled", "--doorstop-target-assembly"}}};
    fs::path scratch = env.home.root() / "scratch";
    fs::create_directories(scratch);
    for (const char* name : names) {
        for (const Loader& loader : loaders) {
            SCOPED_TRACE(std::string(name) + " / doorstop " + loader.version);
            Profile p = env.profile;
            p.path = env.home.data() / "profiles" / name;
            fs::path preloader = p.path / "BepInEx/core/BepInEx.Preloader.dll";
            write_text(preloader, "MZ preloader");
            write_text(p.path / "winhttp.dll", "MZ doorstop");
            write_text(p.path / ".doorstop_version", loader.version);
            // The single quotes here are for the launcher's own splitter. They keep $HOME, the
            // backslash, the backticks and %command% in one word, which then has to pass through
            // Steam's replacement and the shell unchanged.
            p.custom_args = R"(--name "my profile" --tag '$HOME \ `x` %command%')";

            auto text = steam_launch_options(p, env.game);
            ASSERT_TRUE(text.ok()) << text.error().full();
            // The assignment must come before the command, or the shell would pass it to the game
            // as an argument. The blank after %command% shows that switches follow.
            EXPECT_EQ(text.value().rfind("WINEDLLOVERRIDES=\"winhttp=n,b\" %command% ", 0), 0u) << text.value();
            SteamStart run = start_as_steam_would(scratch, text.value());
            EXPECT_EQ(run.commands, 1) << text.value();
            EXPECT_EQ(run.override_seen, "winhttp=n,b");
            EXPECT_EQ(run.args, (Lines{loader.switches[0], "true", loader.switches[1], "Z:" + preloader.string(),
                                       "--name", "my profile", "--tag", "$HOME \\ `x` %command%"}))
                << text.value();
        }
    }
}

TEST(SteamLaunchOptions, ProfileThatIsTheGameFolderAndRefusals) {
    LaunchEnv env;
    Profile in_game = env.profile;
    in_game.path = env.game.string() + "/";
    auto same = steam_launch_options(in_game, env.game);
    ASSERT_TRUE(same.ok());
    // With the loader already in the game folder the text ends at %command%: no switches, only the
    // override, so the game sees an empty argument list.
    EXPECT_EQ(same.value(), "WINEDLLOVERRIDES=\"winhttp=n,b\" %command%");
    SteamStart run = start_as_steam_would(env.home.root(), same.value());
    EXPECT_EQ(run.args, Lines{});
    EXPECT_EQ(run.override_seen, "winhttp=n,b");

    // Refused as a launch would be: no preloader, or arguments that do not split.
    Profile bare = env.profile;
    fs::remove_all(bare.path / "BepInEx");
    auto none = steam_launch_options(bare, env.game);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().full(), no_bepinex_text(bare));
    Profile quoted = env.profile;
    // This profile has the same folder, where BepInEx was just removed, so both refusals apply to
    // it. Getting the one about the quote shows that the arguments are split before the preloader
    // is looked for.
    quoted.custom_args = "--name \"open";
    auto bad = steam_launch_options(quoted, env.game);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().full(), kUnterminatedQuote);
}

TEST(LaunchPreflight, Findings) {
    LaunchEnv env;
    // Puts the severity in front of the text, so that one comparison covers texts, severities and
    // order.
    auto texts = [](const std::vector<PreflightIssue>& v) {
        Lines out;
        for (const auto& i : v) out.push_back((i.severe ? "E " : "W ") + i.text);
        return out;
    };
    write_text(env.game / "winhttp.dll", "MZ");
    EXPECT_EQ(texts(launch_preflight(env.profile, env.game, false)), Lines{});
    Profile bare = env.profile;
    bare.path = env.home.root() / "empty-profile";
    fs::create_directories(bare.path);
    EXPECT_EQ(texts(launch_preflight(bare, env.game, true)), Lines{});

    fs::path nope = env.home.root() / "nope";
    bare.custom_args = "'x";
    // VORDA_STEAM is unset and PATH names a folder that was never made, so no Steam can be found.
    // The preflight collects its findings and does not stop at the first, unlike a launch: the
    // missing folder, Steam and the open quote are reported together.
    ScopedEnv bad_steam("VORDA_STEAM", std::nullopt);
    ScopedEnv path("PATH", (env.home.root() / "emptybin").string());
    EXPECT_EQ(texts(launch_preflight(bare, nope, true)),
              (Lines{"E Game folder not found: " + nope.string(),
                     "E I can't find Steam. Install it, or start the game manually from Steam.",
                     "E Invalid launch arguments: unterminated quote."}));
}

TEST(LaunchPreflight, ModdedChecks) {
    LaunchEnv env;
    Profile p = env.profile;
    // Each of these changes is the cause of one finding below: no DLL in the profile or the game
    // folder, no preloader, a BepInEx folder beside the game, and no user.reg. Only the one about
    // the preloader has its severity checked as severe here.
    fs::remove(p.path / "winhttp.dll");
    fs::remove(p.path / "BepInEx/core/BepInEx.Preloader.dll");
    fs::create_directories(env.game / "BepInEx");
    fs::remove(env.user_reg);
    auto issues = launch_preflight(p, env.game, false);
    ASSERT_EQ(issues.size(), 4u);
    EXPECT_EQ(issues[0], (PreflightIssue{no_bepinex_text(p), true}));
    EXPECT_EQ(issues[1].text,
              "There is no winhttp.dll in the profile or in the game folder \u2013 the mods probably won't load.");
    EXPECT_FALSE(issues[1].severe);
    EXPECT_EQ(issues[2].text.rfind("There is a BepInEx folder in the game folder", 0), 0u);
    EXPECT_EQ(issues[3].text.rfind("I can't find the game's Proton environment.", 0), 0u);

    // Vanilla: only the BepInEx-in-the-game-folder note remains.
    issues = launch_preflight(p, env.game, true);
    ASSERT_EQ(issues.size(), 1u);

    // Missing profile folder: one finding about it, no winhttp warning.
    p.path = env.home.root() / "gone";
    issues = launch_preflight(p, env.game, false);
    ASSERT_GE(issues.size(), 1u);
    EXPECT_EQ(issues[0], (PreflightIssue{"Profile folder does not exist: " + p.path.string(), true}));
    EXPECT_EQ(issues[1].text.rfind("There is a BepInEx folder", 0), 0u);

    // The profile is the game folder: none of the profile findings.
    p.path = env.game;
    issues = launch_preflight(p, env.game, false);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].text.rfind("I can't find the game's Proton environment.", 0), 0u);
}

TEST(LaunchPreflight, FlatpakNoteOnlyForProfilesInTheDataFolder) {
    LaunchEnv env;
    write_text(env.game / "winhttp.dll", "MZ");
    // This folder makes the launcher take Steam for the Flatpak one. The note then depends on
    // where the profile lies and on the kind of launch: a profile outside the data folder gets
    // none, and neither does a vanilla launch, which loads nothing from the profile.
    fs::create_directories(env.home.user_home() / ".var/app/com.valvesoftware.Steam");
    auto issues = launch_preflight(env.profile, env.game, false);
    ASSERT_EQ(issues.size(), 1u);
    EXPECT_EQ(issues[0].text.rfind("Flatpak Steam may not see VORDA's profiles folder.", 0), 0u);

    Profile outside = env.profile;
    outside.path = env.home.root() / "elsewhere";
    write_text(outside.path / "BepInEx/core/BepInEx.Preloader.dll", "MZ");
    EXPECT_TRUE(launch_preflight(outside, env.game, false).empty());
    EXPECT_TRUE(launch_preflight(env.profile, env.game, true).empty());
}

TEST(PackDifference, Paragraph) {
    auto m = [](std::string name, std::string version, bool enabled = true) {
        ModRef r;
        r.namespace_ = "NS";
        r.name = std::move(name);
        r.version = std::move(version);
        r.enabled = enabled;
        return r;
    };
    ModListDiff d;
    // The first of the pair is the mod as it is here and the second as it is in the modpack;
    // swapped, the text would give the versions the wrong way round.
    d.updated.push_back({m("A", "1.0.0"), m("A", "1.1.0")});
    d.added.push_back(m("B", "2.0.0"));
    d.removed.push_back(m("C", "1"));
    // The entry carries the state the mod has in the modpack, so the text says the opposite about
    // this side: D with true reads "is disabled here", and E with false reads "is enabled here".
    d.toggled.push_back(m("D", "1", true));
    d.toggled.push_back(m("E", "1", false));
    // Added last but listed right after B, because the text goes by kind: updated, missing, not in
    // the modpack, then switched on or off.
    d.added.push_back(m("F", "1"));
    std::string six = modpack_difference_text(d, 3, 1, "2024.05.01-120000");
    EXPECT_EQ(six,
              "Your mods differ from the modpack (2024.05.01-120000): friends will likely get a mod mismatch in the "
              "lobby. A: 1.0.0 here, 1.1.0 in the modpack; missing: B 2.0.0; missing: F 1; not in the modpack: C; D "
              "is disabled here; E is enabled here. 3 file(s) to download, 1 to delete.");
    // Six differences still fit in full. With G and H there are eight: A, B, F, C, G and H are
    // named, and D and E at the end become "and 2 more".
    d.removed.push_back(m("G", "1"));
    d.removed.push_back(m("H", "1"));
    std::string eight = modpack_difference_text(d, 0, 0, "v");
    EXPECT_NE(eight.find("not in the modpack: H; \u2026 and 2 more. 0 file(s)"), std::string::npos) << eight;
    EXPECT_EQ(eight.find("D is disabled here"), std::string::npos);
    // Without a mod comparison the text can't name mods, but it still warns of a mismatch. An
    // empty comparison, as below, is different: the mods are known to be equal, and only the files
    // are mentioned.
    EXPECT_EQ(modpack_difference_text(std::nullopt, 2, 0, "v"),
              "Your mods differ from the modpack (v): friends will likely get a mod mismatch in the lobby. 2 file(s) "
              "to download, 0 to delete.");
    // The mods compared equal: only other files (a config) differ.
    EXPECT_EQ(modpack_difference_text(ModListDiff{}, 1, 0, "v"),
              "Your files differ from the modpack (v); the mods are the same. 1 file(s) to download, 0 to delete.");

    RemoteState state;
    state.manifest.version = "v9";
    state.mod_changes = d;
    // A difference in the mod list alone gives no warning; the plan must have something to
    // download or delete. One deletion is enough, and the version and the counts come from the
    // same state.
    EXPECT_FALSE(pack_difference_warning(state));
    state.plan.delete_.push_back("BepInEx/plugins/x.dll");
    auto w = pack_difference_warning(state);
    ASSERT_TRUE(w);
    EXPECT_NE(w->find("(v9)"), std::string::npos);
    EXPECT_NE(w->find("0 file(s) to download, 1 to delete."), std::string::npos);
}
