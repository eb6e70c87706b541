#include "gui/mod/status.hpp"

#include <fmt/format.h>

#include <system_error>

#include "gui/mod/app.hpp"
#include "config/config_edit.hpp"
#include "lib/applog.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"
#include "lib/i18n.hpp"
#include "profiles/profile_copy.hpp"

namespace vorda {

void push_log(AppState& s, std::string text) {
    log_line(text);
    s.log.push_back(std::move(text));
    if (s.log.size() > kLogLimit) s.log.erase(s.log.begin(), s.log.begin() + (s.log.size() - kLogLimit));
}

void push_log_str(AppState& s, std::string_view text) { push_log(s, std::string(text)); }

void set_status_string(AppState& s, std::string text) {
    if (s.save_failure) {
        // What happened, and that it will not last: the change is not on disk.
        // The failure belongs to this handler's save alone: told once.
        std::string failure = std::move(*s.save_failure);
        s.save_failure.reset();
        while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == ' ')) text.pop_back();
        set_error_string(s, fmt::format("{}, {}", text,
                                        fill_placeholder(tr("but the settings could not be saved: {error}"), "{error}",
                                                         failure)));
        s.unsaved_error = s.error;
        return;
    }
    push_log(s, text);
    s.status = std::move(text);
    s.error.reset();
}

void set_status(AppState& s, std::string_view text) { set_status_string(s, std::string(text)); }

void set_error_string(AppState& s, std::string text) {
    push_log(s, fmt::format("Hiba: {}", text));
    s.error = std::move(text);
    s.status.reset();
}

void set_error(AppState& s, std::string_view text) { set_error_string(s, std::string(text)); }

namespace {

// The page's changes, written into config.json as it is now. `busy_text`
// tells of a lock not had in time.
Result<AppConfig> write_config_changes(const AppState& s, const char* busy_text) {
    // Refused while the file that could not be used at load is left in place.
    if (s.config.load_problem)
        return config_unusable_error(*s.config.load_problem);
    ConfigEditOptions options;
    // A file gone or broken meanwhile gets the window's whole copy, never the
    // defaults with this change.
    options.whole_copy = &s.config;
    options.lock_wait = kDrawingThreadLockWait;
    auto saved = edit_config_file(
        [&](AppConfig& current) -> Status {
            apply_config_changes(s.config_base, s.config, current);
            return {};
        },
        options);
    if (!saved.ok() && is_state_file_busy(saved.error())) return Error(tr_owned(busy_text));
    return saved;
}

// Takes in what a save wrote, or shows why it failed. `change_kept`: the
// change stays in s.config against the older s.config_base, so the next save
// carries it again and then takes the failure off the error line.
bool finish_save(AppState& s, Result<AppConfig> saved, bool change_kept) {
    if (!saved.ok()) {
        std::string text = saved.error().full();
        set_error_string(s, "Failed to save settings: " + text);
        s.save_failure = std::move(text);
        s.unsaved_error = change_kept ? s.error : std::nullopt;
        return false;
    }
    AppConfig& written = saved.value();
    // The outside changes, brought in field by field rather than by replacing
    // the copy, so that what no one changed keeps its place.
    apply_config_changes(s.config_base, written, s.config);
    s.config_base = std::move(written);
    s.config_mtime = config_mtime();
    s.save_failure.reset();
    // This save carried what an earlier one could not write: its failure is
    // no longer true.
    if (s.unsaved_error && s.error == s.unsaved_error) s.error.reset();
    s.unsaved_error.reset();
    return true;
}

}  // namespace

bool try_save_settings(AppState& s) { return finish_save(s, write_config_changes(s, kConfigBusyMessage), true); }

bool save_or_take_back(AppState& s, AppConfig before) {
    if (finish_save(s, write_config_changes(s, kConfigBusyNothingChangedMessage), false)) return true;
    s.config = std::move(before);
    // No success line of the handler follows a change taken back.
    s.save_failure.reset();
    return false;
}

void adopt_loaded_config(AppState& s, AppConfig loaded) {
    // What the window changed but could not save yet (config.json was busy)
    // stays on top of the file as read, for the next save to carry.
    AppConfig unsaved = std::move(s.config);
    s.config = loaded;
    apply_config_changes(s.config_base, unsaved, s.config);
    s.config_base = std::move(loaded);
    s.config_mtime = config_mtime();
}

void begin_handler_saves(AppState& s) { s.save_failure.reset(); }

void begin_frame_saves(AppState& s) { begin_handler_saves(s); }

void save_settings(AppState& s) { (void)try_save_settings(s); }

bool switch_profile(AppState& s, std::string_view profile_id) {
    if (s.config.active_profile && *s.config.active_profile == profile_id) return true;
    if (!s.config.find_profile(profile_id)) return false;
    if (s.busy) {
        set_status(s, tr("Wait for the running operation to finish, then switch profiles."));
        return false;
    }
    s.config.active_profile = std::string(profile_id);
    save_settings(s);
    return true;
}

void forget_profile_caches(AppState& s, std::string_view profile_id, std::chrono::steady_clock::time_point now) {
    std::string id(profile_id);
    s.update_available.erase(id);
    s.pack_status.erase(id);
    s.profile_changed_at[id] = now;
}

std::optional<std::filesystem::file_time_type> config_mtime() {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(config_file_path(), ec);
    if (ec) return std::nullopt;
    return t;
}

std::vector<std::string> adopt_gale_folders(std::vector<Profile>& profiles, const std::vector<GaleProfile>& gale) {
    std::vector<std::string> messages;
    if (gale.empty()) return messages;
    for (Profile& p : profiles) {
        if (!p.kind.is_folder()) continue;
        const GaleProfile* match = nullptr;
        for (const GaleProfile& g : gale) {
            std::error_code ec;
            if (!g.from_database || !std::filesystem::is_directory(g.path, ec)) continue;
            if (same_path(g.path, p.path)) {
                match = &g;
                break;
            }
        }
        if (!match) continue;
        p.kind = ProfileKind::gale(match->id, match->name);
        if (!p.bepinex_pack) p.bepinex_pack = gale_bepinex_version(*match);
        messages.push_back(fmt::format(
            "{}: the folder is Gale's profile \"{}\"; from now on I treat it as a Gale profile (no mods are installed "
            "into it)",
            p.name, match->name));
    }
    return messages;
}

const char* role_debug_name(Role role) { return role == Role::Owner ? "Owner" : "Subscriber"; }

std::string mod_ref_full_name(const ModRef& m) { return m.namespace_ + "-" + m.name + "-" + m.version; }

}  // namespace vorda
