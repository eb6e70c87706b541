// Scheduled publishes: schedule.json (one request per profile id), the time
// the owner types, the default proposal, and which requests are due.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "auth/credentials.hpp"
#include "lib/error.hpp"
#include "lib/localtime.hpp"
#include "lib/progress.hpp"
#include "push/push.hpp"

namespace vorda {

struct Scheduled {
    std::string at;       // RFC 3339 with the local offset of the moment it was scheduled
    std::string message;  // publish message, may be empty

    bool operator==(const Scheduled&) const = default;
};

std::filesystem::path schedule_file_path();

// The owner's text ("2026-11-06 18:00", "2026.11.06 18:00", "2026.11.06. 18:00")
// as a local time that exists and is later than now; one the clock shows
// twice (set back) is the first of its instants still to come.
Result<LocalDateTime> parse_schedule_time(std::string_view text, const LocalDateTime& now);

// The next Friday 18:00 local time strictly after now, as "%Y-%m-%d %H:%M".
std::string suggest_schedule_time(const LocalDateTime& now);

// The requests whose time is not later than now, in ascending id order,
// after the claims of programs that stopped outright went back (below);
// `lock_wait` as for set_scheduled_publish.
std::vector<std::pair<std::string, Scheduled>> load_scheduled_publishes(
    const LocalDateTime& now, std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// The request stored for a profile id.
std::optional<Scheduled> scheduled_publish_for(std::string_view id);

// Stores the request for the id, or removes it when none is given. With
// `lock_wait`, schedule.lock is waited for that long only (then a failure
// that is_state_file_busy tells), as by the claim below.
Status set_scheduled_publish(std::string_view id, const std::optional<Scheduled>& entry,
                             std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// Takes the id's request off the schedule when it is due at `now`, as one
// locked change of schedule.json, so that of all the programs that find it
// due at the same moment exactly one gets it and runs it. None when it is
// not there (any more) or not due; an error when the file could not be
// changed, and then the request stays for a later run.
Result<std::optional<Scheduled>> claim_scheduled_publish(std::string_view id, const LocalDateTime& now,
                                                         std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

struct ScheduledPublishOutcome {
    PublishOutcome outcome;
    // "announced on Discord", "Discord announcement failed: {chain}", or none
    // (no webhook, or nothing committed).
    std::optional<std::string> discord_note;
};

// A due publish: review, publish when the content changed, announce. None
// when there was nothing to publish.
Result<std::optional<ScheduledPublishOutcome>> run_scheduled_publish(const TokenStore& store, const Profile& profile,
                                                                     std::string_view message,
                                                                     const ProgressCallback& progress,
                                                                     const CancelFlag& cancel);

// Puts a claimed request back for its id, as one locked change of
// schedule.json, unless the owner cleared or replaced it since the claim
// (set_scheduled_publish gives up the claim; the owner's word stands): true
// when it went back.
Result<bool> put_back_scheduled_publish(std::string_view id, const Scheduled& claimed);

// A run that ended with its request spent (carried out, or of a profile that
// is gone) gives up its claim; a failure to do so is logged only. `lock_wait`
// as for set_scheduled_publish.
void drop_scheduled_claim(std::string_view id, const Scheduled& claimed,
                          std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// A claimed request carried out: the publish's outcome, and what became of
// the request when the publish ended before its commit was sent (cancelled,
// the program closing, a failure on the way): it goes back on the schedule
// for the next start or the next `vorda-cli schedule run`.
struct ClaimedPublishRun {
    Result<std::optional<ScheduledPublishOutcome>> outcome;
    bool put_back = false;
    // Why it could not go back (schedule.json could not be changed).
    std::optional<Error> put_back_error;
};
ClaimedPublishRun run_claimed_scheduled_publish(const TokenStore& store, const Profile& profile,
                                                const std::string& id, const Scheduled& claimed,
                                                const ProgressCallback& progress, const CancelFlag& cancel);

// A claim records the process that holds it (pid, its start time, the boot).
// Each claim whose holder stopped without giving it up (killed, a crash, a
// power cut) goes back on the schedule, unless the owner scheduled the id
// anew meanwhile; a claim of the build before, which names no holder, only
// after a day. The ids that went back, each logged.
Result<std::vector<std::string>> put_back_abandoned_scheduled_claims(
    std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

// The line for a request that went back on the schedule (translated).
std::string scheduled_publish_put_back_text();

// Reads the text of schedule.json; none when it is not a valid file.
std::optional<std::vector<std::pair<std::string, Scheduled>>> parse_schedule_json(std::string_view text);
std::string schedule_json(const std::vector<std::pair<std::string, Scheduled>>& entries);
// The same for writing the file: refuses text that is not valid UTF-8.
Result<std::string> schedule_json_text(const std::vector<std::pair<std::string, Scheduled>>& entries);

}  // namespace vorda
