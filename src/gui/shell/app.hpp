// The application object of the desktop program and the state every page and
// every job result works on. Both live on the GUI thread for the whole run;
// other threads only ever see copies, the shared Thunderstore client and the
// wake handle.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "diagnostics/crash.hpp"
#include "gale/gale.hpp"
#include "gui/browse/browse_state.hpp"
#include "gui/debug/debug_state.hpp"
#include "gui/history/history_state.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/join/join_state.hpp"
#include "gui/launch/launch_state.hpp"
#include "gui/shell/closing.hpp"
#include "gui/shell/page.hpp"
#include "gui/shell/pending.hpp"
#include "gui/mods/mods_state.hpp"
#include "gui/profiles/profiles_state.hpp"
#include "gui/publish/publish_state.hpp"
#include "gui/settings/settings_state.hpp"
#include "gui/update/update_state.hpp"
#include "pull/pull.hpp"
#include "schedule/schedule.hpp"
#include "ts/client.hpp"

namespace vorda {

using MonoTime = std::chrono::steady_clock::time_point;

inline constexpr const char* kProgramTitle = "VORDA – Vorda";
inline constexpr const char* kProgramVersion = "1.2.0";
inline constexpr size_t kLogLimit = 500;
inline constexpr float kDefaultZoom = 1.15f;

// State of one package icon.
struct IconLoading {};
struct IconReady {
    std::filesystem::path path;  // the icon file in the cache
};
struct IconFailed {};
using IconState = std::variant<IconLoading, IconReady, IconFailed>;

struct AppState {
    // The copy the pages draw and change; saved through save_settings.
    AppConfig config;
    // config.json as `config` last matched it (read or written): a save writes
    // the difference between the two into the file as it is then.
    AppConfig config_base;
    // The error of a save that failed in this frame, for its success line.
    std::optional<std::string> save_failure;
    // The error line's text while it tells of a failed save whose change the
    // window still holds: the next save that succeeds carries the change and
    // takes the text off.
    std::optional<std::string> unsaved_error;
    // What that line says once the change is saved: the line the failed save
    // was joined to (a success line, or a later error of the same handler).
    std::optional<std::string> unsaved_error_rest;
    bool unsaved_error_rest_is_error = false;
    // The error line's text when it tells of a failed save of the handler now
    // running: a later error of that handler joins it instead of replacing it.
    std::optional<std::string> handler_save_error;
    // While a change waits behind another program's config.lock: when the
    // window tries its save again.
    std::optional<std::chrono::steady_clock::time_point> held_back_retry_at;
    // Why the last save of a change the window still holds failed.
    std::optional<std::string> unsaved_failure;
    // Scheduled publishes that ended before their commit and went back on
    // the schedule: this run of the window leaves them for the next start.
    std::map<std::string, Scheduled> schedule_left_for_next_start;
    // The window's close, which waits for such a change (closing.hpp).
    ClosingStep closing = ClosingStep::Open;
    std::vector<std::string> log;  // oldest first, at most kLogLimit after push_log
    std::string operation_title;
    std::pair<uint64_t, uint64_t> progress{0, 0};
    std::filesystem::path credentials_path;
    std::vector<PendingAction> pending_actions;
    std::optional<std::pair<std::string, CrashReport>> crash_report;
    std::optional<std::string> error;
    std::optional<std::string> status;
    std::optional<std::vector<GaleProfile>> gale_profiles;
    std::optional<std::string> gale_error;
    std::optional<std::filesystem::path> game_dir;
    std::optional<std::string> game_dir_error;
    std::optional<std::filesystem::file_time_type> config_mtime;
    std::shared_ptr<TsClient> ts;
    std::set<std::string> update_available;
    std::map<std::string, std::shared_ptr<const RemoteState>> pack_status;
    std::map<std::string, IconState> icon_states;
    std::map<std::string, MonoTime> profile_changed_at;
    bool busy = false;
    Page page = Page::Join;
    // An install link that came while no profile was selected: the window
    // asks which profile it is for.
    std::optional<ModRef> link_waiting_for_profile;

    // The profile named by active_profile, when the list has it.
    const Profile* selected_profile() const;
    Profile* selected_profile();
};

// The page and panel states: what a job result gets besides AppState.
struct PageStates {
    ModsPageState mods;
    BrowsePageState browse;
    ProfilesPageState profiles;
    JoinPageState join;
    DebugPageState debug;
    UpdatePageState update;
    SettingsPageState settings;
    PublishPageState publish;
    HistoryPageState history;
    LaunchPanelState launch;
};

struct GuiApp {
    PageStates pages;
    Jobs jobs;
    AppState state;
    std::optional<MonoTime> last_crash_scan;
    std::optional<MonoTime> last_schedule_check;
    bool had_focus = true;
    // The lines as the drawing found them: what the drawing's buttons said
    // is kept beside a notice they caused.
    std::optional<std::string> error_before_draw, status_before_draw;
    // The toolkit's zoom factor; the window rebuilds its fonts when it changes.
    float zoom = kDefaultZoom;
};

// The setting when it is a finite number in 0.5..3, else the default.
float effective_zoom(float setting);

// AppState for a loaded configuration (reads config.json's time, makes the
// Thunderstore client; a load problem, or else the notice that a corrupt
// config.json was set aside, becomes the error message).
AppState new_app_state(AppConfig config);

// The application object with the program's first-frame start-up done:
// configuration, language, zoom, download limit, the start-up log lines, the
// start-up tasks (the MCP server autostart among them, when the setting is
// on) and the queued modpack checks. The migration ran before, in the
// start-up all programs share.
// `waker` is the window's wake handle (a headless one in tests).
std::unique_ptr<GuiApp> create_app(WakeHandle waker);

}  // namespace vorda
