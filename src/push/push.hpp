// Publishing a profile as a new modpack version: the review of what would
// change, the upload of the contents the package lacks, and the new
// manifest.json commit.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "scan/filesets.hpp"
#include "manifest/manifest.hpp"
#include "mods/mods.hpp"
#include "lib/progress.hpp"
#include "remote/remote.hpp"

namespace vorda {

inline constexpr const char* kProfileChangedSincePreview = "The profile has changed since the preview. Review the changes again!";

// What a publish would change; valid for one publish.
struct PushReview {
    std::vector<FileEntry> files;               // the local scan, sorted by path
    std::optional<ServerManifestState> server;  // none: no manifest.json on the branch
    FileChanges file_changes;                   // server files -> local files
    std::vector<ModRef> mods;
    ModListDiff mod_changes;                    // server mods -> local mods
    std::optional<std::string> bepinex_pack;
};

struct PublishOutcome {
    Manifest manifest;
    uint64_t uploaded_files = 0;
    uint64_t uploaded_bytes = 0;
    uint64_t repaired_files = 0;  // of the uploaded ones, those whose stored copy was damaged
    bool committed = false;
    // Not committed: the version of the manifest on the server that already
    // holds this content, when it could be read.
    std::optional<std::string> server_version;
};

// Contents sent to the package, of them the ones that replaced a damaged copy.
struct UploadTally {
    uint64_t files = 0;
    uint64_t bytes = 0;
    uint64_t repaired = 0;
};

// Lists the package versions of the files' contents and uploads every
// content the package lacks or holds damaged (its listed size or checksum
// differs), each once, largest first; a damaged copy is removed first, and
// checked again once the uploads are done.
Result<UploadTally> upload_missing_contents(const ForgeClient& client, const std::filesystem::path& profile_dir,
                                            const std::vector<FileEntry>& files, const ProgressCallback& progress,
                                            const CancelFlag& cancel);

// For a review that found nothing to publish: makes sure the package still
// holds every file of the pack whole, uploading again from the profile what
// it lacks or holds damaged.
Result<UploadTally> repair_pack_files(const ForgeClient& client, const Profile& profile, const PushReview& review,
                                      const ProgressCallback& progress, const CancelFlag& cancel);

Result<PushReview> review_push(const ForgeClient& client, const Profile& profile, const ProgressCallback& progress,
                               const CancelFlag& cancel);

// True when publishing would change the pack's content (name, ignore list,
// files or mods) against the server's manifest.
bool pack_has_changes(const PushReview& review, const Profile& profile, std::string_view pack_name);

// The upload base as the review saw the server: its handle, or no manifest.
UploadBase upload_base_from_review(const PushReview& review);

Result<PublishOutcome> publish_pack(const ForgeClient& client, const Profile& profile, std::string_view pack_name,
                                    std::string_view message, UploadBase& base, const PushReview* review,
                                    const ProgressCallback& progress, const CancelFlag& cancel);

// Scan with the managed-area exclusions plus the owner's ignore patterns;
// refuses a folder without files under BepInEx/core.
Result<std::vector<FileEntry>> scan_for_publish(const std::filesystem::path& profile_dir,
                                                const std::vector<std::string>& ignore,
                                                const ProgressCallback& progress, const CancelFlag& cancel);

struct PackMods {
    std::vector<ModRef> mods;
    std::optional<std::string> bepinex_pack;
};
// The profile's mods; an empty list (and the stored BepInExPack version) when
// they cannot be read.
PackMods pack_mods(const Profile& profile, const ProgressCallback& progress);

Manifest build_manifest(const Profile& profile, std::string_view pack_name, std::string_view message,
                        std::vector<FileEntry> files, std::vector<ModRef> mods,
                        std::optional<std::string> bepinex_pack);

// The version of the manifest on the server now; none when there is none or
// it cannot be read.
std::optional<std::string> previous_pack_version(const ForgeClient& client);

}  // namespace vorda
