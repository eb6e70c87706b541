// The write gate and the write tools: every change of a profile goes through
// the library's own operations, which take the profile lock themselves.
#include <fmt/format.h>

#include "lib/applog.hpp"
#include "bin/mcp/server.hpp"
#include "bin/mcp/tools.hpp"
#include "lib/game_running.hpp"
#include "pull/pull.hpp"
#include "lib/text.hpp"
#include "mods/local_mod.hpp"
#include "ts/client.hpp"
#include "ts/fetch.hpp"
#include "ts/version_order.hpp"
#include "pull/verify.hpp"

namespace vorda {

namespace {

// Answered by check_mcp_write_allowed alone; hold_mod_tool skips that gate and answers with the
// shorter text below.
constexpr const char* kWritesDisabled =
    "Writes are disabled in this MCP session. The client must declare {\"capabilities\": {\"vorda.writes\": true}} "
    "at initialize (or set VORDA_MCP_WRITES=1); then the agent may apply the fix.";
constexpr const char* kHoldWritesDisabled = "Writes are disabled in this MCP session.";
constexpr const char* kGameRunning = "Lethal Company is running \u2013 close the game first!";
// Begins with a space because update_mod_tool puts it straight after the version, before the full
// stop: "Installed … → 1.2.0 (older than …)."
constexpr const char* kHeldNote = " (older than the newest: now HELD, updates skip it; release with hold_mod)";

// Owns both values. The tools keep a reference to `profile`, so their ToolStart has to live until
// the answer is built.
struct ToolStart {
    AppConfig config;
    Profile profile;
};

// The opening step of each tool in this file. The profile is looked up in the config just read, so
// a broken config or an unknown profile is answered before the other arguments are looked at.
Result<ToolStart> start_tool(std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(AppConfig config, load_mcp_config());
    VORDA_TRY_ASSIGN(Profile profile, resolve_mcp_profile(config, profile_arg));
    return ToolStart{std::move(config), std::move(profile)};
}

// One entry in any of the three lists makes a report unclean; the number of matching files plays
// no part.
bool report_is_clean(const VerifyReport& r) { return r.missing.empty() && r.modified.empty() && r.extra.empty(); }

// The agent's own words go into the log; a line break in them must not be
// able to start a forged log line.
std::string one_log_line(std::string_view text) {
    // Each control byte becomes one space, so "a\nb" is logged as "a b" and the length stays the
    // same. The cast matters where char is signed: without it the bytes of a UTF-8 letter would be
    // negative, count as below 0x20 and be blanked.
    std::string out(text);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    return out;
}

// What the answer adds for the owner's profile: the files the published
// version lacked, now deleted, and where the earlier state is kept.
std::string snapshot_sentence(const Profile& profile, const OwnerSnapshot& snap) {
    // The snapshot id appears twice, once to name the snapshot and once inside a command that can
    // be run as it stands.
    return fmt::format("The files as they were are in the automatic snapshot {} (vorda-cli snapshot restore {} "
                       "--profile {}).",
                       snap.snapshot.id, snap.snapshot.id, profile.id);
}

// Each part brings its own leading space, so the result can follow a finished sentence directly;
// with no deletions and no snapshot it is empty. The callers use it only for a profile whose link
// has the owner role.
std::string owner_note(const Profile& profile, const RemoteState& state, const std::optional<OwnerSnapshot>& snap) {
    std::string out;
    if (!state.plan.delete_.empty())
        out += fmt::format(" {} file(s) that the published version does not hold were deleted.", state.plan.delete_.size());
    if (snap) out += " " + snapshot_sentence(profile, *snap);
    return out;
}

// An update that failed after it kept the owner's files in a snapshot says
// where they are, beside its error.
Status naming_kept_files(const Profile& profile, Status applied, const std::optional<OwnerSnapshot>& snap) {
    // A success, or a failure before any snapshot was made, passes through unchanged. Otherwise
    // the whole error chain is flattened into one message, with the snapshot sentence after it.
    if (applied.ok() || !snap) return applied;
    return Error(fmt::format("{}. {}", applied.error().full(), snapshot_sentence(profile, *snap)));
}

// A save that failed after the update changed the files: what the update
// did, and where the owner's files are kept, stay told beside the failure.
Error failed_save_after_update(const Profile& profile, const RemoteState& state, const std::optional<OwnerSnapshot>& snap,
                               std::string done, Error saved) {
    const bool owner = profile.link && profile.link->role == Role::Owner;
    // The format below sets its own full stop after the reason, so trailing ones are cut first:
    // "disk full." would otherwise end in two.
    std::string why = saved.full();
    while (!why.empty() && why.back() == '.') why.pop_back();
    return Error(fmt::format("{}, but the config could not be saved: {}.{}", done, why,
                             owner ? owner_note(profile, state, snap) : std::string()));
}

}  // namespace

// The first condition that fails decides the answer, and nothing is logged for a refusal. The log
// line marks a permitted attempt, not a success: the tools that change mods log "MCP write done"
// themselves once the operation has worked.
Status check_mcp_write_allowed(const Profile& profile, std::string_view title) {
    if (!mcp_session().writes.load()) return Error(kWritesDisabled);
    if (is_game_running()) return Error(kGameRunning);
    if (profile.kind.is_gale() && !profile.allow_write) return Error(kReadOnlyProfileMessage);
    log_line(fmt::format("MCP write: {} on profile \"{}\" ({})", one_log_line(title), one_log_line(profile.name),
                         path_display(profile.path)));
    return {};
}

bool is_bepinex_pack(std::string_view text) {
    // Case and surrounding blanks don't matter, and a version may follow. The hyphen in the prefix
    // test keeps other names apart: "BepInEx-BepInExPack-5.4" matches, "BepInEx-BepInExPackExtra"
    // does not.
    std::string t = ascii_lower(trim_unicode(text));
    return t == "bepinex-bepinexpack" || t.starts_with("bepinex-bepinexpack-");
}

Result<std::string> update_mod_tool(std::string_view mod, std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(ToolStart start, start_tool(profile_arg));
    const Profile& profile = start.profile;
    VORDA_TRY_ASSIGN(ModRef wanted, parse_mod_argument(mod, true));
    // The agent's text becomes a download address and file names.
    if (!is_valid_ts_name(wanted)) return format_error("Invalid Thunderstore name: {}", mod);
    if (wanted.namespace_ == "BepInEx" && wanted.name == "BepInExPack")
        return Error("BepInExPack is updated with the modpack pull, not on its own.");
    // Refused before the gate, as the loader is: no session could do it.
    if (auto found = find_installed_mod(profile, wanted.key()); found.ok() && is_local_mod(profile.path, found->key()))
        return Error(found->key()).context(kLocalModHasNoVersions);
    VORDA_TRY(check_mcp_write_allowed(profile, fmt::format("update {}", wanted.full_name())));
    // The lookup before the gate only served the local-mod test and ignored a failure. Here a mod
    // that isn't installed ends the call, so with writes off the agent hears about the writes
    // first.
    VORDA_TRY_ASSIGN(ModRef installed, find_installed_mod(profile, wanted.key()));

    TsClient client = new_http_agent(ts_base_url(), std::nullopt);
    // A failure returns here, before any hold is touched. `installed` still carries the old
    // version, which the log line and the answer need afterwards.
    VORDA_TRY(change_mod_version(client, profile, installed, wanted.version, ignore_progress, make_cancel_flag()));
    log_line(fmt::format("MCP write done: {} \u2192 {}", installed.full_name(), wanted.version));

    // Thunderstore's names are case-sensitive: ask with the installed mod's
    // spelling, as the download did, not with the agent's.
    std::optional<std::string> newest;
    // A failed or empty version list doesn't fail the tool, as the new version is already
    // installed; `newest` then stays empty. Otherwise the first entry counts as the newest.
    if (auto versions = fetch_versions(client, installed.namespace_, installed.name); versions.ok() && !versions->empty())
        newest = versions->front().version_number;
    // The installed mod's spelling with the version just installed; the hold is set and looked up
    // under this reference.
    ModRef now = installed;
    now.version = wanted.version;
    // Kept rather than returned on failure: the mod's files have changed by now, so a hold problem
    // becomes a note in a successful answer.
    Status hold = hold_after_version_change(profile.id, profile.name, now, newest);
    std::string note;
    if (!hold.ok()) {
        // The install stands; the agent must not be told it is held when holds.json was not written.
        bool older = newest && is_newer_version(wanted.version, *newest);
        // With 1.2.0 installed and 1.3.0 the newest, the failed step was setting a hold; when the
        // version isn't older, it was releasing one.
        note = older ? fmt::format(" (older than the newest, but the hold could not be saved: {})", hold.error().full())
                     : fmt::format(" (but its hold could not be released: {})", hold.error().full());
    } else if (is_mod_held(held_mods(profile.id), now)) {
        note = kHeldNote;
    }
    return fmt::format(
        "Installed {} \u2192 {}{}. The change is live at the next launch (or already on disk, if the game is not "
        "running).",
        installed.full_name(), wanted.version, note);
}

Result<std::string> hold_mod_tool(std::string_view mod, std::optional<bool> held, std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(ToolStart start, start_tool(profile_arg));
    const Profile& profile = start.profile;
    // A missing value is refused instead of being read as false, which would release a hold nobody
    // asked to release.
    if (!held) return Error("\"held\" (true/false) is required");
    VORDA_TRY_ASSIGN(ModRef wanted, parse_mod_argument(mod, false));
    // The lookup goes by key, so a version in the agent's text has no effect: "Ns-Name" and
    // "Ns-Name-1.2.0" reach the same mod. A mod that isn't installed can be neither held nor
    // released.
    VORDA_TRY_ASSIGN(ModRef installed, find_installed_mod(profile, wanted.key()));
    // A hold changes holds.json only, no file of the profile: no further gate.
    if (!mcp_session().writes.load()) return Error(kHoldWritesDisabled);
    const std::string key = installed.key();
    // `changed` is false when the hold already was as requested. Together with `*held` it picks
    // the answer, so repeating a call is harmless and is told as such.
    VORDA_TRY_ASSIGN(bool changed, set_mod_hold(profile.id, profile.name, key, *held, "via MCP"));
    if (*held) {
        if (changed) {
            std::optional<std::string> version = known_installed_version(profile, installed);
            if (!version) return fmt::format("{} is now held.", key);
            return fmt::format("{} is now held at {}.", key, *version);
        }
        return fmt::format("{} was already held.", key);
    }
    if (changed) return fmt::format("Hold of {} released.", key);
    return fmt::format("{} was not held.", key);
}

Result<std::string> remove_mod_tool(std::string_view mod, std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(ToolStart start, start_tool(profile_arg));
    const Profile& profile = start.profile;
    // Tested on the agent's text before the gate, so the answer is the same whether or not writes
    // are on.
    if (is_bepinex_pack(mod)) return Error("BepInExPack cannot be removed: without it no mod loads.");
    VORDA_TRY(check_mcp_write_allowed(profile, fmt::format("remove {}", mod)));
    // Accepts a folder name as well as a key. From here on the found mod's own key and name are
    // used, not the agent's text; `m` points into `found`, which must stay alive.
    VORDA_TRY_ASSIGN(auto found, find_mod_in_profile_folder(profile, mod));
    const ModRef& m = found.first;
    VORDA_TRY(uninstall_mod(profile.path, m.key()));
    log_line(fmt::format("MCP write done: removed {}", m.full_name()));
    return fmt::format("Removed {} (its config files were kept).", m.full_name());
}

Result<std::string> toggle_mod_tool(std::string_view mod, std::optional<bool> on, std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(ToolStart start, start_tool(profile_arg));
    const Profile& profile = start.profile;
    if (is_bepinex_pack(mod)) return Error("BepInExPack cannot be disabled: without it no mod loads.");
    bool enable = true;
    // An explicit value wins. Without one the present state is reversed, so an enabled mod is
    // switched off; a text that matches no key in the scan leaves `enable` true.
    if (on) {
        enable = *on;
    } else {
        // A scan that fails leaves the wanted state at enabled.
        auto mods = scan_installed_mods(profile.path);
        if (mods.ok())
            if (const InstalledMod* m = find_mod_case_insensitive(mods.value(), mod)) enable = !m->mod.enabled;
    }
    // Stands after the choice above because the log title names the wanted state. Up to here the
    // profile has only been read.
    VORDA_TRY(check_mcp_write_allowed(profile, fmt::format("toggle {} \u2192 {}", mod, enable ? "on" : "off")));
    VORDA_TRY_ASSIGN(auto found, find_mod_in_profile_folder(profile, mod));
    const ModRef& m = found.first;
    VORDA_TRY(set_mod_enabled(profile.path, m.key(), enable));
    log_line(fmt::format("MCP write done: {} {}", m.full_name(), enable ? "enabled" : "disabled"));
    return fmt::format("{} {}.", m.full_name(),
                       enable ? "enabled" : "disabled \u2014 it will not load at the next launch");
}

Result<std::string> pull_tool(std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(ToolStart start, start_tool(profile_arg));
    Profile& profile = start.profile;
    VORDA_TRY(check_mcp_write_allowed(profile, "pull"));
    // An empty state means that nothing is published yet, which is a normal answer; a failed check
    // returns as an error.
    VORDA_TRY_ASSIGN(std::optional<RemoteState> state, check_pack_update(profile, ignore_progress, make_cancel_flag()));
    if (!state) return std::string("The modpack has no published version yet; nothing to pull.");
    // Downloads and deletions both count: 3 files to fetch and 2 to delete give 5. At 0 the apply
    // step is skipped, yet the version is still recorded and saved below.
    const size_t changes = state->plan.download.size() + state->plan.delete_.size();
    std::optional<OwnerSnapshot> snap;
    // apply_pack_update fills `snap` through the pointer, possibly before it fails.
    // naming_kept_files takes `snap` by reference and so sees that value whatever order the
    // arguments are evaluated in; a copy could be made too early.
    if (changes > 0)
        VORDA_TRY(naming_kept_files(profile, apply_pack_update(profile, *state, ignore_progress, make_cancel_flag(), &snap),
                                    snap));
    record_installed_version(profile, state->manifest);
    // The pull ran for minutes: only the version is written, into the file as it is now.
    if (Status saved = save_installed_version(start.config, profile.id, state->manifest); !saved.ok()) {
        // No file was changed, so there is nothing to tell beside the failed save.
        if (changes == 0) return std::move(saved).error().context("Failed to save the config");
        return failed_save_after_update(
            profile, *state, snap, fmt::format("Updated to {} ({} file(s) changed)", state->manifest.version, changes),
            std::move(saved).error());
    }
    const bool owner = profile.link && profile.link->role == Role::Owner;
    if (changes > 0)
        return fmt::format("Updated to {} ({} file(s) changed).{}", state->manifest.version, changes,
                           owner ? owner_note(profile, *state, snap) : std::string());
    return fmt::format("Already up to date ({}).", state->manifest.version);
}

Result<std::string> verify_and_repair_tool(std::string_view profile_arg) {
    VORDA_TRY_ASSIGN(ToolStart start, start_tool(profile_arg));
    Profile& profile = start.profile;
    // The gate comes before the first check, so a session without writes is refused even when the
    // profile would turn out to match.
    VORDA_TRY(check_mcp_write_allowed(profile, "verify and repair"));
    VORDA_TRY_ASSIGN(VerifyReport before, verify_against_pack(profile, ignore_progress, make_cancel_flag()));
    // Ends the call before the pack is asked for an update, so neither files nor the recorded
    // version change.
    if (report_is_clean(before))
        return fmt::format("Everything matches ({} files ok) \u2014 no repair needed.", before.ok);
    // The repair follows the plan made here, not the report; `before` only supplies the counts for
    // the answer.
    VORDA_TRY_ASSIGN(std::optional<RemoteState> state, check_pack_update(profile, ignore_progress, make_cancel_flag()));
    if (!state) return std::string("Nothing to compare against: the modpack has no published version.");
    std::optional<OwnerSnapshot> snap;
    VORDA_TRY(naming_kept_files(profile, apply_pack_update(profile, *state, ignore_progress, make_cancel_flag(), &snap),
                                snap));
    record_installed_version(profile, state->manifest);
    // The repair ran for minutes: only the version is written, into the file as it is now.
    if (Status saved = save_installed_version(start.config, profile.id, state->manifest); !saved.ok())
        return failed_save_after_update(profile, *state, snap,
                                        fmt::format("Repaired: {} missing and {} modified file(s) re-downloaded",
                                                    before.missing.size(), before.modified.size()),
                                        std::move(saved).error());
    // Checked again so that the answer describes the files as they are after the repair. The
    // version is saved by then, whatever this second check finds.
    VORDA_TRY_ASSIGN(VerifyReport after, verify_against_pack(profile, ignore_progress, make_cancel_flag()));
    const bool owner = profile.link && profile.link->role == Role::Owner;
    return fmt::format("Repaired: {} missing and {} modified file(s) re-downloaded. After repair: {}.{}",
                       before.missing.size(), before.modified.size(), verify_summary_text(after),
                       owner ? owner_note(profile, *state, snap) : std::string());
}

}  // namespace vorda
