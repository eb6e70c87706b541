/*
 * Puts a running AppImage into the user's desktop menu by writing an icon, a desktop entry and a
 * MIME definition below the user's data home. The environment is read once into a DesktopEnv, and
 * the installer works from that struct and a runner passed in, so it can be driven without the
 * real process environment or real commands. Each file is compared with what is on disk and
 * written only when it differs. The refresh commands come last, after the writes and the removal
 * of the former entry, so that they index the final state.
 */
#include "gui/shell/desktop_integration.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "gui/shell/icon.hpp"
#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/error.hpp"
#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/process.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

// A variable that is set but empty gives an empty string, not nullopt; callers that care must test
// for both.
std::optional<std::string> env_raw(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

bool has_control_char(std::string_view s) {
    // The bytes are taken as unsigned because the parts of a UTF-8 letter are 0x80 and up: as
    // signed chars they would be negative and count as below 0x20, so a path with "é" would be
    // refused.
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

// Missing and unreadable files both come back as nullopt, which the installer takes as "not there
// yet".
std::optional<std::string> read_bytes(const std::filesystem::path& p) {
    auto r = read_file(p);
    if (!r) return std::nullopt;
    return std::move(r).value();
}

}  // namespace

DesktopEnv desktop_env_from_process() {
    DesktopEnv env;
    env.appimage = env_raw("APPIMAGE");
    env.vorda_home_set = std::getenv("VORDA_HOME") != nullptr;
    env.xdg_data_home = env_raw("XDG_DATA_HOME");
    std::filesystem::path home = home_dir();
    // An empty home stays nullopt, so that user_data_home gives up instead of building a relative
    // ".local/share".
    if (!home.empty()) env.home = home;
    env.xdg_current_desktop = env_raw("XDG_CURRENT_DESKTOP");
    return env;
}

std::string desktop_exec_value(std::string_view appimage) {
    std::string text = lossy_utf8_text(appimage);
    // Two rules apply in turn: the Exec line's own quoting (a backslash
    // before ", $, \ and `, % doubled), then the escapes of every string
    // value of the file, so each backslash of the quoted form is written
    // twice and a line break cannot end the line.
    std::string quoted = "\"";
    for (char c : text) {
        // Example: /a$b 5% becomes "/a\$b 5%%" here, quotes included, and the second pass below
        // turns its one backslash into two.
        if (c == '"' || c == '$' || c == '\\' || c == '`') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    return out;
}

std::string desktop_entry_text(std::string_view exec_value, std::string_view icon_value, bool appimage) {
    std::string t;
    t += "[Desktop Entry]\n";
    t += "Type=Application\n";
    t += "Name=VORDA\n";
    t += "GenericName=Modpack Syncer\n";
    t += "GenericName[hu]=Modpack-szinkronizáló\n";
    t += "Comment=Keep a group of friends on one identical Lethal Company modpack\n";
    t += "Comment[hu]=Egy baráti társaság egyforma Lethal Company modpackon tartása\n";
    t += "Keywords=Lethal Company;mods;modpack;Thunderstore;BepInEx;profiles;\n";
    t += "Keywords[hu]=Lethal Company;modok;modpack;Thunderstore;BepInEx;profilok;\n";
    // The %u stands outside the quoted value, so it stays a field code. exec_value goes in as it
    // is, so a path must have been through desktop_exec_value first.
    t += "Exec=" + std::string(exec_value) + " %u\n";
    t += "Icon=" + std::string(icon_value) + "\n";
    t += "Terminal=false\n";
    t += "Categories=Game;Utility;\n";
    t += "StartupWMClass=vorda\n";
    t += std::string("MimeType=") + kInstallLinkMimeType + ";" + kProfileFileMimeType + ";\n";
    // Later runs find this line to tell an entry of ours, which they may rewrite or remove, from
    // one they must leave alone.
    if (appimage) t += std::string(kDesktopEntryMarker) + "\n";
    return t;
}

std::string profile_file_mime_xml() {
    // The name decides; the zip signature, weaker than the zip type's own,
    // never takes other zip files for profile files.
    std::string t;
    t += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    t += "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n";
    t += std::string("  <mime-type type=\"") + kProfileFileMimeType + "\">\n";
    t += "    <comment>Mod profile file</comment>\n";
    t += "    <comment xml:lang=\"hu\">Modprofil-fájl</comment>\n";
    t += "    <sub-class-of type=\"application/zip\"/>\n";
    t += "    <glob pattern=\"*.r2z\"/>\n";
    t += "    <magic priority=\"10\">\n";
    // The doubled backslashes put the text \003\004 into the XML, where the match value reads them
    // as octal escapes for the bytes 3 and 4.
    t += "      <match type=\"string\" offset=\"0\" value=\"PK\\003\\004\"/>\n";
    t += "    </magic>\n";
    t += "  </mime-type>\n";
    t += "</mime-info>\n";
    return t;
}

std::optional<std::filesystem::path> user_data_home(const DesktopEnv& env) {
    // A relative or empty XDG_DATA_HOME is ignored, as the XDG base directory rules ask: "data"
    // leads to ~/.local/share just as an unset variable does.
    if (env.xdg_data_home && !env.xdg_data_home->empty() && (*env.xdg_data_home)[0] == '/')
        return std::filesystem::path(*env.xdg_data_home);
    if (!env.home || env.home->empty()) return std::nullopt;
    return *env.home / ".local" / "share";
}

bool is_kde_desktop(const std::optional<std::string>& value) {
    if (!value || !is_valid_utf8(*value)) return false;
    std::string upper = *value;
    // Only ASCII letters are raised, so the result does not depend on the locale. The match is a
    // substring, which also finds KDE in a list such as "ubuntu:KDE".
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper.find("KDE") != std::string::npos;
}

bool run_refresh_command(const std::string& program, const std::vector<std::string>& args,
                         std::chrono::milliseconds limit) {
    SpawnOptions o;
    o.program = program;
    o.args = args;
    o.stdin_mode = o.stdout_mode = o.stderr_mode = StdioMode::Null;
    auto child = spawn(o);
    if (!child) return false;
    auto start = monotonic_now();
    for (;;) {
        // The limit is checked before the child's state, about every 50 ms. The wait after the
        // kill reaps the child, so no zombie is left behind.
        if (monotonic_now() - start >= limit) {
            child->kill();
            (void)child->wait();
            break;
        }
        auto ended = child->try_wait();
        // A failed query ends the loop just like an ended child. The result stays true in both
        // cases, as it tells only that the command was started, not how it went.
        if (!ended || *ended) break;
        sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

void refresh_desktop_database(const DesktopEnv& env, const std::filesystem::path& applications,
                              const RefreshRunner& run) {
    std::vector<std::pair<std::string, std::vector<std::string>>> commands;
    if (is_kde_desktop(env.xdg_current_desktop)) {
        commands.push_back({"kbuildsycoca6", {}});
        commands.push_back({"kbuildsycoca5", {}});
    }
    commands.push_back({"update-desktop-database", {"-q", path_display(applications)}});
    for (const auto& [program, args] : commands) {
        // A command that could not start passes the turn to the next one. A kbuildsycoca that did
        // start ends the list: with version 6 absent and 5 present, 5 runs and
        // update-desktop-database does not.
        if (!run(program, args)) continue;
        if (program.rfind("kbuildsycoca", 0) == 0) break;
    }
}

std::vector<std::string> install_desktop_integration(const DesktopEnv& env, const RefreshRunner& run) {
    std::vector<std::string> written;
    if (!env.appimage || env.vorda_home_set) return written;
    // A path with a control character cannot stand on one line of the entry.
    if (has_control_char(*env.appimage)) return written;
    auto data_home = user_data_home(env);
    if (!data_home) return written;
    std::error_code ec;
    // An entry installed system-wide already serves the menu, so none is added for the user. An
    // error during the check counts as "not there".
    if (std::filesystem::exists(env.system_entry, ec)) return written;

    std::filesystem::path applications = *data_home / "applications";
    std::filesystem::path icon_folder = *data_home / "icons" / "hicolor" / "256x256" / "apps";
    std::filesystem::path desktop_file = applications / (std::string(kDesktopAppId) + ".desktop");
    std::filesystem::path icon_file = icon_folder / (std::string(kDesktopAppId) + ".png");
    std::filesystem::path mime_folder = *data_home / "mime";
    std::filesystem::path mime_file = mime_folder / "packages" / (std::string(kDesktopAppId) + ".xml");

    // An entry without the marker is not ours, and then nothing is written at all, neither the
    // icon nor the MIME type.
    auto existing = read_bytes(desktop_file);
    if (existing && is_valid_utf8(*existing) && existing->find(kDesktopEntryMarker) == std::string::npos)
        return written;

    std::string entry = desktop_entry_text(desktop_exec_value(*env.appimage), path_display(icon_file), true);
    std::string_view icon = embedded_icon_png();

    auto fail = [&](const Error& e) { log_line("AppImage desktop integration failed: " + e.full()); };
    // Records a path only after its write succeeded. False ends the installation at once, and the
    // caller gets the paths written up to then.
    auto write_one = [&](const std::filesystem::path& file, std::string_view bytes) -> bool {
        std::error_code mk;
        std::filesystem::create_directories(file.parent_path(), mk);
        if (mk) {
            fail(Error::from_error_code(mk));
            return false;
        }
        Status w = write_atomic(file, bytes, false);
        if (!w) {
            fail(w.error());
            return false;
        }
        written.push_back(path_display(file));
        return true;
    };

    auto icon_now = read_bytes(icon_file);
    if (!icon_now || *icon_now != icon) {
        if (!write_one(icon_file, icon)) return written;
    }
    auto entry_now = read_bytes(desktop_file);
    // The text holds the AppImage's path, so moving the AppImage makes the two differ and the next
    // start rewrites the entry.
    if (!entry_now || *entry_now != entry) {
        if (!write_one(desktop_file, entry)) return written;
    }
    // The type the entry claims for profile files exists only once the
    // user's MIME database is built with its definition.
    bool mime_written = false;
    const std::string mime = profile_file_mime_xml();
    auto mime_now = read_bytes(mime_file);
    if (!mime_now || *mime_now != mime) {
        if (!write_one(mime_file, mime)) return written;
        mime_written = true;
    }
    // The entry under the program's former name would stand in the menu
    // twice: it goes when it is ours (the marker), its icon when it is ours too.
    std::vector<std::string> removed;
    std::filesystem::path legacy_entry = applications / (std::string(kLegacyDesktopName) + ".desktop");
    auto legacy = read_bytes(legacy_entry);
    if (legacy && is_valid_utf8(*legacy) && legacy->find(kDesktopEntryMarker) != std::string::npos) {
        std::error_code rm;
        if (std::filesystem::remove(legacy_entry, rm)) removed.push_back(path_display(legacy_entry));
        std::filesystem::path legacy_icon = icon_folder / (std::string(kLegacyDesktopName) + ".png");
        auto legacy_icon_bytes = read_bytes(legacy_icon);
        // The old icon goes only when its bytes equal the embedded one; a picture the user put
        // there under that name stays.
        if (legacy_icon_bytes && *legacy_icon_bytes == icon && std::filesystem::remove(legacy_icon, rm))
            removed.push_back(path_display(legacy_icon));
    }
    // The usual start finds everything up to date and ends here, without a log line or a refresh
    // command.
    if (written.empty() && removed.empty()) return written;
    auto joined = [](const std::vector<std::string>& list) {
        std::string text;
        for (const std::string& w : list) text += (text.empty() ? "" : ", ") + w;
        return text;
    };
    if (!written.empty()) log_line("AppImage desktop integration: " + joined(written));
    if (!removed.empty()) log_line("AppImage desktop integration removed: " + joined(removed));
    refresh_desktop_database(env, applications, run);
    // The command takes the mime folder itself, not the packages folder below it that holds the
    // definition.
    if (mime_written) run("update-mime-database", {path_display(mime_folder)});
    return written;
}

void install_desktop_integration() {
    // The lambda is needed for the time limit: a default argument is not part of a function's
    // type, so run_refresh_command could not be passed directly as a two-argument runner.
    install_desktop_integration(desktop_env_from_process(),
                                [](const std::string& p, const std::vector<std::string>& a) {
                                    return run_refresh_command(p, a);
                                });
}

}  // namespace vorda
