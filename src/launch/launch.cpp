/*
 * Builds the Steam command for a profile, readies the game folder for its mod loader, and words
 * the problems and modpack differences shown to the user. launch_game checks first, then builds
 * the command, takes the profile lock, copies loader files, sets the Wine override and starts
 * Steam last, so an error on the way leaves the game unstarted. steam_launch_options yields the
 * mod switches as a line of text instead, and launch_preflight gathers issues in a list rather
 * than stopping at the first. The modpack texts work only from the values passed in.
 */
#include "launch/launch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/pathutil.hpp"
#include "lib/game_running.hpp"
#include "lib/i18n.hpp"
#include "launch/launch_process.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "profiles/profiles.hpp"
#include "pull/pull.hpp"
#include "scope/scope.hpp"
#include "lib/text.hpp"
#include "launch/wine_reg.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGameRunning = "The game is already running.";
// find_preloader tries these in order, so the first name wins when several files lie in the core
// folder.
constexpr const char* kPreloaders[] = {"BepInEx.Unity.Mono.Preloader.dll", "BepInEx.Unity.IL2CPP.dll",
                                       "BepInEx.Preloader.dll", "BepInEx.IL2CPP.dll"};

Error game_folder_not_found(const fs::path& game) {
    return format_error("Game folder not found: {}", path_display(game));
}

std::string not_game_folder_text(const fs::path& game) {
    return fmt::format("This is not the game folder (no \u201c{}\u201d inside): {}. Set the right folder in Settings!",
                       kGameExe, path_display(game));
}

// A text file of the loader's, in whatever encoding an editor saved it.
std::optional<std::string> read_loader_text(const fs::path& p) {
    auto bytes = read_file(p);
    if (!bytes.ok()) return std::nullopt;
    return decode_outside_text(bytes.value(), NotUtf8::Windows1252).text;
}

// Doorstop 4 renamed its switches; older loaders and unknown versions get the old pair.
std::pair<const char*, const char*> doorstop_switches(const fs::path& profile_dir, const fs::path& game_dir) {
    // The profile decides when it has either file, otherwise the game folder does. A profile with
    // winhttp.dll but no version file therefore gets the old pair, even if the game folder holds a
    // version file of its own.
    const fs::path& dir = (is_file_followed(profile_dir / ".doorstop_version") ||
                           is_file_followed(profile_dir / "winhttp.dll"))
                              ? profile_dir
                              : game_dir;
    std::pair<const char*, const char*> old_pair{"--doorstop-enable", "--doorstop-target"};
    auto text = read_loader_text(dir / ".doorstop_version");
    if (!text) return old_pair;
    std::string_view t = trim_unicode(*text);
    // Only the leading digits count: 4.3.0 reads as 4, while v4 has none in front and falls back
    // to the old pair.
    size_t n = 0;
    while (n < t.size() && t[n] >= '0' && t[n] <= '9') ++n;
    if (n == 0) return old_pair;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        v = v * 10 + static_cast<uint64_t>(t[i] - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the number
        // is.
        if (v > 0xffffffffull) return old_pair;
    }
    if (v >= 4) return {"--doorstop-enabled", "--doorstop-target-assembly"};
    return old_pair;
}

// The same bytes in some managed profile: the file came from one of our
// launches, and no one else's work is lost by replacing it.
bool is_a_profiles_copy(const char* name, std::string_view bytes) {
    std::error_code ec;
    fs::directory_iterator it(profiles_folder(), ec);
    if (ec) return false;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return false;
        fs::path copy = it->path() / name;
        std::error_code size_ec;
        // Comparing sizes first avoids reading files that cannot match. A profile without this
        // file sets the error code and is skipped.
        if (fs::file_size(copy, size_ec) != bytes.size() || size_ec) continue;
        if (auto theirs = read_file(copy); theirs.ok() && theirs.value() == bytes) return true;
    }
    return false;
}

// For winhttp.dll the first backup is winhttp.dll.vorda.bak and the second
// winhttp.dll.vorda.bak-2; there is no -1.
fs::path backup_name(const fs::path& file, int n) {
    fs::path p = file;
    p += n == 1 ? std::string(".vorda.bak") : fmt::format(".vorda.bak-{}", n);
    return p;
}

// Writes a file whose name must still be free: through a temporary file and a
// hard link, so the name appears only whole and never replaces anything.
// False when the name is taken.
Result<bool> create_whole_file(const fs::path& target, std::string_view bytes) {
    // The temporary file sits in the target's own folder because a hard link cannot cross file
    // systems.
    fs::path tmp = target.parent_path() / temp_file_name();
    VORDA_TRY(write_atomic(tmp, bytes, false));
    // link fails with EEXIST when the name is taken, where a rename would replace the file.
    int rc = ::link(tmp.c_str(), target.c_str());
    // Saved before unlink, which may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return true;
    if (err == EEXIST) return false;
    return io_error("Cannot write: {}", target, err);
}

// Before a launch replaces a launcher file in the game folder: a copy of the
// one there, unless it is ours or a backup already holds the same bytes.
// Backups are never replaced, so the user's original survives any number
// of launches; a newer file of theirs gets the next free name.
Result<std::optional<fs::path>> keep_launcher_file(const fs::path& file, const char* name) {
    struct stat st;
    // lstat looks at the name itself, so a dangling link is not mistaken for a free name. Only
    // ENOENT means there is nothing to keep; another error stops the launch before the file can be
    // replaced.
    if (::lstat(file.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::optional<fs::path>();
        return io_error("Cannot read: {}", file, errno);
    }
    VORDA_TRY_ASSIGN(std::string bytes, read_file(file));
    if (is_a_profiles_copy(name, bytes)) return std::optional<fs::path>();
    constexpr int kMostBackups = 100;
    // The counter moves on only past a name seen to be taken. When another process takes the name
    // between the check and the link, the same number is looked at again, since that new file may
    // already hold these bytes.
    for (int n = 1; n <= kMostBackups;) {
        fs::path backup = backup_name(file, n);
        if (::lstat(backup.c_str(), &st) == 0) {
            // An empty result means no new copy was needed. A backup that cannot be read counts as
            // different, and the next number is tried.
            if (auto kept = read_file(backup); kept.ok() && kept.value() == bytes) return std::optional<fs::path>();
            ++n;
            continue;
        }
        VORDA_TRY_ASSIGN(bool made, create_whole_file(backup, bytes));
        if (made) return std::optional<fs::path>(backup);
        // Taken meanwhile: look at it again.
    }
    return format_error("Cannot keep a copy of {}: {} backups are there already", path_display(file), kMostBackups);
}

}  // namespace

bool is_game_folder(const fs::path& dir) { return is_file_followed(dir / kGameExe); }

// Resolving links lets two routes to one folder compare equal. canonical fails if either path does
// not exist, and the paths are then compared as written.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    fs::path ca = fs::canonical(a, ea), cb = fs::canonical(b, eb);
    if (ea || eb) return same_path_components(a, b);
    return same_path_components(ca, cb);
}

std::optional<fs::path> find_preloader(const fs::path& profile_dir) {
    for (const char* name : kPreloaders) {
        fs::path p = profile_dir / "BepInEx" / "core" / name;
        if (is_file_followed(p)) return p;
    }
    return std::nullopt;
}

std::string no_bepinex_text(const Profile& profile) {
    // Only a subscriber is told to update: without an installed version the pack was never
    // downloaded, with one it is damaged or incomplete. Everyone else is told to install the
    // loader.
    if (profile.link && profile.link->role == Role::Subscriber) {
        if (!profile.link->installed_version)
            return "You haven't downloaded this modpack yet. Update first (\u201c\u2b07 Update now\u201d), then launch "
                   "the game!";
        return "There is no BepInEx in this profile (BepInEx/core/BepInEx.Preloader.dll). Update or reinstall the "
               "modpack (Debug \u27a1 Reinstall); if that doesn't help, contact the modpack owner.";
    }
    return "There is no BepInEx in this profile (BepInEx/core/BepInEx.Preloader.dll). Install BepInExPack!";
}

namespace {

// The doorstop switches that load the profile's preloader, with the target as
// Proton's Z: drive shows it when the game runs under Proton. None for a
// profile that is the game folder: the loader there starts by itself.
std::vector<std::string> modded_doorstop_args(const Profile& profile, const fs::path& game_dir, bool proton) {
    if (same_folder(profile.path, game_dir)) return {};
    // When no preloader is found the usual path is still used, so callers that need a real file
    // must check beforehand, as launch_game and steam_launch_options do.
    fs::path target = find_preloader(profile.path).value_or(profile.path / "BepInEx" / "core" /
                                                            "BepInEx.Preloader.dll");
    // A relative path would be resolved against the working directory of the process that reads
    // it, which need not be ours.
    if (!target.is_absolute()) {
        std::error_code ec;
        fs::path cwd = fs::current_path(ec);
        if (!ec) target = cwd / target;
    }
    std::string text = lossy_utf8_text(target.string());
    if (proton) {
        std::replace(text.begin(), text.end(), '\\', '/');
        // With the path made absolute above, /home/u/x.dll becomes Z:/home/u/x.dll.
        text = "Z:" + text;
    }
    auto [enable, target_switch] = doorstop_switches(profile.path, game_dir);
    // Switches and values are separate arguments, so a path with blanks needs no quoting here.
    return {enable, "true", target_switch, std::move(text)};
}

// A word as sh reads it back whole and unexpanded. A per cent sign is followed
// by an empty pair of quotes, so that no path can spell a token Steam replaces
// ("%command%") before the shell sees the line.
std::string steam_shell_word(std::string_view word) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-_./:=,+@").find(c) != std::string_view::npos;
    };
    bool all_plain = !word.empty();
    for (char c : word) all_plain = all_plain && plain(c);
    if (all_plain) return std::string(word);
    std::string out = "\"";
    for (char c : word) {
        // These four characters keep a special meaning inside double quotes in sh, so each gets a
        // backslash.
        if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
        out.push_back(c);
        if (c == '%') out += "\"\"";
    }
    out.push_back('"');
    return out;
}

}  // namespace

Result<LaunchCommand> build_launch_command(const Profile& profile, const fs::path& game_dir, bool vanilla) {
    // The command may already carry arguments, such as flatpak run with Steam's id, so everything
    // below is appended and nothing is assigned over them.
    VORDA_TRY_ASSIGN(LaunchCommand cmd, find_steam_command());
    const bool proton = uses_proton(game_dir);
    VORDA_TRY_ASSIGN(std::vector<std::string> extra, split_launch_args(profile.custom_args));

    cmd.args.push_back("-applaunch");
    cmd.args.push_back(std::to_string(kGameAppId));
    if (vanilla) {
        // Both spellings, so that every doorstop version stays off.
        for (const char* a : {"--doorstop-enable", "false", "--doorstop-enabled", "false"}) cmd.args.push_back(a);
    } else {
        for (auto& a : modded_doorstop_args(profile, game_dir, proton)) cmd.args.push_back(std::move(a));
        if (proton) cmd.env["WINEDLLOVERRIDES"] = kWinhttpOverride;
    }
    // The user's own arguments come last, after the doorstop switches, and are passed in a vanilla
    // launch too.
    for (auto& a : extra) cmd.args.push_back(std::move(a));
    return cmd;
}

Result<std::string> steam_launch_options(const Profile& profile, const fs::path& game_dir) {
    // Bad quoting is reported before a missing loader, and no text is returned in either case.
    VORDA_TRY_ASSIGN(std::vector<std::string> extra, split_launch_args(profile.custom_args));
    if (!same_folder(profile.path, game_dir) && !find_preloader(profile.path))
        return format_error(no_bepinex_text(profile));
    // The game has no native build: from Steam it always runs under Proton.
    std::string text = fmt::format("WINEDLLOVERRIDES=\"{}\" %command%", kWinhttpOverride);
    // Steam puts the game's own command in place of %command%, so what follows it on the line
    // reaches the game as arguments.
    for (const auto& a : modded_doorstop_args(profile, game_dir, true)) text += " " + steam_shell_word(a);
    for (const auto& a : extra) text += " " + steam_shell_word(lossy_utf8_text(a));
    return text;
}

Status launch_game(const Profile& profile, const fs::path& game_dir, bool vanilla, const ProgressCallback& progress) {
    if (is_game_running()) return format_error(kGameRunning);
    if (!is_dir_followed(game_dir)) return game_folder_not_found(game_dir);
    const bool same = same_folder(profile.path, game_dir);
    // A vanilla launch needs only an existing folder; the executable and the preloader are checked
    // for a modded one. A profile that is the game folder itself skips the preloader check.
    if (!vanilla) {
        if (!is_game_folder(game_dir)) return format_error(not_game_folder_text(game_dir));
        if (!same && !find_preloader(profile.path)) return format_error(no_bepinex_text(profile));
    }
    // Built before anything is written, so a missing Steam or an unterminated quote leaves the
    // game folder untouched. The loader files are not copied yet at this point, which is why
    // doorstop_switches looks in the profile first.
    VORDA_TRY_ASSIGN(LaunchCommand cmd, build_launch_command(profile, game_dir, vanilla));

    // Declared outside the block so that the profile stays locked until start_detached has
    // returned. It stays empty for a vanilla launch, which writes no files here.
    std::optional<ProfileLock> lock;
    if (!vanilla) {
        VORDA_TRY_ASSIGN(ProfileLock held, profile_lock(profile.path));
        lock.emplace(std::move(held));

        if (!same) {
            send_step(progress, "Preparing the mod loader");
            std::vector<std::string> copied;
            for (const char* name : kDoorstopFileNames) {
                fs::path src = profile.path / name;
                if (!is_file_followed(src)) continue;
                VORDA_TRY_ASSIGN(std::string bytes, read_file(src));
                fs::path dst = game_dir / name;
                auto current = read_file(dst);
                // An identical file is left alone, so a repeated launch neither rewrites it nor
                // makes a backup.
                if (current.ok() && current.value() == bytes) continue;
                // Must come before the write below: if the copy cannot be made, the launch stops
                // with the user's file still in place.
                VORDA_TRY_ASSIGN(std::optional<fs::path> kept, keep_launcher_file(dst, name));
                if (kept) send_message(progress, fmt::format("Kept the game folder's own {} as {}", name, path_display(*kept)));
                VORDA_TRY(write_atomic(dst, bytes, false));
                copied.push_back(name);
            }
            if (!copied.empty()) {
                std::string joined;
                for (const auto& n : copied) joined += (joined.empty() ? "" : ", ") + n;
                send_message(progress, fmt::format("Copied into the game folder: {}", joined));
            }
        }

        if (uses_proton(game_dir)) {
            auto reg = proton_user_reg_path(game_dir);
            // A missing user.reg is no error: the launch goes on with the variable that
            // build_launch_command put into the command's environment.
            if (reg && is_file_followed(*reg)) {
                VORDA_TRY_ASSIGN(bool changed, set_wine_dll_override(*reg));
                if (changed) send_message(progress, fmt::format("Wine DLL override set: {}", path_display(*reg)));
            } else {
                send_message(progress,
                             "No Proton environment (user.reg) \u2013 only the WINEDLLOVERRIDES variable helps.");
            }
        }
    }

    send_step(progress, "Starting Steam");
    send_message(progress, fmt::format("Launch: {}", display_command(cmd)));
    return launch_process_seam().start_detached(cmd);
}

// Writes nothing to the game folder, the profile or the registry file, but looking for Steam can
// run the flatpak query and wait for it. Severe issues are conditions on which launch_game gives
// up; warnings are ones it lets pass.
std::vector<PreflightIssue> launch_preflight(const Profile& profile, const fs::path& game_dir, bool vanilla) {
    std::vector<PreflightIssue> out;
    auto severe = [&](std::string t) { out.push_back(PreflightIssue{std::move(t), true}); };
    auto warn = [&](std::string t) { out.push_back(PreflightIssue{std::move(t), false}); };

    if (is_game_running()) severe(kGameRunning);
    if (!is_dir_followed(game_dir)) severe(game_folder_not_found(game_dir).full());
    else if (!vanilla && !is_game_folder(game_dir)) severe(not_game_folder_text(game_dir));

    if (auto steam = find_steam_command(); !steam.ok()) severe(steam.error().full());
    if (auto args = split_launch_args(profile.custom_args); !args.ok()) severe(args.error().full());

    const bool same = same_folder(profile.path, game_dir);
    if (!vanilla && !same) {
        // With the folder gone, only that is reported; the missing preloader and winhttp.dll would
        // merely follow from it.
        if (!is_dir_followed(profile.path)) {
            severe(fmt::format("Profile folder does not exist: {}", path_display(profile.path)));
        } else {
            if (!find_preloader(profile.path)) severe(no_bepinex_text(profile));
            if (!is_file_followed(profile.path / "winhttp.dll") && !is_file_followed(game_dir / "winhttp.dll"))
                warn("There is no winhttp.dll in the profile or in the game folder \u2013 the mods probably won't "
                     "load.");
        }
    }
    // Applies to a vanilla launch as well. When the profile is the game folder, BepInEx belongs
    // there and nothing is said.
    if (!same && is_dir_followed(game_dir / "BepInEx"))
        warn("There is a BepInEx folder in the game folder: a plain launch from Steam loads it. If you don't want "
             "that, rename or delete it.");
    if (!vanilla && uses_proton(game_dir)) {
        auto reg = proton_user_reg_path(game_dir);
        if (!reg || !is_file_followed(*reg))
            warn("I can't find the game's Proton environment. Start the game once from Steam (without mods), then "
                 "try again!");
        // Given only for profiles under VORDA's data folder; one kept elsewhere gets no such
        // warning.
        if (is_flatpak_steam() && path_is_within(profile.path, data_dir()))
            warn("Flatpak Steam may not see VORDA's profiles folder. If the mods don't load, give Steam access to "
                 "that folder (e.g. with Flatseal).");
    }
    return out;
}

// A diff without a value means the mods were not compared, while an empty one means they were
// found equal; the opening sentence depends on that difference. The two counts are printed in
// either case.
std::string modpack_difference_text(const std::optional<ModListDiff>& diff, uint64_t to_download, uint64_t to_delete,
                                    std::string_view pack_version) {
    std::vector<std::string> lines;
    if (diff) {
        // The first of each pair is the local mod and the second the modpack's, which also
        // supplies the new version number.
        for (const auto& [here, pack] : diff->updated) {
            std::string t = tr_owned("{name}: {here} here, {pack} in the modpack");
            t = fill_placeholder(t, "{name}", here.name);
            t = fill_placeholder(t, "{here}", here.version);
            lines.push_back(fill_placeholder(t, "{pack}", pack.version));
        }
        for (const auto& m : diff->added) {
            std::string t = fill_placeholder(tr_owned("missing: {name} {version}"), "{name}", m.name);
            lines.push_back(fill_placeholder(t, "{version}", m.version));
        }
        for (const auto& m : diff->removed)
            lines.push_back(fill_placeholder(tr_owned("not in the modpack: {name}"), "{name}", m.name));
        for (const auto& m : diff->toggled) {
            // The entry carries the modpack's state, so a mod enabled there is reported as
            // disabled here.
            const char* tmpl = m.enabled ? "{name} is disabled here" : "{name} is enabled here";
            lines.push_back(fill_placeholder(tr_owned(tmpl), "{name}", m.name));
        }
    }
    // Nine differences become the first six and "and 3 more". Since the lines were added as
    // updated, missing, extra and toggled, the later kinds are cut first.
    if (lines.size() > 6) {
        size_t dropped = lines.size() - 6;
        lines.resize(6);
        lines.push_back(fill_placeholder(tr_owned("\u2026 and {n} more"), "{n}", std::to_string(dropped)));
    }
    // A lobby mismatch comes from the mods; a config file that differs is no
    // such thing. Without a comparison of the mods, a difference in them is
    // not ruled out.
    const bool same_mods = diff && lines.empty();
    const char* opening =
        same_mods ? "Your files differ from the modpack ({version}); the mods are the same."
                  : "Your mods differ from the modpack ({version}): friends will likely get a mod mismatch in the lobby.";
    std::string out = fill_placeholder(tr_owned(opening), "{version}", pack_version);
    if (!lines.empty()) {
        out += " ";
        // Gives one sentence such as "A: 1.0 here, 1.1 in the modpack; missing: B 2.0."
        for (size_t i = 0; i < lines.size(); ++i) out += (i ? "; " : "") + lines[i];
        out += ".";
    }
    std::string counts = fill_placeholder(tr_owned("{n} file(s) to download, {d} to delete."), "{n}",
                                          std::to_string(to_download));
    out += " " + fill_placeholder(counts, "{d}", std::to_string(to_delete));
    return out;
}

std::optional<std::string> pack_difference_warning(const RemoteState& state) {
    // The file plan alone decides: with nothing to download or delete there is no warning,
    // whatever the mod comparison holds.
    if (state.plan.download.empty() && state.plan.delete_.empty()) return std::nullopt;
    return modpack_difference_text(state.mod_changes, state.plan.download.size(), state.plan.delete_.size(),
                                   state.manifest.version);
}

}  // namespace vorda
