#include "gui/shell/frame.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gui/jobs/frame_jobs.hpp"
#include "gui/shell/app.hpp"
#include "gui/shell/main_window.hpp"
#include "gui/shell/status.hpp"
#include "gui/update/update_page.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "lib/state_file.hpp"
#include "schedule/schedule.hpp"

namespace vorda {

namespace {

bool due(const std::optional<std::chrono::steady_clock::time_point>& last, std::chrono::steady_clock::time_point now,
         std::chrono::seconds period) {
    if (!last) return true;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *last) >= period;
}

constexpr std::string_view kReloadFailedPrefix = "Failed to reload config.json: ";

void reload_config_on_focus(GuiApp& app, bool focused) {
    AppState& s = app.state;
    if (!focused) {
        app.had_focus = false;
        return;
    }
    bool had = app.had_focus;
    app.had_focus = true;
    if (had || app.jobs.operation) return;
    auto mtime = config_mtime();
    if (!mtime) return;
    if (s.config_mtime && *s.config_mtime == *mtime) return;
    ConfigLoadResult loaded = load_config(config_file_path(), gale_profiles_dir());
    if (loaded) {
        adopt_loaded_config(s, std::move(loaded).value());
        s.config_mtime = mtime;
        push_log_str(s, "config.json reloaded (it changed elsewhere).");
        // A failed reload's message no longer holds once the file reads again; any other error stays.
        if (s.error && s.error->starts_with(kReloadFailedPrefix)) s.error.reset();
        return;
    }
    std::string message = fmt::format("{}{}", kReloadFailedPrefix, loaded.error().error.full());
    s.config.load_problem = message;
    set_error_string(s, std::move(message));
}

void crash_scan_timer(GuiApp& app, std::chrono::steady_clock::time_point now) {
    if (!due(app.last_crash_scan, now, kCrashScanPeriod)) return;
    app.last_crash_scan = now;
    const Profile* selected = app.state.selected_profile();
    if (!selected || task_running(app.jobs, kCrashScanKey)) return;
    start_task_crash_scan(app.jobs, *selected);
}

void schedule_check(GuiApp& app, const FrameInput& in) {
    // A window that is closing starts no publish.
    if (app.jobs.operation || app.state.closing != ClosingStep::Open ||
        !due(app.last_schedule_check, in.now, kScheduleCheckPeriod))
        return;
    app.last_schedule_check = in.now;
    auto entries = load_scheduled_publishes(in.local_now);
    AppState& s = app.state;
    // A request that went back on the schedule after this window's try
    // waits for the next start; one scheduled anew is due as any other.
    auto left = [&](const std::pair<std::string, Scheduled>& e) {
        auto it = s.schedule_left_for_next_start.find(e.first);
        return it != s.schedule_left_for_next_start.end() && it->second == e.second;
    };
    auto next = std::find_if_not(entries.begin(), entries.end(), left);
    if (next == entries.end()) return;
    const std::string key = next->first;
    // The claim, not the look above, decides: `vorda-cli schedule run` may
    // have taken the same request a moment ago, and it runs only once.
    // A short wait: on a busy schedule.json the claim is tried at the next check.
    auto claimed = claim_scheduled_publish(key, in.local_now, kDrawingThreadLockWait);
    if (!claimed.ok()) {
        log_line("Schedule: " + claimed.error().full());
        return;
    }
    if (!*claimed) return;
    Scheduled entry = std::move(**claimed);
    s.schedule_left_for_next_start.erase(key);
    const Profile* found = s.config.find_profile(key);
    if (!found) return drop_scheduled_claim(key, entry, kDrawingThreadLockWait);
    Profile profile = *found;
    log_line(fmt::format("Scheduled publish of \"{}\" starts", profile.name));
    PublishPageState& publish = app.pages.publish;
    publish.scheduled = publish.profile_id ? scheduled_publish_for(*publish.profile_id) : std::nullopt;
    start_op_scheduled_publish(app.jobs, tr_owned("Scheduled publish"), std::move(profile), std::move(entry),
                               s.credentials_path);
}

// A state file set aside by this program (holds, schedule, webhooks, …) is
// said on the error line and in the log window, as a config.json set-aside is.
// The library logged each notice as it made the set-aside. What this frame's
// handlers put on the lines before stays shown: their error is joined, their
// success line is kept beside the notice; an older line gives way.
void show_set_aside_notices(AppState& s, const std::optional<std::string>& error_before,
                            const std::optional<std::string>& status_before) {
    std::vector<std::string> notices = take_set_aside_notices();
    if (notices.empty()) return;
    std::string text = fmt::format("{}", fmt::join(notices, "; "));
    for (std::string& notice : notices) push_logged_line(s, std::move(notice));
    if (s.error && s.error != error_before) join_error_line(s, std::move(text));
    else s.error = std::move(text);
    if (s.status == status_before) s.status.reset();
}

}  // namespace

void frame_logic(GuiApp& app, const FrameInput& in) {
    begin_frame_saves(app.state);
    retry_held_back_save(app.state, in.now);
    const std::optional<std::string> error_before = app.state.error, status_before = app.state.status;
    reload_config_on_focus(app, in.focused);
    poll_operation(app.jobs, app.state, app.pages);
    follow_link_changes(app.state, app.pages);
    queue_dropped_files(app.state, in.dropped);
    apply_pending_actions(app);
    crash_scan_timer(app, in.now);
    schedule_check(app, in);
    // Last, so that no success line of this frame hides it.
    show_set_aside_notices(app.state, error_before, status_before);
    // After the retry and the operation's result: a close that waited for them closes.
    follow_closing(app);
    float zoom = effective_zoom(app.state.config.settings.zoom);
    if (std::fabs(zoom - app.zoom) > 0.001f) app.zoom = zoom;
    // The drawing's buttons are a handler of their own: a failed save of a
    // step above is not theirs to tell.
    begin_handler_saves(app.state);
    app.error_before_draw = app.state.error;
    app.status_before_draw = app.state.status;
}

bool frame_after_draw(GuiApp& app) {
    AppState& s = app.state;
    // What a button of the drawing set aside is said beside its own line.
    show_set_aside_notices(s, app.error_before_draw, app.status_before_draw);
    // A link the drawing changed is followed before a queued check starts.
    bool forgot = follow_link_changes(s, app.pages);
    if (!forgot && s.pending_actions.empty()) return false;
    const std::optional<std::string> error_before = s.error, status_before = s.status;
    apply_pending_actions(app);
    show_set_aside_notices(s, error_before, status_before);
    request_repaint(app.jobs);
    return true;
}

void update_frame(GuiApp& app, const FrameInput& in) {
    frame_logic(app, in);
    draw_main_window(app);
    frame_after_draw(app);
}

std::optional<FrameClock::time_point> next_timer_deadline(const GuiApp& app) {
    std::optional<FrameClock::time_point> at;
    auto earliest = [&](FrameClock::time_point t) {
        if (!at || t < *at) at = t;
    };
    if (app.state.held_back_retry_at) earliest(*app.state.held_back_retry_at);
    if (app.last_crash_scan && app.state.selected_profile()) earliest(*app.last_crash_scan + kCrashScanPeriod);
    // While an operation runs the check never falls due; the operation's end wakes the window.
    if (app.last_schedule_check && !app.jobs.operation) earliest(*app.last_schedule_check + kScheduleCheckPeriod);
    return at;
}

FrameMark frame_mark(const GuiApp& app) {
    const AppState& s = app.state;
    FrameMark m;
    m.page = s.page;
    m.profile = s.config.active_profile;
    m.language = ui_language();
    m.zoom = app.zoom;
    // Through effective_zoom: a setting that is not a number never equals itself.
    m.zoom_setting = effective_zoom(s.config.settings.zoom);
    m.applied = app.jobs.applied;
    m.operation = app.jobs.operation.has_value();
    m.status = s.status;
    m.error = s.error;
    m.profiles = s.config.profiles.size();
    m.updates = s.update_available.size();
    m.crash_report = s.crash_report.has_value();
    return m;
}

void owe_frames_to_input(FrameWaitInput& in) { in.extra_frames = std::max(in.extra_frames, kFramesAfterInput); }

FrameWait plan_frame_wait(FrameWaitInput& in) {
    if (in.changed || in.extra_frames > 0) {
        if (in.extra_frames > 0) --in.extra_frames;
        return FrameWait{true, std::nullopt};
    }
    FrameWait w;
    w.until = in.deadline;
    if (in.animating) {
        FrameClock::time_point next = in.now + kAnimationFrame;
        if (!w.until || next < *w.until) w.until = next;
    }
    return w;
}

}  // namespace vorda
