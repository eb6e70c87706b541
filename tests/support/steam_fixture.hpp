// A fake Steam installation inside a test home: Steam roots, library folders
// with libraryfolders.vdf and app manifests written in Steam's own format,
// the game folder and its Proton prefix.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_home.hpp"

namespace vorda::testing {

// Writes the files that make a folder look like a Steam installation. make_steam_root numbers the
// libraries and has library_folders_vdf render their list, while install_game fills one library
// with placeholder game files and a manifest from app_manifest_acf. The two are separate steps:
// installing a game does not list its library, and listing a library does not create it.
// make_executable stands apart and writes a script that can be run.
inline std::string library_folders_vdf(const std::vector<std::pair<std::string, std::string>>& entries) {
    // entries: (key, path) as Steam writes them (backslashes doubled by the caller).
    std::string s = "\"libraryfolders\"\n{\n";
    for (const auto& [key, path] : entries) {
        // The key and path go in between quotes without escaping. An empty list still gives a
        // well-formed libraryfolders block with nothing in it.
        s += "\t\"" + key + "\"\n\t{\n";
        s += "\t\t\"path\"\t\t\"" + path + "\"\n";
        s += "\t\t\"label\"\t\t\"\"\n";
        s += "\t\t\"contentid\"\t\t\"6543210987654321\"\n";
        s += "\t\t\"totalsize\"\t\t\"0\"\n";
        s += "\t\t\"update_clean_bytes_tally\"\t\t\"0\"\n";
        s += "\t\t\"time_last_update_corruption\"\t\t\"0\"\n";
        s += "\t\t\"apps\"\n\t\t{\n\t\t\t\"228980\"\t\t\"123456\"\n\t\t}\n";
        s += "\t}\n";
    }
    s += "}\n";
    return s;
}

// extra is inserted verbatim inside AppState, just before InstalledDepots, so it has to bring its
// own tabs, quotes and final newline. The name field stays the same whatever installdir is.
inline std::string app_manifest_acf(const std::string& appid, const std::string& installdir,
                                    const std::string& extra = "") {
    return "\"AppState\"\n{\n"
           "\t\"appid\"\t\t\"" + appid + "\"\n"
           "\t\"Universe\"\t\t\"1\"\n"
           "\t\"LauncherPath\"\t\t\"/home/u/.local/share/Steam/ubuntu12_32/steam\"\n"
           "\t\"name\"\t\t\"Lethal Company\"\n"
           "\t\"StateFlags\"\t\t\"4\"\n"
           "\t\"installdir\"\t\t\"" + installdir + "\"\n"
           "\t\"LastUpdated\"\t\t\"1700000000\"\n"
           "\t\"LastPlayed\"\t\t\"1700000100\"\n"
           "\t\"SizeOnDisk\"\t\t\"1234567\"\n"
           "\t\"StagingSize\"\t\t\"0\"\n"
           "\t\"buildid\"\t\t\"12345678\"\n"
           "\t\"LastOwner\"\t\t\"76561198000000000\"\n"
           "\t\"UpdateResult\"\t\t\"0\"\n"
           "\t\"BytesToDownload\"\t\t\"0\"\n"
           "\t\"BytesDownloaded\"\t\t\"0\"\n"
           "\t\"BytesToStage\"\t\t\"0\"\n"
           "\t\"BytesStaged\"\t\t\"0\"\n"
           "\t\"TargetBuildID\"\t\t\"0\"\n"
           "\t\"AutoUpdateBehavior\"\t\t\"0\"\n"
           "\t\"AllowOtherDownloadsWhileRunning\"\t\t\"0\"\n"
           "\t\"ScheduledAutoUpdate\"\t\t\"0\"\n" +
           extra +
           "\t\"InstalledDepots\"\n\t{\n"
           "\t\t\"1966721\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"1234567890123456789\"\n\t\t\t\"size\"\t\t\"1234567\"\n\t\t}\n"
           "\t}\n"
           "\t\"UserConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n"
           "\t\"MountedConfig\"\n\t{\n\t\t\"language\"\t\t\"english\"\n\t}\n"
           "}\n";
}

// Makes <library>/steamapps/common/<installdir> with the game's executable
// and the app manifest; returns the game folder.
inline std::filesystem::path install_game(const std::filesystem::path& library,
                                          const std::string& installdir = "Lethal Company") {
    std::filesystem::path game = library / "steamapps" / "common" / installdir;
    // write_text creates the parent folders, so the library need not exist beforehand.
    write_text(game / "Lethal Company.exe", "MZ fake executable");
    write_text(game / "UnityPlayer.dll", "MZ");
    // The app id in the file name and the one inside the manifest have to agree, and installdir
    // has to name the folder made under common, since that is how the manifest leads to the game.
    write_text(library / "steamapps" / "appmanifest_1966720.acf", app_manifest_acf("1966720", installdir));
    return game;
}

// A Steam root: <root>/steamapps/libraryfolders.vdf listing the libraries.
inline void make_steam_root(const std::filesystem::path& root, const std::vector<std::filesystem::path>& libraries) {
    std::vector<std::pair<std::string, std::string>> entries;
    // Keys count up from "0" in the order given. The root is not added by itself, so a caller who
    // wants it listed as a library passes it too.
    for (size_t i = 0; i < libraries.size(); ++i) entries.emplace_back(std::to_string(i), libraries[i].string());
    std::filesystem::create_directories(root / "steamapps");
    write_text(root / "steamapps" / "libraryfolders.vdf", library_folders_vdf(entries));
}

inline void make_executable(const std::filesystem::path& p, const std::string& script) {
    // The file has to exist before its mode can be changed. write_text closes it on return, so the
    // script is complete by the time it becomes executable.
    write_text(p, script);
    ::chmod(p.c_str(), 0755);
}

}  // namespace vorda::testing
