/*
 * Finds the game folder and a command that starts Steam by trying sources in a fixed order and
 * taking the first that holds. The library scan is the fallback for the game folder: it gathers
 * the usual Steam roots and the folders their libraryfolders.vdf files name, then sorts them and
 * drops repeats. The system's own files are looked up through system_path, whose replaceable root
 * sits behind a mutex. The Proton checks work from the game folder alone.
 */
#include "launch/discovery.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "launch/launch_process.hpp"
#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/pathutil.hpp"
#include "steam_locator/steam_locator.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

std::mutex& root_mutex() {
    static std::mutex m;
    return m;
}
fs::path& system_root() {
    static fs::path root;
    return root;
}

// Follows links, so a dangling link counts as missing. The error code keeps a failed lookup from
// throwing.
bool exists_followed(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

std::optional<std::string> read_text_file(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return std::nullopt;
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (f.bad()) return std::nullopt;
    // As Steam's locator reads it: a BOM or UTF-16 decoded, other bytes kept for the paths.
    return decode_outside_text(s, NotUtf8::Bytes).text;
}

// Lines of libraryfolders.vdf of the form <ws>"path"<ws>"<value>" name
// library folders; Steam writes backslashes doubled.
void add_vdf_paths(const fs::path& vdf, std::vector<fs::path>& out) {
    auto text = read_text_file(vdf);
    if (!text) return;
    size_t start = 0;
    // The end position itself is allowed, so text after the last newline is read as a line even
    // when it is empty; the loop ends where no further newline is found.
    while (start <= text->size()) {
        size_t nl = text->find('\n', start);
        std::string_view line = std::string_view(*text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> pieces;
        size_t p = 0;
        while (true) {
            size_t q = line.find('"', p);
            if (q == std::string_view::npos) {
                pieces.push_back(line.substr(p));
                break;
            }
            pieces.push_back(line.substr(p, q - p));
            p = q + 1;
        }
        // Cutting at each quote puts the key in piece 1 and the value in piece 3: "path"
        // "/mnt/games" gives an empty piece, path, a blank, /mnt/games and an empty rest.
        if (pieces.size() >= 4 && pieces[1] == "path") {
            std::string value;
            std::string_view v = pieces[3];
            for (size_t i = 0; i < v.size(); ++i) {
                value.push_back(v[i]);
                // Skips the second backslash of a pair, so D:\\Games is stored as D:\Games; a lone
                // backslash is kept.
                if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '\\') ++i;
            }
            out.emplace_back(value);
        }
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
}

// Inside a Flatpak sandbox the chosen program must run on the host.
LaunchCommand wrap_for_sandbox(LaunchCommand cmd) {
    // Turns steam into flatpak-spawn --host steam, with the old arguments following in order. The
    // environment is not carried over; the commands passed in here have none yet.
    if (!exists_followed(system_path("/.flatpak-info"))) return cmd;
    LaunchCommand wrapped;
    wrapped.program = "flatpak-spawn";
    wrapped.args.push_back("--host");
    wrapped.args.push_back(cmd.program);
    for (auto& a : cmd.args) wrapped.args.push_back(std::move(a));
    return wrapped;
}

}  // namespace

void set_system_root_for_testing(fs::path root) {
    std::lock_guard<std::mutex> lock(root_mutex());
    system_root() = std::move(root);
}

fs::path system_path(const fs::path& absolute) {
    std::lock_guard<std::mutex> lock(root_mutex());
    if (system_root().empty()) return absolute;
    // The leading slash has to go, because joining an absolute path would discard the root: under
    // /tmp/t, /usr/bin/steam becomes /tmp/t/usr/bin/steam.
    return system_root() / absolute.relative_path();
}

void dedup_paths(std::vector<fs::path>& paths) {
    auto last = std::unique(paths.begin(), paths.end(),
                            [](const fs::path& a, const fs::path& b) { return same_path_components(a, b); });
    paths.erase(last, paths.end());
}

std::vector<fs::path> steam_library_folders() {
    std::vector<fs::path> out;
    fs::path home = home_dir();
    if (home.empty()) return out;
    const fs::path roots[] = {
        home / ".local/share/Steam",
        home / ".steam/steam",
        home / ".steam/root",
        home / ".var/app/com.valvesoftware.Steam/.local/share/Steam",
        home / "snap/steam/common/.local/share/Steam",
    };
    for (const auto& root : roots) {
        // A root is listed whether or not it exists, so users of the list must check what they
        // look for inside it.
        out.push_back(root);
        add_vdf_paths(root / "steamapps/libraryfolders.vdf", out);
    }
    // dedup_paths compares neighbours only, so equal paths must be brought together first.
    std::stable_sort(out.begin(), out.end(), path_component_less);
    dedup_paths(out);
    return out;
}

// A given folder is final: if it does not exist the call fails and never falls back to searching.
// Only its existence is checked here, not that the game is in it.
Result<fs::path> find_game_dir(const std::optional<fs::path>& override_dir) {
    if (override_dir) {
        if (is_dir_followed(*override_dir)) return *override_dir;
        return format_error("The given game folder does not exist: {}", path_display(*override_dir));
    }
    auto root = locate_steam_root();
    if (root.ok()) {
        // A failed lookup, an app that is not found or an install folder that is gone is not
        // reported; the search goes on with the library scan.
        auto found = find_steam_app(root.value(), kGameAppId);
        if (found.ok() && found.value()) {
            fs::path dir = steam_app_install_dir(found.value()->second, found.value()->first);
            if (is_dir_followed(dir)) return dir;
        }
    }
    for (const auto& lib : steam_library_folders()) {
        fs::path candidate = lib / "steamapps" / "common" / kGameFolderName;
        // The executable is required, so an empty folder left behind in one library does not hide
        // the real game in a later one.
        if (is_file_followed(candidate / kGameExe)) return candidate;
    }
    return format_error("I can't find Lethal Company \u2013 set the folder in Settings.");
}

std::optional<fs::path> steam_discovery::find_in_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    for (std::string_view entry : split_to_slices(path, ':')) {
        fs::path candidate = entry.empty() ? fs::path(program) : fs::path(entry) / program;
        struct stat st {};
        // The check follows links and accepts an execute bit of owner, group or others; folders
        // and other non-regular files are passed over.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111)) return candidate;
    }
    return std::nullopt;
}

Result<LaunchCommand> find_steam_command() {
    if (auto v = env_nonempty("VORDA_STEAM")) {
        // One program name, never split into words and never wrapped.
        return LaunchCommand{*v, {}, {}};
    }
    if (auto steam = steam_discovery::find_in_path("steam")) return wrap_for_sandbox(LaunchCommand{steam->string(), {}, {}});
    if (steam_discovery::find_in_path("flatpak")) {
        LaunchCommand query{"flatpak", {"info", kSteamFlatpakId}, {}};
        // Having flatpak on PATH does not show that Steam is installed through it; exit code 0
        // from the info query does. This waits for the query to finish.
        auto status = launch_process_seam().run_and_wait(query);
        if (status.ok() && status.value() == 0)
            return wrap_for_sandbox(LaunchCommand{"flatpak", {"run", kSteamFlatpakId}, {}});
    }
    auto root = locate_steam_root();
    if (root.ok() && is_file_followed(root.value() / "steam.sh"))
        return wrap_for_sandbox(LaunchCommand{(root.value() / "steam.sh").string(), {}, {}});
    // The lookup goes through the test root, but the command keeps the real path.
    if (exists_followed(system_path("/usr/bin/steam"))) return wrap_for_sandbox(LaunchCommand{"/usr/bin/steam", {}, {}});
    return format_error("I can't find Steam. Install it, or start the game manually from Steam.");
}

// Steam's Flatpak data folder alone is not enough: a native steam in one of the three usual places
// makes the answer false.
bool is_flatpak_steam() {
    fs::path home = home_dir();
    if (home.empty()) return false;
    if (!is_dir_followed(home / ".var/app/com.valvesoftware.Steam")) return false;
    for (const char* p : {"/usr/bin/steam", "/usr/local/bin/steam", "/usr/games/steam"})
        if (exists_followed(system_path(p))) return false;
    return true;
}

bool uses_proton(const fs::path& game_dir) {
    if (exists_followed(game_dir / ".forceproton")) return true;
    std::error_code ec;
    fs::directory_iterator it(game_dir, ec);
    if (ec) return false;
    // An error while moving on ends the scan, and the answer is then false unless an .exe was
    // already found.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        size_t dot = name.rfind('.');
        // Needs a real extension: game.EXE counts, while a file named just .exe is a hidden name
        // without one.
        if (dot == std::string::npos || dot == 0 || name == "..") continue;
        if (ascii_lower(name.substr(dot + 1)) != "exe") continue;
        if (is_file_followed(it->path())) return true;
    }
    return false;
}

// Worked out from the path's text, so the file need not exist. Dropping the last two components
// turns /g/steamapps/common/Lethal Company into /g/steamapps, and the fixed tail is added to that.
// A path too short to lose two components gives nothing.
std::optional<fs::path> proton_user_reg_path(const fs::path& game_dir) {
    std::vector<std::string> parts = path_components(game_dir);
    bool absolute = game_dir.is_absolute();
    if (parts.size() < (absolute ? 3u : 2u)) return std::nullopt;
    fs::path base;
    for (size_t i = 0; i + 2 < parts.size(); ++i) base /= parts[i];
    return base / "compatdata" / std::to_string(kGameAppId) / "pfx" / "user.reg";
}

}  // namespace vorda
