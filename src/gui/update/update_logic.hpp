// The Update page's decisions that need no window: whether a check result is
// stale, how a typed kept-own-files pattern is read, what the change lists
// count and which Gale profile can overwrite a profile on launch.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "gale/gale.hpp"
#include "manifest/manifest.hpp"
#include "scan/filesets.hpp"

namespace vorda {

// A check requested at `requested` is stale when the profile changed at or
// after that moment (a change in the same instant counts as later).
bool is_stale_check(const std::optional<std::chrono::steady_clock::time_point>& changed_at,
                    std::chrono::steady_clock::time_point requested);

// A kept-own-files pattern as typed: the pattern to store ("\" turned into
// "/", trimmed), or the translated text that refuses it.
struct KeptPatternInput {
    std::optional<std::string> pattern;
    std::string error;
};
KeptPatternInput read_kept_pattern(std::string_view typed);

// Paths of planned files that replace an existing file under BepInEx/config/.
std::vector<std::string> overwritten_config_paths(const std::vector<PlannedFile>& download);

// What the "Files:" line of a plan counts.
struct PlanCounts {
    size_t added = 0;     // downloads to a path that has no file yet
    size_t modified = 0;  // downloads that replace a file
    size_t deleted = 0;
    uint64_t bytes = 0;   // each distinct content once, saturating
};
PlanCounts plan_counts(const UpdatePlan& plan);

// The pack's mods in display order: by lower-cased "namespace-name", stable.
std::vector<ModRef> sorted_pack_mods(const std::vector<ModRef>& mods);

// The heading of the pack title row: the link's pack name unless blank, else the repo.
std::string pack_heading(const Link& link);
// The translated meta line of a manifest ("uploaded by: …", date, BepInExPack); empty when none.
std::string manifest_details_line(const Manifest& m);

// The sync source of a Gale profile in the list whose folder is the profile's
// and that Gale syncs and pulls before launch.
std::optional<std::string> gale_overwrite_source(const std::optional<std::vector<GaleProfile>>& gale,
                                                 const std::filesystem::path& folder);

// The body of the confirmation before writing into a Gale profile (translated).
std::string gale_write_warning_text(const std::optional<std::vector<GaleProfile>>& gale, const Profile& profile);

}  // namespace vorda
