// A modpack's versions: the details of one version with its mod changes, the
// commit of the version before an entry of a history page, and the rollback
// that publishes an older version's content again as a new version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "manifest/manifest.hpp"
#include "mods/mods.hpp"
#include "remote/remote.hpp"

namespace vorda {

inline constexpr uint32_t kHistoryPageSize = 25;
inline constexpr const char* kNothingToRollBack = "This version is the same as the current one – nothing to roll back to.";

struct VersionDetails {
    std::string sha;
    std::string message;
    std::string created;
    std::string author;
    Manifest manifest;
    std::optional<ModListDiff> changes;  // from the version before; none without one
};

// Publishes the content of the version at `sha` as a new version; the new
// manifest. `cancel` ends it until its commit is sent, as it ends a publish;
// from then on the commit's answer is awaited (upload_manifest).
Result<Manifest> rollback_pack(const ForgeClient& client, std::string_view sha, const ProgressCallback& progress = {},
                               const CancelFlag& cancel = {});

Result<VersionDetails> previous_version_changes(const ForgeClient& client, std::string_view sha,
                                                const std::optional<std::string>& previous_sha);

// The commit id of the version before entries[index]; none for the oldest.
Result<std::optional<std::string>> previous_commit_sha(const ForgeClient& client, uint32_t page,
                                                       const std::vector<HistoryEntry>& entries, size_t index,
                                                       bool has_more);

}  // namespace vorda
