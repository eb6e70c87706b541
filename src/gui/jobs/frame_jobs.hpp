// The background tasks and the operation that the frame itself starts (the
// start-up searches, the crash scan, queued modpack checks, the scheduled
// publish) and the handlers of their results.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.hpp"
#include "config/config.hpp"
#include "diagnostics/crash.hpp"
#include "gale/gale.hpp"
#include "gui/jobs/jobs.hpp"
#include "lib/error.hpp"
#include "pull/pull.hpp"
#include "schedule/schedule.hpp"

namespace vorda {

struct AppState;
struct PageStates;

inline constexpr const char* kCrashScanKey = "crashscan";

void start_task_gale_scan(Jobs& jobs);
void start_task_game_dir(Jobs& jobs, std::optional<std::filesystem::path> override_dir);
void start_task_legacy_token(Jobs& jobs, AppConfig config, std::filesystem::path credentials_path);
void start_task_crash_scan(Jobs& jobs, Profile profile);
// "check:{}" for a queued modpack check; `requested` is when it was asked for.
void start_task_pack_check_queued(Jobs& jobs, Profile profile, std::chrono::steady_clock::time_point requested);
// The "Scheduled publish" operation (title already translated) of the
// request claimed for the profile: a close of the window waits for it from
// its start, since the request is off the schedule.
bool start_op_scheduled_publish(Jobs& jobs, std::string title, Profile profile, Scheduled claimed,
                                std::filesystem::path credentials_path);

void apply_gale_profiles_result(AppState& s, Result<std::vector<GaleProfile>> outcome);
void apply_game_dir_result(AppState& s, Result<std::filesystem::path> outcome);
// `config_after` is the configuration copy the migration worked on.
void apply_legacy_token_result(AppState& s, const AppConfig& config_after, Result<std::vector<std::string>> outcome);
void apply_crash_scan_result(AppState& s, const std::string& profile_id, const std::string& profile_name,
                             std::optional<CrashReport> report);
void apply_queued_pack_check_result(AppState& s, const std::string& profile_id, const std::string& profile_name,
                                    std::chrono::steady_clock::time_point started,
                                    Result<std::optional<RemoteState>> outcome);
// The run's outcome, and a request that went back on the schedule: said, and
// left by this window for its next start.
void apply_claimed_publish_result(AppState& s, PageStates& pages, const std::string& profile_id,
                                  const std::string& profile_name, const Scheduled& claimed, ClaimedPublishRun run);
void apply_scheduled_publish_result(AppState& s, PageStates& pages, const std::string& profile_id,
                                    const std::string& profile_name,
                                    Result<std::optional<ScheduledPublishOutcome>> outcome);

}  // namespace vorda
