// profiles, gale, snapshot and settings.
#include <charconv>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "launch/discovery.hpp"
#include "profiles/folders.hpp"
#include "gale/gale.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profiles.hpp"
#include "profiles/snapshots.hpp"
#include "lib/text.hpp"
#include "ts/client.hpp"

namespace vorda {

namespace fs = std::filesystem;

// ---- Gale ----

CliResult<GaleProfile> find_gale_profile_by_name(const std::vector<GaleProfile>& profiles, std::string_view name) {
    // The exact spelling gets a full pass of its own before case is ignored. With "Pack" and
    // "pack" in the list, "pack" finds the second one, while "PACK" matches neither exactly and
    // takes the first in list order.
    for (const auto& g : profiles) {
        if (g.name == name) return g;
    }
    std::string wanted = to_lower_unicode(name);
    for (const auto& g : profiles) {
        if (to_lower_unicode(g.name) == wanted) return g;
    }
    return plain_error(fmt::format("{}: {} (vorda-cli gale list)", tr("No such Gale profile"), name));
}

// For callers that can do without Gale: a read failure goes to the log and comes back as an empty
// list, so the caller can't tell it from a Gale without profiles. Use read_gale_profiles where the
// user has to see the error.
std::vector<GaleProfile> read_gale_profiles_logged() {
    auto list = read_gale_profiles(gale_dir());
    if (!list.ok()) {
        log_line(fmt::format("{}: {}", tr("Gale profile list"), list.error().full()));
        return {};
    }
    return std::move(list).value();
}

// A bare "gale" acts as "gale list". A list that can't be read is returned as an error here, while
// an empty one is a normal answer with a success status.
CliStatus cmd_gale(CliContext& ctx, const std::vector<std::string>& positionals) {
    if (positionals.size() > 1 && positionals[1] != "list") return usage_error(tr_colon("Unknown gale command", positionals[1]));
    VORDA_TRY_ASSIGN(std::vector<GaleProfile> list, read_gale_profiles(gale_dir()));
    if (list.empty()) {
        cli_out(fmt::format("{} ({}).\n", tr("No Lethal Company profile in Gale"), shown(path_display(gale_dir()))));
        return {};
    }
    for (const auto& g : list) {
        // Each remark brings its own leading comma, because the text is appended straight after
        // the word "mod" below: 12 mods in the active profile read "12 mod, active in Gale" when
        // untranslated.
        std::string remarks;
        if (g.active_in_gale) remarks += tr(", active in Gale");
        if (g.synced_from) remarks += fmt::format("{}: {}", tr(", sync"), shown(*g.synced_from));
        // The error_code overload doesn't throw; a path that can't be examined yields false and is
        // reported as missing too.
        std::error_code ec;
        if (!fs::exists(g.path, ec)) remarks += tr(", FOLDER IS MISSING");
        // Names the first VORDA profile that uses the same folder and stops there, so a folder
        // held by several profiles still gets one remark.
        for (const auto& p : ctx.config.profiles) {
            if (is_same_path(p.path, g.path)) {
                remarks += fmt::format(", VORDA: {}", shown(p.name));
                break;
            }
        }
        cli_out(fmt::format("{}  {}  {} mod{}  {}\n", g.id, shown(g.name), g.mods.size(), remarks,
                            shown(path_display(g.path))));
    }
    return {};
}

// ---- Profiles ----

namespace {

std::string kind_word(const Profile& p) {
    if (p.kind.is_gale()) return "Gale";
    if (p.kind.is_folder()) return std::string(tr("folder"));
    return std::string(tr("own"));
}

// Empty for a profile without a link. The leading space is part of the text, so profiles_list can
// append it directly after the kind: "[own] (owner)".
std::string role_word(const Profile& p) {
    if (!p.link) return {};
    return std::string(p.link->role == Role::Owner ? tr(" (owner)") : tr(" (subscribed)"));
}

CliStatus profiles_list(const CliContext& ctx) {
    // The hint goes to cli_err, so a script that reads the list gets empty output and a success
    // status.
    if (ctx.config.profiles.empty()) {
        cli_err(fmt::format("{}\n", tr("No profiles yet. To join: vorda-cli join <invite code>")));
        return {};
    }
    for (const auto& p : ctx.config.profiles) {
        // The active id is optional and is tested before it is dereferenced. The blank marker is
        // as wide as the star, which keeps the columns in line.
        const char* marker = ctx.config.active_profile && *ctx.config.active_profile == p.id ? "*" : " ";
        cli_out(fmt::format("{} {}  {}  [{}]{}  {}\n", marker, shown(p.id), shown(p.name), kind_word(p), role_word(p),
                            shown(path_display(p.path))));
    }
    return {};
}

// Works in two stages: the profile is stored first, and the BepInEx pack is installed into it
// afterwards. A failed installation is therefore a warning; the new profile stays and the command
// still succeeds.
CliStatus profiles_create(CliContext& ctx, const CliArgs& args) {
    const std::string& name = args.positionals.at(2);
    VORDA_TRY_ASSIGN(Profile profile, store_new_profile(ctx, [&](AppConfig& c) -> CliResult<std::string> {
                         return create_profile(c, name);
                     }));
    cli_out(fmt::format("{}: {} ({})\n", tr("Created"), shown(profile.name), profile.id));
    if (has_flag(args.options, "no-bepinex")) return {};
    TsClient client = new_http_agent(ts_base_url(), std::nullopt);
    auto installed = install_latest_bepinex_pack(client, profile, print_cli_progress(), ctx.cancel);
    if (!installed.ok()) {
        end_pending_progress_line();
        cli_err(fmt::format("{}: {}: {}\n", tr("Warning"), tr("BepInEx installation failed"),
                            shown(tr_chain(installed.error()))));
        return {};
    }
    std::string version = installed.value();
    // A second save, since the version is known only after the installation. The local profile is
    // a copy, so the record is looked up again by id in the config being edited; if it is no
    // longer there, nothing is changed and the edit still counts as a success.
    VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        if (Profile* p = c.find_profile(profile.id)) p->bepinex_pack = version;
        return {};
    }));
    cli_out(fmt::format("{}\n", fill_placeholder(tr("BepInEx installed ({ver})."), "{ver}", version)));
    return {};
}

// Makes a new profile from a copy of the source, which is either a folder or the name of a Gale
// profile.
CliStatus profiles_import(CliContext& ctx, const CliArgs& args) {
    const std::string& name = args.positionals.at(2);
    const std::string& source = args.positionals.at(3);
    fs::path folder;
    std::error_code ec;
    // The folder test comes first, so a directory with the given name, relative to the working
    // directory, wins over a Gale profile called the same.
    if (fs::is_directory(source, ec)) {
        folder = source;
    } else {
        auto gale = read_gale_profiles(gale_dir());
        // An unreadable Gale list counts as an empty one here. The search then finds nothing, and
        // the message below covers both meanings the argument could have had.
        std::vector<GaleProfile> list = gale.ok() ? std::move(gale).value() : std::vector<GaleProfile>{};
        auto found = find_gale_profile_by_name(list, source);
        if (!found.ok()) return plain_error(tr_colon("No such folder, and no Gale profile with this name", source));
        folder = found.value().path;
    }
    auto progress = print_cli_progress();
    // Held in an optional so that the guard can be ended by reset() as soon as the copy is done,
    // before the result is printed, instead of at the end of the function.
    std::optional<InterruptCancels> interrupt(std::in_place, ctx.cancel);
    VORDA_TRY_ASSIGN(Profile profile, store_new_profile(ctx, [&](AppConfig& c) -> CliResult<std::string> {
                         return copy_profile(c, name, folder, progress, ctx.cancel);
                     }));
    interrupt.reset();
    end_pending_progress_line();
    cli_out(fmt::format("{}: {} ({}) → {}\n", tr("Imported"), shown(profile.name), profile.id,
                        shown(path_display(profile.path))));
    return {};
}

// Unlike profiles_import, this hands the Gale entry itself to import_profile, with no copy step,
// progress or cancellation. A Gale list that can't be read is an error here, because there is no
// folder argument to fall back on.
CliStatus profiles_add_gale(CliContext& ctx, const CliArgs& args) {
    VORDA_TRY_ASSIGN(std::vector<GaleProfile> list, read_gale_profiles(gale_dir()));
    VORDA_TRY_ASSIGN(GaleProfile gale, find_gale_profile_by_name(list, args.positionals.at(2)));
    VORDA_TRY_ASSIGN(Profile profile, store_new_profile(ctx, [&](AppConfig& c) -> CliResult<std::string> {
                         return import_profile(c, gale);
                     }));
    cli_out(fmt::format("{}: {} ({})\n", tr("Added (local, read-only)"), shown(profile.name), profile.id));
    // Both conditions are needed for the warning: a profile with a sync source that isn't pulled
    // before launch passes without it.
    if (gale.synced_from && gale.pull_before_launch) {
        cli_err(fmt::format("{}: {}\n", tr("Warning"),
                            fmt::format("Gale may overwrite this profile on launch (synced from: {}).", shown(*gale.synced_from))));
    }
    return {};
}

CliStatus profiles_rename(CliContext& ctx, const CliArgs& args) {
    // A config that can't be changed is reported first, before the profile argument is looked at.
    VORDA_TRY(check_config_changeable(ctx));
    VORDA_TRY_ASSIGN(Profile profile, select_profile(ctx.config.profiles, args.positionals.at(2)));
    const std::string& new_name = args.positionals.at(3);
    // The change addresses the profile by the id found above, so it doesn't depend on its position
    // in the list or on the old name still being there.
    VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus { return rename_profile(c, profile.id, new_name); }));
    cli_out(fmt::format("{}: {}\n", tr("Renamed"), shown(new_name)));
    return {};
}

CliStatus profiles_remove(CliContext& ctx, const CliArgs& args) {
    VORDA_TRY(check_config_changeable(ctx));
    VORDA_TRY_ASSIGN(Profile profile, select_profile(ctx.config.profiles, args.positionals.at(2)));
    bool files = has_flag(args.options, "files");
    std::string question;
    // The two questions differ in what is lost, so the wording has to follow the same flag that
    // decides about the deletion below; the folder's path is shown only when the folder goes too.
    if (files) {
        question = fill_placeholder(
            fill_placeholder(tr("Delete the profile “{name}” AND its folder ({path})?"), "{name}", shown(profile.name)),
            "{path}", shown(path_display(profile.path)));
    } else {
        question = fill_placeholder(tr("Remove the profile “{name}” from the list? (The files will be kept.)"), "{name}",
                                    shown(profile.name));
    }
    VORDA_TRY(confirm_or_cancel(yes_flag(args.options), question));
    // The folder is checked and locked first, the record goes next (config.lock
    // is held for that alone), the folder's files last: a failed save deletes
    // nothing, a failed deletion says that the folder remains.
    std::optional<ProfileFolderDeletion> deletion;
    if (files) {
        // A folder that can't be prepared for deletion ends the command here, while the record is
        // still in the config. The result is kept in deletion so that it outlives this block and
        // spans the save.
        VORDA_TRY_ASSIGN(ProfileFolderDeletion d, begin_profile_folder_deletion(profile));
        deletion = std::move(d);
    }
    // The false keeps the files out of this step: the edit drops the record, and
    // finish_profile_folder_deletion deals with the folder once the save has succeeded.
    VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus { return delete_profile_files(c, profile.id, false); }));
    if (deletion) {
        // The record is already gone at this point, so a failure can't be answered by running the
        // same command again; the added context tells the user that the folder is still there.
        Status removed = finish_profile_folder_deletion(std::move(*deletion));
        if (!removed.ok())
            return std::move(removed).error().context(tr_owned(kRemovedButFolderRemains));
    }
    cli_out(fmt::format("{}: {}\n", tr("Deleted"), shown(profile.name)));
    return {};
}

CliStatus profiles_select(CliContext& ctx, const CliArgs& args) {
    VORDA_TRY(check_config_changeable(ctx));
    VORDA_TRY_ASSIGN(Profile profile, select_profile(ctx.config.profiles, args.positionals.at(2)));
    // Stores just the id; profiles_list and the lookup below compare against it.
    VORDA_TRY(edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        c.active_profile = profile.id;
        return {};
    }));
    // The name is taken from ctx.config after the save if the active id is found there; the name
    // selected before the save is the fallback.
    std::string name = profile.name;
    if (ctx.config.active_profile) {
        if (const Profile* p = ctx.config.find_profile(*ctx.config.active_profile)) name = p->name;
    }
    cli_out(fmt::format("{}: {}\n", tr("Selected"), shown(name)));
    return {};
}

}  // namespace

CliStatus cmd_profiles(CliContext& ctx, const CliArgs& args) {
    const auto& p = args.positionals;
    // A bare "profiles" acts as "profiles list".
    std::string sub = p.size() > 1 ? p[1] : "list";
    if (sub == "list") return profiles_list(ctx);
    if (sub == "create") return profiles_create(ctx, args);
    if (sub == "import") return profiles_import(ctx, args);
    if (sub == "add-gale") return profiles_add_gale(ctx, args);
    if (sub == "rename") return profiles_rename(ctx, args);
    if (sub == "remove") return profiles_remove(ctx, args);
    if (sub == "select") return profiles_select(ctx, args);
    // These four names have to match the ones cmd_profiles_share tells apart, because it treats an
    // unmatched name as export-code instead of refusing it.
    if (sub == "import-code" || sub == "import-file" || sub == "export-file" || sub == "export-code")
        return cmd_profiles_share(ctx, args);
    return usage_error(tr_colon("Unknown profiles command", sub));
}

// ---- Snapshots ----

namespace {

// Compares whole ids, so a shortened or differently cased id isn't found. The profile id limits
// the search to that profile's own snapshot folder.
CliResult<Snapshot> find_snapshot_by_id(std::string_view profile_id, std::string_view id) {
    for (auto& s : list_snapshots(snapshots_dir(profile_id))) {
        if (s.id == id) return s;
    }
    return plain_error(fill_placeholder(tr("No snapshot “{id}” (vorda-cli snapshot list)"), "{id}", id));
}

}  // namespace

CliStatus cmd_snapshot(CliContext& ctx, const CliArgs& args) {
    const auto& p = args.positionals;
    std::string sub = p.size() > 1 ? p[1] : std::string();
    // Checked before a profile is selected or the snapshot folder is touched. The last part of the
    // function relies on it: after list, take and restore have returned, delete is the one name
    // left.
    if (sub != "list" && sub != "take" && sub != "restore" && sub != "delete") {
        return usage_error(std::string(tr(kSnapshotSyntax)));
    }
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, args.options));
    fs::path folder = snapshots_dir(profile.id);
    (void)remove_unfinished_snapshots(folder);
    if (sub == "list") {
        auto list = list_snapshots(folder);
        if (list.empty()) {
            cli_out(fmt::format("{}\n", tr("No snapshot yet.")));
            return {};
        }
        for (const auto& s : list) {
            // The instant of taking in this zone: a snapshot taken in another
            // zone keeps that zone's offset in its record.
            auto at = local_time_or_error(s.created);
            // A time that can't be converted is printed as recorded, so one odd record doesn't
            // hide the rest of the list.
            std::string created = at ? format_local(*at, "%Y-%m-%d %H:%M") : shown(s.created);
            // The kept ones are automatic too, but never cleaned up.
            std::string mark = snapshot_is_kept(s) ? fmt::format("[{}] ", tr("kept")) : s.auto_ ? "[auto] " : "";
            cli_out(fmt::format("{}  {}  {}{}  ({} {})\n", s.id, created, mark,
                                s.label.empty() ? std::string("-") : shown(s.label), s.files, tr("files")));
        }
        return {};
    }
    if (sub == "take") {
        // The label is optional; without it the snapshot gets an empty one, which the list prints
        // as "-".
        std::string label = p.size() > 2 ? p[2] : std::string();
        std::optional<InterruptCancels> interrupt(std::in_place, ctx.cancel);
        VORDA_TRY_ASSIGN(Snapshot snap, take_snapshot(folder, profile, label, false, print_cli_progress(), ctx.cancel));
        interrupt.reset();
        end_pending_progress_line();
        cli_out(snapshot_taken_text(snap) + "\n");
        return {};
    }
    // Restore and delete share this lookup. It runs before either question, so an unknown id is
    // reported without asking the user to confirm anything.
    VORDA_TRY_ASSIGN(Snapshot snap, find_snapshot_by_id(profile.id, p.at(2)));
    if (sub == "restore") {
        VORDA_TRY(confirm_or_cancel(yes_flag(args.options),
                                    tr("The profile returns to this snapshot (the current state is saved first). Proceed?")));
        // Begins after the question has been answered, so the guard covers the restore and not the
        // prompt.
        std::optional<InterruptCancels> interrupt(std::in_place, ctx.cancel);
        VORDA_TRY_ASSIGN(std::optional<Snapshot> undo,
                         restore_snapshot(folder, profile, snap, print_cli_progress(), ctx.cancel));
        interrupt.reset();
        end_pending_progress_line();
        // An empty optional is a success in which there was nothing to restore, so there is no
        // undo snapshot to name. Otherwise its id is printed, and restoring that id brings back
        // the state from before.
        if (!undo) {
            cli_out(nothing_to_restore_text(snap) + "\n");
            return {};
        }
        cli_out(fmt::format("{}\n", fill_placeholder(tr("Restored. Undo: vorda-cli snapshot restore {id}"), "{id}", undo->id)));
        return {};
    }
    VORDA_TRY(confirm_or_cancel(yes_flag(args.options), tr("Delete this snapshot?")));
    VORDA_TRY(delete_snapshot(snap));
    cli_out(fmt::format("{}\n", tr("Snapshot deleted.")));
    return {};
}

// ---- Settings ----

namespace {

// Shortest decimal text that reads back as the same float.
std::string float_text(float v) {
    // Far more room than the shortest form of a float takes, so the fmt fallback is a formality. A
    // zoom of 1.1f gives "1.1".
    char buf[64];
    auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v);
    if (ec != std::errc()) return fmt::format("{}", v);
    // to_chars writes no terminating zero; ptr marks the end of the text.
    return std::string(buf, ptr);
}

void show_settings(const CliContext& ctx) {
    const Settings& s = ctx.config.settings;
    std::string out;
    out += fmt::format("check-on-start: {}\n", s.check_on_start ? "on" : "off");
    out += fmt::format("game-dir: {}\n", s.game_dir_override ? shown(path_display(*s.game_dir_override)) : std::string("auto"));
    // Runs the real search, so the user sees which folder is used when the setting is "auto". A
    // failed search is printed in the same place and doesn't fail the command, which keeps the
    // other settings readable.
    auto game = find_game_dir(s.game_dir_override);
    if (game.ok()) out += fmt::format("  ({}: {})\n", tr("the game folder"), shown(path_display(game.value())));
    else out += fmt::format("  ({})\n", shown(tr_chain(game.error())));
    out += fmt::format("zoom: {}\n", float_text(s.zoom));
    out += fmt::format("update-repo: {}\n", s.update_repo ? shown(*s.update_repo) : std::string("-"));
    // Zero stands for no limit. Other values are stored in KiB and divided by 1024 for display:
    // 1536 prints as "1.5 MB/s", and 1100 is rounded to "1.1 MB/s".
    if (s.download_limit_kib == 0) out += "download-limit: off\n";
    else out += fmt::format("download-limit: {:.1f} MB/s\n", static_cast<double>(s.download_limit_kib) / 1024.0);
    out += fmt::format("{}: {}\n", tr("Settings"), shown(path_display(config_file_path())));
    out += fmt::format("{}: {} ({})\n", tr("Token storage"), tr("file"), shown(path_display(ctx.credentials_path)));
    out += fmt::format("{}: {}\n", tr("Profiles folder"), shown(path_display(data_dir() / "profiles")));
    out += fmt::format("{}: {}\n", tr("Log"), shown(path_display(cache_dir() / "vorda.log")));
    out += fmt::format("{}\n", kLibraryNameVersion);
    cli_out(out);
}

}  // namespace

// Without further arguments the settings are shown. With "set", each branch below checks its value
// and wraps it in a change, and the single edit_config at the end applies it, so a refused value
// leaves the config untouched.
CliStatus cmd_settings(CliContext& ctx, const CliArgs& args) {
    const auto& p = args.positionals;
    if (p.size() < 2) {
        show_settings(ctx);
        return {};
    }
    if (p[1] != "set") return usage_error(tr_colon("Unknown settings command", p[1]));
    if (p.size() < 3) return missing_argument_error(tr("the setting name"));
    if (p.size() < 4) return missing_argument_error(tr("the value"));
    const std::string& name = p[2];
    const std::string& value = p[3];
    // The lambdas assigned to this capture by value because the parsed values are local to their
    // branches and are gone by the time edit_config runs the change. A capture by reference would
    // dangle.
    ConfigChange change;
    if (name == "check-on-start") {
        VORDA_TRY_ASSIGN(bool on, parse_on_off(value));
        change = [on](AppConfig& c) -> CliStatus {
            c.settings.check_on_start = on;
            return {};
        };
    } else if (name == "zoom") {
        VORDA_TRY_ASSIGN(float zoom, parse_zoom_value(value));
        change = [zoom](AppConfig& c) -> CliStatus {
            c.settings.zoom = zoom;
            return {};
        };
    } else if (name == "download-limit") {
        VORDA_TRY_ASSIGN(uint64_t kib, parse_download_limit(value));
        change = [kib](AppConfig& c) -> CliStatus {
            c.settings.download_limit_kib = kib;
            return {};
        };
    } else if (name == "update-repo") {
        // Stays empty for "-" and for a value of nothing but white space; storing the empty
        // optional clears the setting.
        std::optional<std::string> repo;
        if (value != "-") {
            std::string t(trim_unicode(value));
            if (!t.empty()) repo = t;
        }
        change = [repo](AppConfig& c) -> CliStatus {
            c.settings.update_repo = repo;
            return {};
        };
    } else if (name == "game-dir") {
        // "-" and "auto" both leave this empty, which removes the override and hands the choice
        // back to the search in find_game_dir.
        std::optional<fs::path> dir;
        if (value != "-" && value != "auto") {
            // Made absolute before it is saved, since a relative path would point elsewhere when
            // the program is started from another directory.
            fs::path abs = make_absolute_path(value);
            std::error_code ec;
            if (!fs::is_directory(abs, ec)) return plain_error(tr_colon("The folder does not exist", path_display(abs)));
            // A missing folder is refused outright, but a folder without the game's executable can
            // still be accepted: the user gets two warnings and has to confirm, or pass the yes
            // flag.
            if (!fs::is_regular_file(abs / "Lethal Company.exe", ec)) {
                std::string warn = fill_placeholder(fill_placeholder(tr("it does not contain {exe} ({path})."), "{exe}",
                                                                     "Lethal Company.exe"),
                                                    "{path}", shown(path_display(abs)));
                cli_err(fmt::format("{}: {}\n", tr("Warning"), warn));
                cli_err(fmt::format("{}\n", tr("Launch copies the BepInEx launcher files (winhttp.dll, doorstop_config.ini) "
                                               "into this folder, so it can only be the game's own folder.")));
                VORDA_TRY(confirm_or_cancel(yes_flag(args.options), tr("Are you sure this is the game folder?")));
            }
            dir = abs;
        }
        change = [dir](AppConfig& c) -> CliStatus {
            c.settings.game_dir_override = dir;
            return {};
        };
    } else {
        // The names in this message are written out by hand, so a setting added to the branches
        // above has to be added here and in show_settings as well.
        return usage_error(fmt::format("{}: {} (check-on-start, game-dir, zoom, update-repo, download-limit)",
                                       tr("Unknown setting"), name));
    }
    VORDA_TRY(edit_config(ctx, change));
    cli_out(fmt::format("{}\n", tr("Saved.")));
    return {};
}

}  // namespace vorda
