#include "gui/shell/status.hpp"

#include <fmt/format.h>

#include <system_error>

#include "gui/shell/app.hpp"
#include "config/config_edit.hpp"
#include "lib/applog.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"
#include "lib/i18n.hpp"
#include "profiles/profile_copy.hpp"

namespace vorda {

void push_log_str(AppState& s, std::string_view text) { push_log(s, std::string(text)); }

void push_logged_line(AppState& s, std::string text) {
    s.log.push_back(std::move(text));
    if (s.log.size() > kLogLimit) s.log.erase(s.log.begin(), s.log.begin() + (s.log.size() - kLogLimit));
}

void push_log(AppState& s, std::string text) {
    log_line(text);
    push_logged_line(s, std::move(text));
}

namespace {

// The error line, logged as every error is.
void show_error(AppState& s, std::string text) {
    push_log(s, fmt::format("Hiba: {}", text));
    s.error = std::move(text);
    s.status.reset();
}

// The error line after it was extended from `before`: the line of the handler
// that told of its failed save, and, when it tells of a change the window
// still holds, the part of it that stays true once that change is saved.
void note_joined_line(AppState& s, const std::optional<std::string>& before, std::string added, bool added_is_error) {
    s.handler_save_error = s.error;
    if (!s.unsaved_error || before != s.unsaved_error) return;
    s.unsaved_error = s.error;
    if (s.unsaved_error_rest) {
        *s.unsaved_error_rest += "; " + added;
        s.unsaved_error_rest_is_error = s.unsaved_error_rest_is_error || added_is_error;
    } else {
        s.unsaved_error_rest = std::move(added);
        s.unsaved_error_rest_is_error = added_is_error;
    }
}

bool line_tells_of_handler_save(const AppState& s) { return s.handler_save_error && s.error == s.handler_save_error; }

}  // namespace

void set_status_string(AppState& s, std::string text) {
    if (s.save_failure) {
        // What happened, and that it will not last: the change is not on disk.
        // The failure belongs to this handler's save alone: told once.
        std::string failure = std::move(*s.save_failure);
        s.save_failure.reset();
        std::string success = text;
        while (!text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == ' ')) text.pop_back();
        show_error(s, fmt::format("{}, {}", text,
                                  fill_placeholder(tr("but the settings could not be saved: {error}"), "{error}",
                                                   failure)));
        // The change is still held: once a later save carries it, the line
        // is the success line alone.
        s.handler_save_error = s.error;
        s.unsaved_error = s.error;
        s.unsaved_error_rest = std::move(success);
        s.unsaved_error_rest_is_error = false;
        return;
    }
    if (line_tells_of_handler_save(s)) {
        // A later line of the handler whose save failed: both stay shown.
        std::optional<std::string> before = s.error;
        show_error(s, fmt::format("{}; {}", *s.error, text));
        note_joined_line(s, before, std::move(text), false);
        return;
    }
    push_log(s, text);
    s.status = std::move(text);
    s.error.reset();
}

void set_status(AppState& s, std::string_view text) { set_status_string(s, std::string(text)); }

void set_error_string(AppState& s, std::string text) {
    if (line_tells_of_handler_save(s)) {
        // A later error of the handler whose save failed joins the failure:
        // neither replaces the other.
        s.save_failure.reset();
        std::optional<std::string> before = s.error;
        show_error(s, fmt::format("{}; {}", *s.error, text));
        note_joined_line(s, before, std::move(text), true);
        return;
    }
    show_error(s, std::move(text));
}

void set_error(AppState& s, std::string_view text) { set_error_string(s, std::string(text)); }

std::string state_file_failure_text(const Error& e, std::string_view file_name) {
    if (!is_state_file_busy(e)) return e.full();
    return fill_placeholder(tr(kStateFileBusyMessage), "{file}", file_name);
}

void join_error_line(AppState& s, std::string text) {
    if (!s.error) {
        s.error = std::move(text);
        return;
    }
    std::optional<std::string> before = s.error;
    s.error = fmt::format("{}; {}", *s.error, text);
    bool was_handler_line = s.handler_save_error && before == s.handler_save_error;
    if (was_handler_line || (s.unsaved_error && before == s.unsaved_error)) note_joined_line(s, before, std::move(text), true);
}

namespace {

// The page's changes, written into config.json as it is now, waiting `wait`
// for config.lock; none when there are none, and then nothing is read,
// locked or written. `busy_text` tells of a lock not had in time; `busy`
// says whether that was the failure.
Result<std::optional<AppConfig>> write_config_changes(const AppState& s, const char* busy_text,
                                                      std::chrono::milliseconds wait, bool& busy) {
    busy = false;
    if (!config_has_changes(s.config_base, s.config)) return std::optional<AppConfig>();
    // Refused while the file that could not be used at load is left in place.
    if (s.config.load_problem)
        return config_unusable_error(*s.config.load_problem);
    ConfigEditOptions options;
    // A file gone or broken meanwhile gets the window's whole copy, never the
    // defaults with this change.
    options.whole_copy = &s.config;
    options.lock_wait = wait;
    auto saved = edit_config_file(
        [&](AppConfig& current) -> Status {
            apply_config_changes(s.config_base, s.config, current);
            return {};
        },
        options);
    if (!saved.ok() && is_state_file_busy(saved.error())) {
        busy = true;
        return Error(tr_owned(busy_text));
    }
    if (!saved.ok()) return std::move(saved).error();
    return std::optional<AppConfig>(std::move(saved).value());
}

// Takes in what a save wrote, or shows why it failed. `change_kept`: the
// change stays in s.config against the older s.config_base, so the next save
// carries it again and then takes the failure off the error line; when
// config.lock was `busy`, the window tries that save again on its own.
bool finish_save(AppState& s, Result<std::optional<AppConfig>> saved, bool change_kept, bool busy) {
    if (!saved.ok()) {
        std::string text = saved.error().full();
        if (change_kept) {
            if (busy) s.held_back_retry_at = monotonic_now() + kHeldBackRetryPeriod;
            else s.held_back_retry_at.reset();  // trying again would meet the same failure
            s.unsaved_failure = text;
        }
        // The handler's line tells of this failure already: once is enough.
        if (line_tells_of_handler_save(s) && s.error->find(text) != std::string::npos) return false;
        show_error(s, std::string(tr(kFailedSavePrefix)) + text);
        s.save_failure = std::move(text);
        s.handler_save_error = s.error;
        s.unsaved_error = change_kept ? s.error : std::nullopt;
        s.unsaved_error_rest.reset();
        return false;
    }
    if (saved.value()) {
        AppConfig& written = *saved.value();
        // The outside changes, brought in field by field rather than by
        // replacing the copy, so that what no one changed keeps its place.
        apply_config_changes(s.config_base, written, s.config);
        s.config_base = std::move(written);
        s.config_mtime = config_mtime();
    }
    s.save_failure.reset();
    s.held_back_retry_at.reset();
    s.unsaved_failure.reset();
    // This save carried what an earlier one could not write: its failure is
    // no longer true, what it was joined to still is.
    if (s.unsaved_error && s.error == s.unsaved_error) {
        if (!s.unsaved_error_rest) {
            s.error.reset();
        } else if (s.unsaved_error_rest_is_error) {
            s.error = std::move(s.unsaved_error_rest);
        } else {
            s.error.reset();
            s.status = std::move(s.unsaved_error_rest);
        }
    }
    s.unsaved_error.reset();
    s.unsaved_error_rest.reset();
    return true;
}

}  // namespace

bool try_save_settings(AppState& s) {
    bool busy = false;
    auto saved = write_config_changes(s, kConfigBusyMessage, kDrawingThreadLockWait, busy);
    return finish_save(s, std::move(saved), true, busy);
}

bool save_or_take_back(AppState& s, AppConfig before) {
    bool busy = false;
    auto saved = write_config_changes(s, kConfigBusyNothingChangedMessage, kDrawingThreadLockWait, busy);
    if (finish_save(s, std::move(saved), false, busy)) return true;
    s.config = std::move(before);
    // No success line of the handler follows a change taken back.
    s.save_failure.reset();
    return false;
}

void retry_held_back_save(AppState& s, std::chrono::steady_clock::time_point now) {
    if (!s.held_back_retry_at || now < *s.held_back_retry_at) return;
    bool busy = false;
    auto saved = write_config_changes(s, kConfigBusyMessage, kHeldBackRetryWait, busy);
    if (!saved.ok() && busy) {
        // Still held: the line already says so; no new line each second.
        s.held_back_retry_at = now + kHeldBackRetryPeriod;
        return;
    }
    // A handler of its own: its failure is no other handler's.
    begin_handler_saves(s);
    if (finish_save(s, std::move(saved), true, busy))
        log_line("config.json: the change that waited for another program is saved now");
    begin_handler_saves(s);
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

void begin_handler_saves(AppState& s) {
    s.save_failure.reset();
    s.handler_save_error.reset();
}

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
