// The subscriber's commands: join, status, pull, reinstall and verify.
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "bin/cli/commands.hpp"
#include "bin/cli/terminal.hpp"
#include "auth/credentials.hpp"
#include "lib/http.hpp"
#include "scan/filesets.hpp"
#include "profiles/folders.hpp"
#include "lib/fsutil.hpp"
#include "gale/gale.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profiles.hpp"
#include "pull/pull.hpp"
#include "remote/remote.hpp"
#include "profiles/snapshots.hpp"
#include "lib/text.hpp"
#include "pull/verify.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Adds up the file sizes without wrapping around. The test compares f.size with the room left, so
// it cannot overflow itself: with 5 bytes of room and a file of 10, the total becomes UINT64_MAX,
// and it stays there because no later size above 0 fits either. An empty list gives 0. cmd_join
// uses the sum only for display.
uint64_t saturating_size_sum(const std::vector<FileEntry>& files) {
    uint64_t total = 0;
    for (const auto& f : files) total = (f.size > UINT64_MAX - total) ? UINT64_MAX : total + f.size;
    return total;
}

// Rebuilds the plan's download list as FileEntry values, in the same order, because
// total_unique_size is called on manifest-style entries. print_update_plan and cmd_reinstall both
// get their download size this way, so the two figures are worked out alike. Only downloads are
// included, not deleted or kept files.
std::vector<FileEntry> planned_entries(const UpdatePlan& plan) {
    std::vector<FileEntry> out;
    out.reserve(plan.download.size());
    for (const auto& f : plan.download) out.push_back(FileEntry{f.path, f.sha256, f.size});
    return out;
}

// ---- Gale folder checks ----

struct NotInGale {};
// The folder is a Gale profile itself, which may be joined after a warning. The profile is empty
// when the folder lies directly in Gale's profiles directory but matches no entry of the list that
// was read; join_folder then has to take the name from the path.
struct GaleProfileFolder {
    std::optional<GaleProfile> profile;
};
// The folder lies somewhere in Gale's data without being a profile folder, and joining it is
// refused. The root is the directory that matched, either a profile's path or gale_dir(), and
// serves only to name it in the refusal.
struct InsideGaleData {
    fs::path root;
};
using GaleFolderCheck = std::variant<NotInGale, GaleProfileFolder, InsideGaleData>;

// Sorts a folder into one of the three cases, from the most specific test to the widest. Exact
// matches are tried against the whole list before any containment test, so a profile folder is
// never reported as lying inside another one. Both sides go through canonical_or_absolute_path, so
// that different spellings of a path can be compared.
GaleFolderCheck is_inside_gale_data(const fs::path& folder, const std::vector<GaleProfile>& gale) {
    std::string c = canonical_or_absolute_path(folder);
    for (const auto& g : gale) {
        if (is_same_path(c, canonical_or_absolute_path(g.path))) return GaleProfileFolder{g};
    }
    for (const auto& g : gale) {
        if (path_is_within(c, canonical_or_absolute_path(g.path))) return InsideGaleData{g.path};
    }
    // Catches profile folders missing from the list. If the profiles directory is /g/profiles and
    // gale_dir() is /g, then an unlisted /g/profiles/New has the right parent and counts as a
    // profile without details, while /g/profiles/New/config fails this test and is caught by the
    // next one. Swapping the two tests would refuse /g/profiles/New as well.
    std::string parent = path_display(fs::path(c).parent_path());
    if (is_same_path(parent, canonical_or_absolute_path(gale_profiles_dir()))) return GaleProfileFolder{std::nullopt};
    if (path_is_within(c, canonical_or_absolute_path(gale_dir()))) return InsideGaleData{gale_dir()};
    return NotInGale{};
}

// Builds the error only; the callers return it before they ask or store anything, so the yes
// option cannot get past it.
CliError refuse_gale_data_folder(const fs::path& folder, const fs::path& root) {
    std::string text = tr_owned("This folder is inside Gale's data ({dir} – {root}). You cannot join it: pick a Gale profile "
                          "(vorda-cli gale list), or make a copy of it: vorda-cli join <code> --from-gale <gale-name>.");
    return plain_error(fill_placeholder(fill_placeholder(text, "{dir}", path_display(folder)), "{root}", path_display(root)));
}

// Warns on the error stream and then asks for consent. It returns success only on a yes and
// changes nothing itself: storing the permission is left to confirm_relink_profile and
// join_folder.
CliStatus confirm_gale_profile_write(const CliOptions& options, const fs::path& folder) {
    cli_err(fmt::format("{}\n", fill_placeholder(tr("Warning: this is a Gale profile ({path}); the update writes the Gale "
                                                    "profile's files directly."),
                                                 "{path}", shown(path_display(folder)))));
    cli_err(fmt::format("{}\n", tr("Gale will not see these changes in its own list.")));
    // The list is read again just for the extra warning below. If that fails, the warning is left
    // out and the question is still asked.
    auto gale = read_gale_profiles(gale_dir());
    if (gale.ok()) {
        for (const auto& g : gale.value()) {
            if (!is_same_path(g.path, folder)) continue;
            // Both conditions are needed: a synced profile that is not pulled before launch gets
            // no warning here.
            if (g.synced_from && g.pull_before_launch) {
                cli_err(fmt::format("{}: {}\n", tr("Warning"),
                                    fmt::format("Gale may overwrite this profile on launch (synced from: {}).", shown(*g.synced_from))));
            }
            break;
        }
    }
    cli_err(fmt::format("{}\n", tr("Safer: vorda-cli join <code> --from-gale <gale-name> (your own copy).")));
    VORDA_TRY_ASSIGN(bool allowed, ask_yes_no(yes_flag(options), tr("Allow writing into this Gale profile?")));
    if (!allowed) return cancelled_by_user(std::string(tr("Cancelled: writing to the Gale profile is not allowed.")));
    return {};
}

// Stores the link on the profile with that id and makes it active.
CliStatus store_link(CliContext& ctx, const std::string& id, const Link& link, bool allow_write) {
    // The profile is looked up by id in the configuration handed to the edit, not taken from the
    // caller's copy, since it may have been removed while the questions were open. In that case
    // the edit returns an error and the active profile is not switched.
    return edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        Profile* p = c.find_profile(id);
        if (!p) return plain_error(std::string(tr("The profile disappeared meanwhile")));
        // The whole link is replaced, including the installed version of the old one. A relinked
        // profile therefore has no recorded version until a pull stores one.
        p->link = link;
        // The permission is only ever raised here. Passing false keeps whatever the profile
        // already had.
        if (allow_write) p->allow_write = true;
        c.active_profile = id;
        return {};
    });
}

// Points an existing profile at another modpack. The order matters: the refusal comes first, then
// the question about the old link, then the one about writing to Gale, and the link is stored
// last, so a no at any point leaves the configuration as it was.
CliStatus confirm_relink_profile(CliContext& ctx, const CliOptions& options, const Profile& profile,
                                 const RemoteConfig& remote, const Link& link, const std::vector<GaleProfile>& gale) {
    GaleFolderCheck check = is_inside_gale_data(profile.path, gale);
    if (const auto* inside = std::get_if<InsideGaleData>(&check)) return refuse_gale_data_folder(profile.path, inside->root);
    if (profile.link) {
        std::string label = remote_label(profile.link->remote);
        // Stays empty when the profile already subscribes to the same remote, so joining again
        // with a fresh invite asks nothing about the link. An owner is asked even for the same
        // remote, because the role changes to subscriber.
        std::optional<std::string> question;
        if (profile.link->role == Role::Owner) {
            question = tr("The profile “{name}” is your own modpack ({label}). Turn it into a subscriber? The next update "
                          "will overwrite your local changes.");
        } else if (!is_same_remote(profile.link->remote, remote)) {
            question = tr("The profile “{name}” was linked to the modpack {label}. Replace it?");
        }
        if (question) {
            std::string q =
                fill_placeholder(fill_placeholder(*question, "{name}", shown(profile.name)), "{label}", shown(label));
            VORDA_TRY(confirm_or_cancel(yes_flag(options), q));
        }
    }
    bool grant_write = false;
    // Two cases need consent: a Gale profile that has no write permission yet, and a profile
    // recorded as a plain folder whose path turns out to be a Gale profile folder. A Gale profile
    // that already has the permission is not asked again.
    if ((profile.kind.is_gale() && !profile.allow_write) ||
        (!profile.kind.is_gale() && std::holds_alternative<GaleProfileFolder>(check))) {
        VORDA_TRY(confirm_gale_profile_write(options, profile.path));
        // Only the first case stores the permission. For a plain folder record the answer counts
        // for this join and allow_write is left alone.
        grant_write = profile.kind.is_gale() && !profile.allow_write;
    }
    return store_link(ctx, profile.id, link, grant_write);
}

// Appends a profile record made here and selects it.
CliStatus append_profile(CliContext& ctx, const Profile& profile) {
    return edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        // Any record with the same id is dropped first, so the list holds the id once after the
        // edit.
        std::erase_if(c.profiles, [&](const Profile& p) { return p.id == profile.id; });
        c.profiles.push_back(profile);
        c.active_profile = profile.id;
        return {};
    });
}

// A profile made on a copy of the configuration by `make`, then stored with
// its link in one edit: store_new_profile checks first that config.json can
// be saved, and takes back the folder made when the save fails.
CliResult<Profile> create_joined_profile(CliContext& ctx, const std::function<Result<std::string>(AppConfig&)>& make,
                                         const Link& link) {
    return store_new_profile(ctx, [&](AppConfig& c) -> CliResult<std::string> {
        // An error from make returns at once, before a link is set. Otherwise the link goes onto
        // the same copy of the configuration, so the profile is not saved without it.
        VORDA_TRY_ASSIGN(std::string id, make(c));
        if (Profile* p = c.find_profile(id)) p->link = link;
        return id;
    });
}

// Notes the manifest's version as installed. Callers run it only after the update succeeded or
// when there was nothing to do. Unlike store_link, a profile that has vanished is not an error
// here, as the files are already in place.
CliStatus record_pull_result(CliContext& ctx, const std::string& id, const RemoteState& state) {
    return edit_config(ctx, [&](AppConfig& c) -> CliStatus {
        if (Profile* p = c.find_profile(id)) record_installed_version(*p, state.manifest);
        return {};
    });
}

// Collects the whole summary in one string and prints it in a single call. Text that comes from
// the manifest or from file paths passes through shown() before it is put in.
void print_update_plan(const RemoteState& state) {
    const Manifest& m = state.manifest;
    const UpdatePlan& plan = state.plan;
    std::string out = fmt::format("\nModpack: {} {} – {}\n", shown(m.pack), shown(m.version), shown(m.message));
    if (m.author) out += fmt::format("{}: {}\n", tr("Uploaded by"), shown(*m.author));
    uint64_t added = 0;
    for (const auto& f : plan.download) added += f.new_ ? 1 : 0;
    // Every download is either new or a replacement, so the rest are changes: 5 downloads with 2
    // new ones print as +2 and ~3. The subtraction cannot go below zero, since added counts
    // entries of the same list.
    uint64_t changed = plan.download.size() - added;
    std::string line = tr_owned("+{added} new, ~{changed} changed, -{deleted} to be deleted, {unchanged} unchanged, download: {size}");
    line = fill_placeholder(line, "{added}", std::to_string(added));
    line = fill_placeholder(line, "{changed}", std::to_string(changed));
    line = fill_placeholder(line, "{deleted}", std::to_string(plan.delete_.size()));
    line = fill_placeholder(line, "{unchanged}", std::to_string(plan.unchanged));
    line = fill_placeholder(line, "{size}", format_size(total_unique_size(planned_entries(plan))));
    out += line + "\n";
    if (state.mod_changes) {
        const ModListDiff& d = *state.mod_changes;
        out += fmt::format("{}: {}\n", tr("Mods"), mod_changes_summary(d));
        for (const auto& a : d.added) out += fmt::format("  + {}\n", shown(a.full_name()));
        for (const auto& r : d.removed) out += fmt::format("  - {}\n", shown(r.full_name()));
        for (const auto& [from, to] : d.updated)
            out += fmt::format("  ~ {} {} → {}\n", shown(from.key()), shown(from.version), shown(to.version));
        for (const auto& t : d.toggled) {
            out += fmt::format("  {} {}\n", t.enabled ? tr("enabled:") : tr("disabled:"), shown(t.full_name()));
        }
    }
    std::vector<std::string> down;
    for (const auto& f : plan.download) down.push_back(f.path);
    for (const auto& [label, n] : group_paths_for_display(down)) out += fmt::format("  ↓ {} ({})\n", shown(label), n);
    for (const auto& [label, n] : group_paths_for_display(plan.delete_)) out += fmt::format("  ✗ {} ({})\n", shown(label), n);
    if (!plan.kept.empty()) out += fmt::format("  {}: {}\n", tr("Own files kept"), plan.kept.size());
    if (!plan.has_work()) out += fmt::format("✔ {}\n", tr("Everything is up to date, you can launch the game!"));
    cli_out(out);
}

// Joins through a copy of a Gale profile, so the update is applied to the new profile instead of
// the one in Gale. Unlike the other ways to join, it pulls straight away instead of telling the
// user to run pull, and it asks no question before doing so.
CliStatus join_gale_copy(CliContext& ctx, const RemoteConfig& remote, const Link& link, const std::string& label,
                         const std::string& gale_name, const CliOptions& options) {
    VORDA_TRY_ASSIGN(std::vector<GaleProfile> list, read_gale_profiles(gale_dir()));
    VORDA_TRY_ASSIGN(GaleProfile gale, find_gale_profile_by_name(list, gale_name));
    std::string name = option_value(options, "name").value_or(label);
    auto progress = print_cli_progress();
    // Ties interrupts to ctx.cancel for the length of the copy. It sits in an optional so that
    // reset() can end it before the function does; if the copy fails, the early return destroys
    // it.
    std::optional<InterruptCancels> interrupt(std::in_place, ctx.cancel);
    VORDA_TRY_ASSIGN(Profile profile, create_joined_profile(ctx, [&](AppConfig& c) {
                         return copy_profile(c, name, gale.path, progress, ctx.cancel);
                     }, link));
    interrupt.reset();
    VORDA_TRY(store_pack_client_id(ctx, remote));
    end_pending_progress_line();
    std::string copied = fill_placeholder(tr("Copied from the Gale profile “{gale}”: {name} ({id})"), "{gale}", shown(gale.name));
    copied = fill_placeholder(fill_placeholder(copied, "{name}", shown(profile.name)), "{id}", profile.id);
    cli_out(copied + "\n");
    VORDA_TRY_ASSIGN(std::optional<RemoteState> state, check_pack_update(profile, progress, ctx.cancel));
    // An empty modpack is not a failure: the copied profile stays, linked and active, and a later
    // pull can fill it.
    if (!state) {
        cli_out(fmt::format("{}\n", tr("The modpack is still empty, nothing to download.")));
        return {};
    }
    print_update_plan(*state);
    if (state->plan.has_work()) {
        VORDA_TRY(apply_pack_update(profile, *state, progress, ctx.cancel));
        end_pending_progress_line();
        cli_out(fmt::format("\n{}\n", tr("Done.")));
    }
    // Recorded even when the plan had no work, so a copy that already matches the modpack still
    // gets its installed version.
    return record_pull_result(ctx, profile.id, *state);
}

// Joins a folder given on the command line. If a profile already uses that path, it is relinked
// instead of getting a second record; otherwise a new record is filled in step by step and reaches
// the configuration only in append_profile, after the refusal and the Gale question.
CliResult<Profile> join_folder(CliContext& ctx, const CliOptions& options, const std::string& folder_word,
                               const RemoteConfig& remote, const Link& link, const std::string& label) {
    std::vector<GaleProfile> gale = read_gale_profiles_logged();
    for (const auto& p : ctx.config.profiles) {
        if (is_same_path(p.path, folder_word)) {
            // A copy, because confirm_relink_profile edits the configuration this loop is walking
            // through. The copy returned still carries the old link; cmd_join goes on to use only
            // its id and name.
            Profile target = p;
            VORDA_TRY(confirm_relink_profile(ctx, options, target, remote, link, gale));
            return target;
        }
    }
    GaleFolderCheck check = is_inside_gale_data(folder_word, gale);
    if (const auto* inside = std::get_if<InsideGaleData>(&check)) return refuse_gale_data_folder(folder_word, inside->root);
    const GaleProfileFolder* gale_folder = std::get_if<GaleProfileFolder>(&check);
    Profile record;
    record.id = random_hex_id();
    record.name = label;
    record.kind = ProfileKind::folder();
    record.path = make_absolute_path(folder_word);
    if (gale_folder) {
        if (gale_folder->profile) {
            const GaleProfile& g = *gale_folder->profile;
            // An id counts only when the entry came from Gale's database. For example, an entry
            // with id 7 that did not come from there is stored with -1, and its name is what
            // identifies it.
            record.kind = ProfileKind::gale(g.from_database ? g.id : -1, g.name);
            record.path = g.path;
            record.bepinex_pack = gale_bepinex_version(g);
        } else {
            // With no Gale entry to read, the last part of the path serves as the name:
            // /g/profiles/New becomes "New", with the id -1.
            record.kind = ProfileKind::gale(-1, path_display(record.path.filename()));
        }
        VORDA_TRY(confirm_gale_profile_write(options, record.path));
    }
    // This is advice only; the join goes on whatever the warning says.
    if (auto warning = profile_folder_warning(record.path)) cli_err(fmt::format("{}: {}\n", tr("Warning"), shown(*warning)));
    // Set without a condition, because a Gale folder has just been agreed to above and any other
    // folder was named by the user.
    record.allow_write = true;
    record.created = format_rfc3339(local_now());
    record.link = link;
    VORDA_TRY(append_profile(ctx, record));
    return record;
}

// The owner's unpublished work lives nowhere else: before an update or a
// reinstall replaces or deletes any of it, the update keeps it in a snapshot
// that no later one prunes (without one nothing is changed); the line names it.
CliStatus apply_and_name_kept_files(const Profile& profile, const RemoteState& state, const ProgressCallback& progress,
                                    const CancelFlag& cancel, const BeforeUpdate& before_update = {}) {
    std::optional<OwnerSnapshot> kept;
    // The snapshot comes back through the kept pointer, apart from the result. It is therefore
    // named before the result is checked, and the user learns of it even when the update failed
    // halfway.
    Status applied = apply_pack_update(profile, state, progress, cancel, &kept, before_update);
    end_pending_progress_line();
    if (kept) cli_out(owner_snapshot_text(*kept) + "\n");
    if (!applied.ok()) return std::move(applied).error();
    return {};
}

}  // namespace

// Compares server, owner and repo without regard to ASCII case, so Team/Pack and team/pack on one
// server are the same modpack. The kind and the read token are left out: an invite with a new
// token still matches the old link.
bool is_same_remote(const RemoteConfig& a, const RemoteConfig& b) {
    return ascii_iequals(normalize_server_address(a.server), normalize_server_address(b.server)) &&
           ascii_iequals(a.owner, b.owner) && ascii_iequals(a.repo, b.repo);
}

// Expects the invite code at position 1 and an optional folder at position 2. The modpack is
// contacted before any profile is touched, so a bad code changes nothing. The target is then
// chosen in a fixed order: --from-gale, --profile, the folder, and last a new profile.
CliStatus cmd_join(CliContext& ctx, const CliArgs& args) {
    const auto& p = args.positionals;
    if (p.size() < 2) return missing_argument_error(tr("the invite code"));
    VORDA_TRY_ASSIGN(RemoteConfig remote, parse_invite_code(p[1]));
    if (is_insecure_http_address(remote.server)) cli_err(fmt::format("{}: {}\n", tr("Warning"), kInsecureHttpWarning));

    ForgeClient client = forge_client_with_token(remote, remote.read_token);
    auto fetched = download_latest_manifest(client);
    if (!fetched.ok()) {
        Error e = std::move(fetched).error();
        // A server that was reached but answered too slowly says so; the invite is not at fault.
        if (late_answer_of(e)) return e;
        return std::move(e).context(std::string(tr("The modpack is not available – check the invite code")));
    }
    // An invite without a kind: the link keeps the one that was found.
    remote.kind = client.server_kind();
    // No manifest means that the server answered but nothing has been uploaded. Joining continues,
    // with the repo name as the label.
    std::optional<Manifest> manifest = std::move(fetched).value();
    if (!manifest) {
        cli_out(fmt::format("Modpack: {} – {}\n", shown(remote_label(remote)),
                            tr("still empty, the owner has not uploaded anything yet")));
    } else {
        cli_out(fmt::format("Modpack: {} ({}, {} {}, {})\n", shown(manifest->pack), shown(manifest->version), manifest->files.size(),
                            tr("files"), format_size(saturating_size_sum(manifest->files))));
    }
    // A pack name made only of blanks counts as missing, so "  " gives the repo name. A usable
    // name is kept as written, not trimmed.
    std::string label = manifest && !trim_unicode(manifest->pack).empty() ? manifest->pack : remote.repo;
    Link link;
    // Copied only now, after the kind was filled in above; an earlier copy would store the link
    // without the kind that was found.
    link.remote = remote;
    link.role = Role::Subscriber;
    link.pack = label;

    const CliOptions& opt = args.options;
    if (auto gale_name = option_value(opt, "from-gale")) return join_gale_copy(ctx, remote, link, label, *gale_name, opt);

    Profile joined;
    if (auto sel = option_value(opt, "profile")) {
        VORDA_TRY_ASSIGN(Profile target, select_profile(ctx.config.profiles, *sel));
        std::vector<GaleProfile> gale = read_gale_profiles_logged();
        VORDA_TRY(confirm_relink_profile(ctx, opt, target, remote, link, gale));
        joined = target;
    } else if (p.size() >= 3) {
        VORDA_TRY_ASSIGN(joined, join_folder(ctx, opt, p[2], remote, link, label));
    } else {
        std::string name = option_value(opt, "new").value_or(label);
        VORDA_TRY_ASSIGN(joined, create_joined_profile(ctx, [&](AppConfig& c) { return create_profile(c, name); }, link));
    }

    VORDA_TRY(store_pack_client_id(ctx, remote));
    // Two profiles on one modpack are allowed, so this only warns, and it stops at the first
    // match. The profile just joined is skipped by id, as it would otherwise match itself.
    for (const auto& other : ctx.config.profiles) {
        if (other.id == joined.id || !other.link || !is_same_remote(other.link->remote, remote)) continue;
        cli_err(fmt::format("{}: {}: {}\n", tr("Warning"), tr("another of your profiles is already joined to this modpack"),
                            shown(other.name)));
        break;
    }
    cli_out(fmt::format("{}: {} → {} ({}). {}\n", tr("Joined"), shown(label), shown(joined.name), joined.id,
                        tr("To update: vorda-cli pull")));
    return {};
}

// Serves both status and pull. They share everything up to the printed plan, where status stops;
// only pull refuses a read-only profile, so its status can still be looked at.
CliStatus cmd_status_pull(CliContext& ctx, const CliOptions& options, bool pull) {
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    if (!profile.link) return plain_error(std::string(tr(kNotLinkedCli)));
    if (pull && is_read_only(profile)) return plain_error(kReadOnlyProfileMessage);
    const Link& link = *profile.link;
    cli_out(fmt::format("{}: {} – {}\n", tr("Profile"), shown(profile.name), shown(remote_label(link.remote))));
    if (link.installed_version) cli_out(fmt::format("{}: {}\n", tr("Installed version"), shown(*link.installed_version)));
    auto progress = print_cli_progress();
    VORDA_TRY_ASSIGN(std::optional<RemoteState> state, check_pack_update(profile, progress, ctx.cancel));
    end_pending_progress_line();
    if (!state) {
        cli_out(fmt::format("{}\n", tr("The modpack is still empty.")));
        return {};
    }
    print_update_plan(*state);
    if (!pull) return {};
    if (!state->plan.has_work()) {
        // The files can match while the version differs. With 1.2 recorded and 1.3 published with
        // the same files, only the record moves to 1.3; when the versions are equal, the
        // configuration is not written at all.
        if (link.installed_version && *link.installed_version == state->manifest.version) return {};
        return record_pull_result(ctx, profile.id, *state);
    }
    const char* question = link.role == Role::Owner
                               ? "This is your own modpack: the update overwrites local changes you have not uploaded "
                                 "yet; they are kept in a snapshot first (vorda-cli snapshot list). Proceed?"
                               : "Proceed?";
    VORDA_TRY(confirm_or_cancel(yes_flag(options), tr(question)));
    // An owner's profile too: the kept snapshot of the unpublished files holds
    // only what the update would lose, this one the profile as it was. Taken
    // once the game check and the profile lock passed, so that a refused
    // update leaves no snapshot behind.
    auto before_update = [&]() -> Status {
        auto files = collect_snapshot_files(profile.path);
        // An empty profile has nothing to go back to, so no snapshot is made. If the files cannot
        // be listed, take_snapshot is still tried and its own result decides.
        if (files.ok() && files.value().empty()) return {};
        std::optional<InterruptCancels> interrupt(std::in_place, ctx.cancel);
        auto snap = take_snapshot(snapshots_dir(profile.id), profile, update_snapshot_label(state->manifest.version),
                                  true, progress, ctx.cancel);
        interrupt.reset();
        // Stopped by the user before anything of the update was done.
        if (!snap.ok() && snap.error().is_cancelled()) return std::move(snap).error();
        // Any other failure is reported and the update goes on, since this snapshot is a
        // convenience. The one for an owner's unpublished files is stricter and is made inside
        // apply_pack_update.
        if (!snap.ok()) {
            end_pending_progress_line();
            cli_err(fmt::format("{}: {}\n", tr("Automatic snapshot failed (the update continues)"),
                                shown_error_chain(snap.error())));
        }
        return {};
    };
    VORDA_TRY(apply_and_name_kept_files(profile, *state, progress, ctx.cancel, before_update));
    // Reached only when the update succeeded. After a failure the old version stays on record.
    VORDA_TRY(record_pull_result(ctx, profile.id, *state));
    end_pending_progress_line();
    cli_out(fmt::format("\n{}\n", tr("Done.")));
    return {};
}

// Replaces every file whether or not it matches, so there is no check for work to do as in pull.
// It also passes no before_update step: the automatic snapshot of the whole profile belongs to
// pull, and only an owner's unpublished files are kept here.
CliStatus cmd_reinstall(CliContext& ctx, const CliOptions& options) {
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    if (!profile.link) return plain_error(std::string(tr(kNotLinkedCli)));
    if (is_read_only(profile)) return plain_error(kReadOnlyProfileMessage);
    auto progress = print_cli_progress();
    VORDA_TRY_ASSIGN(std::optional<RemoteState> state, fetch_pack_for_update(profile, progress, ctx.cancel));
    end_pending_progress_line();
    if (!state) {
        cli_out(fmt::format("{}\n", tr("The modpack is still empty.")));
        return {};
    }
    std::string line = tr_owned("\nReinstall: downloading {files} files ({size}), deleting {deleted}.");
    line = fill_placeholder(line, "{files}", std::to_string(state->plan.download.size()));
    line = fill_placeholder(line, "{size}", format_size(total_unique_size(planned_entries(state->plan))));
    line = fill_placeholder(line, "{deleted}", std::to_string(state->plan.delete_.size()));
    cli_out(line + "\n");
    const bool owner = profile.link->role == Role::Owner;
    const size_t deleting = state->plan.delete_.size();
    std::string question = tr_owned("Every file will be downloaded and replaced again. Proceed?");
    // The longer question is for owners who would lose files from the folder. With 3 deletions it
    // names 3 file(s); an owner with none gets the same short question as a subscriber.
    if (owner && deleting > 0) {
        question = fill_placeholder(tr_owned("This is your own modpack: {n} file(s) that the published version does "
                                             "not hold will be deleted (what is not uploaded yet is kept in a "
                                             "snapshot first), and every file will be downloaded and replaced again. "
                                             "Proceed?"),
                                    "{n}", std::to_string(deleting));
    }
    VORDA_TRY(confirm_or_cancel(yes_flag(options), question));
    VORDA_TRY(apply_and_name_kept_files(profile, *state, progress, ctx.cancel));
    VORDA_TRY(record_pull_result(ctx, profile.id, *state));
    end_pending_progress_line();
    cli_out(fmt::format("\n{}\n", tr("Done.")));
    return {};
}

// Compares the profile with its modpack and changes nothing. The full report is printed first, and
// differences are then returned as an error, so the command does not end in success while files
// differ.
CliStatus cmd_verify(CliContext& ctx, const CliOptions& options) {
    VORDA_TRY_ASSIGN(Profile profile, selected_profile(ctx, options));
    VORDA_TRY_ASSIGN(VerifyReport report, verify_against_pack(profile, print_cli_progress(), ctx.cancel));
    end_pending_progress_line();
    std::string out = fmt::format("\n{}\n", verify_summary_text(report));
    if (!report.reference.empty()) out += fmt::format("({})\n", tr(report.reference));
    auto list = [&](const std::vector<std::string>& paths, const char* word) {
        for (const auto& path : paths) out += fmt::format("  {}: {}\n", tr(word), shown(path));
    };
    list(report.missing, "missing");
    list(report.modified, "modified");
    list(report.extra, "extra");
    list(report.kept, "kept (keep_local)");
    // Kept files are listed but do not count as differences: a report with 2 kept files and
    // nothing missing, modified or extra still passes.
    bool clean = report.missing.empty() && report.modified.empty() && report.extra.empty();
    if (clean) out += fmt::format("✔ {}\n", tr("All files are fine."));
    cli_out(out);
    if (!clean) return plain_error(std::string(tr("Differences found. To fix: vorda-cli pull (or vorda-cli reinstall).")));
    return {};
}

}  // namespace vorda
