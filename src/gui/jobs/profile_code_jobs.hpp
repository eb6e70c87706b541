// The background work of profile codes and files on the Profiles page: the
// preview of a code or file, the import as the exclusive operation, the
// upload of a profile as a code and the export of its file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "config/config.hpp"
#include "gui/jobs/jobs.hpp"
#include "gui/profiles/profile_code_logic.hpp"
#include "ts/client.hpp"

namespace vorda {

struct AppState;
struct PageStates;

// Reads the code (from Thunderstore) or the file in the background; the
// answer goes to the page's form when it answers its last request.
using ProfileCodeSource = std::variant<std::string, std::filesystem::path>;
void start_task_profile_code_preview(Jobs& jobs, uint64_t request, ProfileCodeSource source,
                                     std::shared_ptr<TsClient> ts);

// The import: a new profile from the previewed file, its record saved by the
// job (`config` the whole copy saves are made against). False when another
// operation runs.
bool start_op_profile_code_import(Jobs& jobs, std::string title, AppConfig config, SharedProfile shared,
                                  std::string name, std::shared_ptr<TsClient> ts);
struct ProfileCodeImportResult {
    Profile profile;
    std::vector<std::string> notes;
};
void apply_profile_code_import_result(AppState& s, PageStates& pages, Result<ProfileCodeImportResult> outcome);

// The upload; the code is shown on the page with a Copy button.
bool start_op_profile_share_code(Jobs& jobs, std::string title, Profile profile, std::shared_ptr<TsClient> ts);
void apply_profile_share_code_result(AppState& s, PageStates& pages, const std::string& profile_name,
                                     Result<SharedCode> code);

bool start_op_profile_export_file(Jobs& jobs, std::string title, Profile profile, std::filesystem::path target);
void apply_profile_export_file_result(AppState& s, const std::filesystem::path& target,
                                      Result<SharedProfile> outcome);

// An error chain with every message the table knows translated.
std::string translated_chain(const Error& e);

}  // namespace vorda
