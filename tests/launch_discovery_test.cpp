/*
 * Checks how the launcher finds the game folder, Steam's library folders and the command that
 * starts Steam, and how it tells a Proton game and its registry file. Most tests build a small
 * Steam installation on disk inside a DiscoveryEnv, call the finder, and compare the path or the
 * exact error text. The environment points home, PATH and the system root at temporary folders,
 * and since these are settings of the whole process, it must exist before the first call to a
 * finder.
 */
#include "launch/discovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "launch/launch_process.hpp"
#include "steam_locator/steam_locator.hpp"
#include "support/steam_fixture.hpp"
#include "support/temp_home.hpp"
#include "lib/pathutil.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {

// A test home with a private PATH and system root, so that nothing of the
// machine's own Steam (or its absence) leaks in.
struct DiscoveryEnv {
    TempHome home;
    TempDir sys;
    ScopedEnv snap{"SNAP_USER_DATA", std::nullopt};
    ScopedEnv steam{"VORDA_STEAM", std::nullopt};
    // Cleared here and filled in the constructor body, because the new value is a folder below
    // sys. From then on PATH names that one folder, so a program is found by name only if a test
    // puts it there.
    ScopedEnv path{"PATH", std::nullopt};
    fs::path bin;
    DiscoveryEnv() : bin(sys / "bin") {
        fs::create_directories(bin);
        ::setenv("PATH", bin.c_str(), 1);
        set_system_root_for_testing(sys.path());
    }
    // The system root is a setting of the whole process, not of this object, so it is reset here
    // for the tests that follow.
    ~DiscoveryEnv() { set_system_root_for_testing({}); }
    fs::path user() const { return home.user_home(); }
};

fs::path native_root(const DiscoveryEnv& e) { return e.user() / ".local/share/Steam"; }

}  // namespace

TEST(FindGameDir, OverrideWinsAndMustBeAFolder) {
    DiscoveryEnv env;
    make_steam_root(native_root(env), {native_root(env)});
    // A complete game is installed in the native root, so the next check means something: the
    // override points at an empty folder and still wins. It is neither searched for the game nor
    // replaced by the folder that discovery would find. It only has to be a folder, as the plain
    // file and the missing path show.
    install_game(native_root(env));
    fs::create_directories(env.home.root() / "empty");
    write_text(env.home.root() / "file", "x");

    auto ok = find_game_dir(env.home.root() / "empty");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), env.home.root() / "empty");
    for (fs::path bad : {env.home.root() / "file", env.home.root() / "missing"}) {
        auto r = find_game_dir(bad);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full(), "The given game folder does not exist: " + bad.string());
    }
}

TEST(FindGameDir, FindsTheGameInEveryLibraryLayout) {
    struct Layout {
        const char* what;
        std::function<fs::path(const DiscoveryEnv&)> make;  // returns the expected game folder
    };
    const Layout layouts[] = {
        {"native root listing itself",
         [](const DiscoveryEnv& e) {
             make_steam_root(native_root(e), {native_root(e)});
             return install_game(native_root(e));
         }},
        {"second library on another disk",
         [](const DiscoveryEnv& e) {
             fs::path lib = e.home.root() / "mnt/games/SteamLibrary";
             fs::create_directories(native_root(e) / "steamapps");
             make_steam_root(native_root(e), {native_root(e), lib});
             return install_game(lib);
         }},
        {"manifest with another install folder name, no executable",
         [](const DiscoveryEnv& e) {
             make_steam_root(native_root(e), {native_root(e)});
             fs::path game = native_root(e) / "steamapps/common/LC";
             fs::create_directories(game);
             // The folder name comes from the app manifest here. LC is not the usual name and
             // holds no executable, so a search by the usual folder name or by the .exe would miss
             // it.
             write_text(native_root(e) / "steamapps/appmanifest_1966720.acf", app_manifest_acf("1966720", "LC"));
             return game;
         }},
        {"flatpak Steam",
         [](const DiscoveryEnv& e) {
             fs::path root = e.user() / ".var/app/com.valvesoftware.Steam/.local/share/Steam";
             make_steam_root(root, {root});
             return install_game(root);
         }},
        {"snap Steam",
         [](const DiscoveryEnv& e) {
             fs::path root = e.user() / "snap/steam/common/.local/share/Steam";
             make_steam_root(root, {root});
             return install_game(root);
         }},
        {"~/.steam/steam symlink to the real root",
         [](const DiscoveryEnv& e) {
             fs::path real = e.home.root() / "elsewhere/Steam";
             make_steam_root(real, {real});
             fs::create_directories(e.user() / ".steam");
             fs::create_directory_symlink(real, e.user() / ".steam/steam");
             // This layout only names the expected folder; the loop below installs the game. The
             // expected path goes through the real root, which is what the library list names, and
             // not through the link.
             return real / "steamapps/common/Lethal Company";
         }},
        {"Debian's steam-installer root",
         [](const DiscoveryEnv& e) {
             fs::path root = e.user() / ".steam/debian-installation";
             make_steam_root(root, {root});
             return install_game(root);
         }},
        {"root under a custom XDG_DATA_HOME",
         [](const DiscoveryEnv& e) {
             fs::path root = e.home.root() / "xdg-data/Steam";
             ::setenv("XDG_DATA_HOME", (e.home.root() / "xdg-data").c_str(), 1);
             make_steam_root(root, {root});
             return install_game(root);
         }},
        {"library only in the vdf lines, no app manifest",
         [](const DiscoveryEnv& e) {
             // The folder's name holds one backslash. The library file gets it doubled, as the
             // format escapes it, so the reader has to turn two into one before the path exists on
             // disk.
             fs::path lib = e.home.root() / "D\\drive";
             fs::create_directories(e.user() / ".steam/root/steamapps");
             write_text(e.user() / ".steam/root/steamapps/libraryfolders.vdf",
                        library_folders_vdf({{"0", (e.home.root() / "D\\\\drive").string()}}));
             fs::path game = lib / "steamapps/common/Lethal Company";
             write_text(game / "Lethal Company.exe", "MZ");
             return game;
         }},
    };
    for (const auto& l : layouts) {
        // A new environment for each layout, so that the folders and the XDG_DATA_HOME of one
        // cannot answer for the next.
        DiscoveryEnv env;
        fs::path want = l.make(env);
        // The case is picked by the word "symlink" in its label, so changing that label would
        // leave the layout without a game and make it fail.
        if (std::string(l.what).find("symlink") != std::string::npos)
            install_game(env.home.root() / "elsewhere/Steam");
        auto r = find_game_dir(std::nullopt);
        ASSERT_TRUE(r.ok()) << l.what << ": " << r.error().full();
        EXPECT_EQ(r.value(), want) << l.what;
    }
}

TEST(FindGameDir, NoGameAnywhere) {
    DiscoveryEnv env;
    make_steam_root(native_root(env), {native_root(env)});
    auto r = find_game_dir(std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "I can't find Lethal Company \u2013 set the folder in Settings.");
}

TEST(SteamLibraryFolders, RootsAndVdfLines) {
    DiscoveryEnv env;
    fs::path u = env.user();
    fs::create_directories(u / ".steam/steam/steamapps");
    // Entry 0 checks that a doubled backslash becomes one. Entry 1 is skipped for its capital
    // "Path" and entry 2 because its value has no quotes. Entry 3 repeats a standard root with a
    // slash at the end and must not appear twice. The lines end in CR LF, which must not get into
    // the paths.
    write_text(u / ".steam/steam/steamapps/libraryfolders.vdf",
               "\"libraryfolders\"\r\n{\r\n"
               "\t\"0\"\r\n\t{\r\n\t\t\"path\"\t\t\"/games/A\\\\B\"\r\n\t}\r\n"
               "\t\"1\"\r\n\t{\r\n\t\t\"Path\"\t\t\"/games/capital\"\r\n\t}\r\n"
               "\t\"2\"\r\n\t{\r\n\t\t\"path\"\t\t/games/three-pieces\r\n\t}\r\n"
               "\t\"3\"\r\n\t{\r\n\t\t\"path\"\t\t\"" + (u / ".local/share/Steam/").string() + "\"\r\n\t}\r\n"
               "\t\"4\"\r\n\t{\r\n\t\t\"path\"\t\t\"/a-b\"\r\n\t}\r\n"
               "\t\"5\"\r\n\t{\r\n\t\t\"path\"\t\t\"/a/b\"\r\n\t}\r\n"
               "}\r\n");
    auto folders = steam_library_folders();
    // The order goes by path component, not by character: "a" sorts before "a-b", so /a/b comes
    // first, while a plain string comparison would put '-' before '/' and turn the two around. The
    // .steam/root, Flatpak and snap folders are expected although this test creates none of them,
    // so these roots are listed without a look at the disk.
    std::vector<fs::path> want = {
        "/a/b", "/a-b", "/games/A\\B",
        u / ".local/share/Steam",
        u / ".steam/root", u / ".steam/steam",
        u / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
        u / "snap/steam/common/.local/share/Steam",
    };
    ASSERT_EQ(folders.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(same_path_components(folders[i], want[i])) << folders[i];
}

TEST(DedupPaths, ComponentEquality) {
    // Only neighbours are compared. The first three spellings are one path by components and
    // shrink to the first of them, but the last /a/b stays because /a/c stands between. A caller
    // that wants no repeats at all has to sort first.
    std::vector<fs::path> v = {"/a/b", "/a/b/", "/a//b", "/a/c", "/a/b"};
    dedup_paths(v);
    EXPECT_EQ(v, (std::vector<fs::path>{"/a/b", "/a/c", "/a/b"}));
}

TEST(FindInPath, EmptyEntryIsTheCurrentFolderAndExecuteBitIsNeeded) {
    TempDir t;
    make_executable(t / "cwd/tool", "#!/bin/sh\n");
    write_text(t / "bin/tool", "not executable");
    make_executable(t / "bin2/tool", "#!/bin/sh\n");
    fs::create_directories(t / "bin2/dir-tool/tool");
    fs::path old = fs::current_path();
    fs::current_path(t / "cwd");
    {
        // The leading colon makes an empty first entry, which stands for the current folder. The
        // result is the bare relative name, with no folder put in front.
        ScopedEnv path("PATH", ":" + (t / "bin").string());
        EXPECT_EQ(steam_discovery::find_in_path("tool"), fs::path("tool"));
    }
    // The working directory belongs to the whole process, so it is put back before the other cases
    // run.
    fs::current_path(old);
    {
        // The file in bin comes first but has no execute bit, so the search passes over it and
        // goes on to bin2.
        ScopedEnv path("PATH", (t / "bin").string() + ":" + (t / "bin2").string());
        EXPECT_EQ(steam_discovery::find_in_path("tool"), t / "bin2/tool");
    }
    {
        // With PATH unset the search finds nothing; it does not fall back to a default list of
        // folders.
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_FALSE(steam_discovery::find_in_path("tool"));
    }
}

TEST(FindSteamCommand, OrderOfTheWays) {
    {
        DiscoveryEnv env;
        auto r = find_steam_command();
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().full(), "I can't find Steam. Install it, or start the game manually from Steam.");
    }
    {
        // Each step adds a way that ranks above those already there, so the answer must change
        // each time: the system's own path, then steam.sh in a Steam root, then steam on PATH,
        // then VORDA_STEAM. The first is reported as /usr/bin/steam, without the test's system
        // root in front.
        DiscoveryEnv env;
        write_text(env.sys / "usr/bin/steam", "");
        EXPECT_EQ(find_steam_command().value(), (LaunchCommand{"/usr/bin/steam", {}, {}}));
        write_text(native_root(env) / "steam.sh", "#!/bin/sh\n");
        fs::create_directories(native_root(env) / "steamapps");
        EXPECT_EQ(find_steam_command().value().program, (native_root(env) / "steam.sh").string());
        make_executable(env.bin / "steam", "#!/bin/sh\n");
        EXPECT_EQ(find_steam_command().value(), (LaunchCommand{(env.bin / "steam").string(), {}, {}}));
        // An empty variable counts as unset. A set one is taken whole as the program: "/opt/my
        // steam --silent" is not split at its blanks, and the argument list stays empty.
        ScopedEnv empty("VORDA_STEAM", std::string());
        EXPECT_EQ(find_steam_command().value().program, (env.bin / "steam").string());
        ScopedEnv set("VORDA_STEAM", std::string("/opt/my steam --silent"));
        EXPECT_EQ(find_steam_command().value(), (LaunchCommand{"/opt/my steam --silent", {}, {}}));
    }
}

TEST(FindSteamCommand, FlatpakQueryDecides) {
    DiscoveryEnv env;
    fs::path log = env.home.root() / "flatpak-calls";
    // A stand-in flatpak that knows Steam only when told so.
    make_executable(env.bin / "flatpak", "#!/bin/sh\necho \"$@\" >> '" + log.string() + "'\n"
                                         "if [ \"$1 $2\" = \"info com.valvesoftware.Steam\" ]; then read s < '" +
                                             (env.home.root() / "status").string() + "'; exit \"$s\"; fi\nexit 3\n");
    write_text(env.home.root() / "status", "0");
    EXPECT_EQ(find_steam_command().value(), (LaunchCommand{"flatpak", {"run", "com.valvesoftware.Steam"}, {}}));
    EXPECT_EQ(read_text(log), "info com.valvesoftware.Steam\n");

    // Having flatpak is not enough: when it answers that Steam is not installed there, the search
    // ends in an error.
    write_text(env.home.root() / "status", "1");
    auto r = find_steam_command();
    EXPECT_FALSE(r.ok());
}

TEST(FindSteamCommand, InsideAFlatpakSandboxTheHostRunsSteam) {
    DiscoveryEnv env;
    // This file in the system root is the sign of a sandbox. The command found is then handed to
    // flatpak-spawn --host, with the program moved to the arguments.
    write_text(env.sys / ".flatpak-info", "[Application]\nname=org.example.Vorda\n");
    make_executable(env.bin / "steam", "#!/bin/sh\n");
    EXPECT_EQ(find_steam_command().value(),
              (LaunchCommand{"flatpak-spawn", {"--host", (env.bin / "steam").string()}, {}}));

    LaunchProcessSeam seam;
    // Answers the question whether Flatpak has Steam with status 0 and starts no process. The seam
    // is shared by the whole process and is cleared again below.
    seam.run_and_wait = [](const LaunchCommand&) -> Result<int> { return 0; };
    set_launch_process_seam_for_testing(seam);
    fs::remove(env.bin / "steam");
    make_executable(env.bin / "flatpak", "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(find_steam_command().value(),
              (LaunchCommand{"flatpak-spawn", {"--host", "flatpak", "run", "com.valvesoftware.Steam"}, {}}));
    set_launch_process_seam_for_testing({});

    // A command given by the user is taken as it is, even in the sandbox: no flatpak-spawn is put
    // in front.
    ScopedEnv set("VORDA_STEAM", std::string("/opt/steam"));
    EXPECT_EQ(find_steam_command().value(), (LaunchCommand{"/opt/steam", {}, {}}));
}

TEST(FlatpakSteam, OnlyWhenNoNativeSteamIsInstalled) {
    DiscoveryEnv env;
    EXPECT_FALSE(is_flatpak_steam());
    // The app's data folder alone is enough to count as Flatpak Steam, until a native steam turns
    // up in one of the system's program folders.
    fs::create_directories(env.user() / ".var/app/com.valvesoftware.Steam");
    EXPECT_TRUE(is_flatpak_steam());
    write_text(env.sys / "usr/games/steam", "");
    EXPECT_FALSE(is_flatpak_steam());
}

TEST(UsesProton, ExecutablesAndTheMarker) {
    struct Case { std::vector<std::string> files; std::vector<std::string> dirs; bool want; };
    const Case cases[] = {
        {{"LETHAL COMPANY.EXE"}, {}, true},
        {{"Lethal Company.exe"}, {}, true},
        {{".exe", "x.exe2", "x.ex"}, {"x.exe"}, false},
        {{"..exe"}, {}, true},
        {{".forceproton"}, {}, true},
        {{}, {".forceproton"}, true},
        {{"LethalCompany.x86_64"}, {}, false},
    };
    for (const auto& c : cases) {
        TempDir t;
        for (const auto& f : c.files) write_text(t / f, "");
        for (const auto& d : c.dirs) fs::create_directories(t / d);
        EXPECT_EQ(uses_proton(t.path()), c.want) << (c.files.empty() ? c.dirs[0] : c.files[0]);
    }
    EXPECT_FALSE(uses_proton("/nonexistent/game"));
}

TEST(ProtonUserReg, BuiltFromTheGrandparent) {
    // The path climbs two levels, from the game over common to steamapps, and goes down into
    // compatdata from there. A slash at the end must not use up one of the levels. /a/b still
    // works because its grandparent is the root; /x, a bare name and the root itself have no
    // grandparent and give no path.
    EXPECT_EQ(proton_user_reg_path("/x/steamapps/common/Lethal Company"),
              fs::path("/x/steamapps/compatdata/1966720/pfx/user.reg"));
    EXPECT_EQ(proton_user_reg_path("/x/steamapps/common/Lethal Company/"),
              fs::path("/x/steamapps/compatdata/1966720/pfx/user.reg"));
    EXPECT_EQ(proton_user_reg_path("/a/b"), fs::path("/compatdata/1966720/pfx/user.reg"));
    EXPECT_FALSE(proton_user_reg_path("/x"));
    EXPECT_FALSE(proton_user_reg_path("game"));
    EXPECT_FALSE(proton_user_reg_path("/"));
}
