/*
 * Builds the program's state from a loaded configuration and does the first-frame start-up.
 * create_app loads the configuration, picks the language, then hands the configuration to
 * new_app_state and works on the state's own copy from there. Log lines, background tasks and
 * queued checks follow once that state is in place. Nothing here runs a queued check: CheckModpack
 * entries only wait in pending_actions.
 */
#include "gui/shell/app.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "config/startup.hpp"
#include "gui/jobs/frame_jobs.hpp"
#include "gui/shell/status.hpp"
#include "gui/settings/settings_page.hpp"
#include "lib/applog.hpp"
#include "lib/i18n.hpp"
#include "lib/migrate.hpp"
#include "lib/paths.hpp"
#include "remote/throttle.hpp"

namespace vorda {

const Profile* AppState::selected_profile() const {
    if (!config.active_profile) return nullptr;
    return config.find_profile(*config.active_profile);
}

Profile* AppState::selected_profile() {
    if (!config.active_profile) return nullptr;
    return config.find_profile(*config.active_profile);
}

// An out-of-range value is replaced, not clamped: 3.5 gives 1.15, not 3.0. NaN needs the isfinite
// test, since both range comparisons are false for it.
float effective_zoom(float setting) {
    if (!std::isfinite(setting) || setting < 0.5f || setting > 3.0f) return kDefaultZoom;
    return setting;
}

AppState new_app_state(AppConfig config) {
    AppState s;
    s.credentials_path = config_dir() / "credentials.json";
    s.ts = std::make_shared<TsClient>(new_http_agent(ts_base_url(), std::nullopt));
    s.config_mtime = config_mtime();
    s.page = config.profiles.empty() ? Page::Join : Page::Update;
    // Copied before the move below empties `config`. Both copies start equal, so
    // unsaved_config_changes reports nothing until a page changes a setting.
    s.config_base = config;
    s.config = std::move(config);
    if (s.config.load_problem) set_error_string(s, *s.config.load_problem);
    // A corrupt config.json was moved aside: the profiles are not gone, say where they went.
    // Logged once, where it was set aside.
    else if (s.config.set_aside_notice) {
        push_logged_line(s, *s.config.set_aside_notice);
        s.error = *s.config.set_aside_notice;
    }
    return s;
}

std::unique_ptr<GuiApp> create_app(WakeHandle waker) {
    AppConfig config = load_or_recover_config();
    // The desktop follows its loaded language setting alone: given as the
    // word, neither VORDA_LANG nor a raw read of the file is consulted.
    choose_ui_language(config.settings.language.value_or(""));

    auto app = std::make_unique<GuiApp>();
    // Read before the next statement moves `config` away; later code goes through s.config.
    app->zoom = effective_zoom(config.settings.zoom);
    app->state = new_app_state(std::move(config));
    if (waker) app->jobs.waker = std::move(waker);
    AppState& s = app->state;
    const Settings& settings = s.config.settings;

    // KiB to bytes, saturating: 2048 becomes 2097152, while a value above max / 1024 becomes the
    // maximum instead of wrapping round to a small limit.
    uint64_t kib = settings.download_limit_kib;
    uint64_t limit = kib > std::numeric_limits<uint64_t>::max() / 1024 ? std::numeric_limits<uint64_t>::max()
                                                                       : kib * 1024;
    set_download_limit(limit);

    // The migration wrote its messages to the application log already.
    for (const MigrationMessage& m : startup_migration_messages()) {
        s.log.push_back(m.text);
        // The first problem wins, and an error already set by new_app_state is kept; later ones
        // appear in the log alone.
        if (m.kind == MigrationMessage::Kind::Problem && !s.error) s.error = m.text;
    }

    std::string line = fill_placeholder(tr("{} – {n} profile(s)"), "{n}", std::to_string(s.config.profiles.size()));
    if (auto at = line.find("{}"); at != std::string::npos)
        line.replace(at, 2, fmt::format("VORDA {}", kProgramVersion));
    push_log(s, std::move(line));

    start_task_gale_scan(app->jobs);
    start_task_game_dir(app->jobs, settings.game_dir_override);
    if (settings.mcp_autostart) start_mcp_autostart(app->jobs);
    if (!s.config.legacy_write_token.empty()) start_task_legacy_token(app->jobs, s.config, s.credentials_path);

    if (settings.check_on_start) {
        for (const Profile& p : s.config.profiles)
            if (p.link && p.link->role == Role::Subscriber) s.pending_actions.push_back(CheckModpack{p.id});
    }
    return app;
}

}  // namespace vorda
