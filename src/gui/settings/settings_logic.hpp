// The Settings page's decisions, kept apart from its drawing: the download
// limit conversions, when the zoom is saved, the login server list, the Proton
// hint's condition and the checks of a game folder typed by hand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "auth/credentials.hpp"
#include "config/config.hpp"

namespace vorda {

inline constexpr float kMinDownloadLimitMbps = 0.1f;
inline constexpr float kMaxDownloadLimitMbps = 500.0f;
inline constexpr float kDefaultDownloadLimitMbps = 5.0f;
inline constexpr uint64_t kMinDownloadLimitKib = 100;

// The number field's value: the stored limit in MB/s, or 5.0 when the limit
// was just switched on (nothing stored yet).
float download_limit_field_mbps(uint64_t download_limit_kib);
// MB/s to the stored KiB per second: × 1024, rounded half away from zero,
// saturating, at least 100.
uint64_t download_limit_kib_from_mbps(double mbps);
// KiB per second to bytes per second, saturating.
uint64_t download_limit_bytes_per_second(uint64_t kib);

// The zoom setting follows the slider only when an edit is finished (a drag
// released, a click or a typed value) and the two differ by more than 0.001.
// Returns true when the setting changed (and so must be saved).
bool commit_zoom(float& setting_zoom, float page_zoom, bool edit_finished);

// Servers shown under "Logins": the configured servers and those of every
// profile's modpack link, normalized, without empty ones, once each, in byte order.
std::vector<std::string> login_server_list(const AppConfig& config);

// credentials.json as the Logins section last read it: the logins, or why
// they cannot be read. `stamp` tells a changed file from the one read.
struct SavedLoginsStamp {
    int64_t mtime_ns = 0;
    uint64_t size = 0;
    uint64_t inode = 0;
    bool operator==(const SavedLoginsStamp&) const = default;
};
struct SavedLogins {
    bool read = false;
    std::optional<SavedLoginsStamp> stamp;  // none: no file (or it cannot be examined)
    CredentialsMap logins;
    std::optional<std::string> error;
};
// Reads the file again only when it was never read or its stamp changed; true
// when it did.
bool refresh_saved_logins(SavedLogins& saved, const std::filesystem::path& file);

// True when a folder-kind profile is the game folder itself (canonical paths
// compared component by component).
bool proton_hint_needed(const std::optional<std::filesystem::path>& game_dir, const std::vector<Profile>& profiles);

// A folder typed or chosen for the game: made absolute against the current folder.
std::filesystem::path absolute_or_given(const std::filesystem::path& folder);

enum class GameDirCheck { Missing, GameFolder, NotGameFolder };
// Missing: cannot be examined or not a directory; GameFolder: holds
// "Lethal Company.exe" as a regular file.
GameDirCheck check_game_dir_choice(const std::filesystem::path& folder);

// The Settings page's "Save" button of the update repository is enabled only
// when the trimmed field text differs from the stored value (absent = empty).
bool update_repo_text_changed(const std::string& field_text, const std::optional<std::string>& stored);
// The value to store: the trimmed text, or absent when it is empty.
std::optional<std::string> update_repo_to_store(const std::string& field_text);

}  // namespace vorda
