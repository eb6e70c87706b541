// The background tasks and exclusive operations of the modpack pages (Update,
// Join, Publish with its login panel, History): their starters, the bodies
// that run on the job threads, and the handlers that apply their results on
// the GUI thread. A body only works on the copies it was given.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "gale/gale.hpp"
#include "gui/jobs/browser.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/publish/publish_state.hpp"
#include "lib/error.hpp"
#include "pull/pull.hpp"
#include "push/discord.hpp"
#include "push/push.hpp"
#include "remote/remote.hpp"

namespace vorda {

struct AppState;
struct PageStates;

using PackCheckOutcome = Result<std::optional<RemoteState>>;

// ---- Update page -------------------------------------------------------------

// "check:{}": the Update page's modpack check of a profile.
void start_task_pack_check(Jobs& jobs, Profile profile, std::chrono::steady_clock::time_point requested);
// The title of the Update page's own check; shown in English in every language.
inline constexpr const char* kPackRecheckTitle = "Checking for updates";
// "Checking for updates" (errors shown).
bool start_op_pack_recheck(Jobs& jobs, Profile profile, std::chrono::steady_clock::time_point requested);
// "Update": checks again, snapshots and applies the plan of the shown version.
bool start_op_pack_update(Jobs& jobs, Profile profile, std::shared_ptr<const RemoteState> shown,
                          std::chrono::steady_clock::time_point requested);

// ---- Join page -----------------------------------------------------------------

// "join:preview:{}" with the preview key.
void start_task_join_preview(Jobs& jobs, RemoteConfig invite, std::string key);
// "Copying the Gale profile".
bool start_op_join_gale_copy(Jobs& jobs, AppConfig config, GaleProfile gale, std::string name, Link link,
                             std::string pack_name);

// ---- Login panel -----------------------------------------------------------------

// The forge kind of a server, for the login panel's texts.
void start_task_server_kind(Jobs& jobs, std::string server);
bool start_op_browser_login(Jobs& jobs, std::string server, std::filesystem::path credentials,
                            std::optional<std::string> client_id, std::shared_ptr<LoginUrlSlot> slot);
bool start_op_token_login(Jobs& jobs, std::string server, std::string token, std::filesystem::path credentials);
bool start_op_logout(Jobs& jobs, std::filesystem::path credentials, std::string server);

// The Update page's links: the address in the web browser, true when it started.
inline bool open_web_page(const std::string& url) { return open_in_browser(url).ok(); }

// ---- Publish page ------------------------------------------------------------------

void start_task_publish_owners(Jobs& jobs, std::string profile_id, std::filesystem::path credentials,
                               std::string server, std::string login);
void start_task_publish_info(Jobs& jobs, std::string profile_id, RemoteConfig remote, std::string label);
void start_task_discord_test(Jobs& jobs, std::string profile_id, std::string pack_name, std::string webhook);
bool start_op_publish_setup(Jobs& jobs, bool create, std::filesystem::path credentials, RemoteConfig remote,
                            std::string description, std::string profile_id, std::string pack_name);
bool start_op_push_preview(Jobs& jobs, std::string profile_id, std::filesystem::path credentials, RemoteConfig remote,
                           Profile profile);
bool start_op_push(Jobs& jobs, std::filesystem::path credentials, RemoteConfig remote,
                   std::optional<std::string> description, Profile profile, std::shared_ptr<const PushReview> review,
                   std::string pack_name, std::string note, std::string profile_id);

// ---- History page ----------------------------------------------------------------------

// How a history job makes its client: with the stored login when one was
// found (falling back to the read token when it gives no client), else with
// the remote's own read token. Made on the job thread, since a client may
// have to ask the server for its kind first.
struct HistoryClientSpec {
    RemoteConfig remote;
    std::filesystem::path credentials;
    bool with_login = false;
};
ForgeClient history_client(const HistoryClientSpec& spec);

void start_task_history_page(Jobs& jobs, std::string profile_id, HistoryClientSpec client, uint32_t page,
                             uint64_t generation);
void start_task_history_version(Jobs& jobs, std::string profile_id, HistoryClientSpec client,
                                std::vector<HistoryEntry> entries, size_t index, uint32_t page, bool has_more,
                                std::string sha, uint64_t generation);
bool start_op_rollback(Jobs& jobs, std::string sha, std::filesystem::path credentials, RemoteConfig remote,
                       std::string profile_id);

// ---- Result handlers (GUI thread) --------------------------------------------------------

struct PackUpdateDone {
    std::shared_ptr<const RemoteState> state;
    // Where the owner's files were kept before the update changed them.
    std::optional<OwnerSnapshot> owner_snapshot;
};
// A newer version than the shown one was published meanwhile.
struct PackUpdateNewer {
    std::shared_ptr<const RemoteState> state;
};
struct PackUpdateEmpty {};
// The update's error, and the snapshot that holds the owner's files when it
// failed after keeping them.
struct PackUpdateFailed {
    PackUpdateFailed(Error e, std::optional<OwnerSnapshot> kept = std::nullopt)
        : error(std::move(e)), owner_snapshot(std::move(kept)) {}
    Error error;
    std::optional<OwnerSnapshot> owner_snapshot;
};
using PackUpdateOutcome = std::variant<PackUpdateDone, PackUpdateNewer, PackUpdateEmpty, PackUpdateFailed>;

void apply_pack_update_result(AppState& s, PageStates& pages, const std::string& profile_id,
                              std::chrono::steady_clock::time_point started, PackUpdateOutcome outcome);
// A joined Gale profile's copy, stored, and the update that followed it.
struct GaleCopyDone {
    Profile profile;
    std::string pack_name;
    PackCheckOutcome outcome;
};
void apply_join_gale_copy_result(AppState& s, PageStates& pages, GaleCopyDone done);
// A profile linked to its modpack's repo (created first when `created`).
struct SetupDone {
    std::string profile_id;
    RemoteConfig remote;
    std::string pack_name;
    std::string description;
    bool created = false;
};
void apply_publish_setup_result(AppState& s, PageStates& pages, SetupDone done, RepoInfo info);
void apply_rollback_result(AppState& s, PageStates& pages, const std::string& profile_id, Result<Manifest> outcome);
// `announced`: none when nothing was published; else the announcement's outcome.
void apply_push_result(AppState& s, PageStates& pages, const std::string& profile_id, const std::string& pack_name,
                       const std::optional<std::string>& description, Result<PublishOutcome> outcome,
                       std::optional<Result<Announced>> announced);

}  // namespace vorda
