/*
 * Turns what the Settings page shows and accepts into stored values and back, without any drawing.
 * Download limits go from the field's MB/s to whole KiB and then to bytes per second, with 0 KiB
 * kept for "no limit". The folder and repository helpers judge or tidy typed text before it is
 * stored. Except for commit_zoom and refresh_saved_logins, which update the object passed in and
 * return whether they did, the functions only compute a result.
 */
#include "gui/settings/settings_logic.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include <sys/stat.h>

#include "auth/credentials.hpp"
#include "launch/discovery.hpp"
#include "launch/launch.hpp"
#include "lib/text.hpp"
#include "profiles/profile_copy.hpp"

namespace fs = std::filesystem;

namespace vorda {

float download_limit_field_mbps(uint64_t download_limit_kib) {
    if (download_limit_kib == 0) return kDefaultDownloadLimitMbps;
    return static_cast<float>(static_cast<double>(download_limit_kib) / 1024.0);
}

// For example 5.0 gives 5120, while 0.05 gives 51.2, rounds to 51 and is raised to 100. The floor
// also keeps the result away from 0, which would mean that the limit is off.
uint64_t download_limit_kib_from_mbps(double mbps) {
    double kib = std::round(mbps * 1024.0);  // halves away from zero
    uint64_t v;
    // Written as a negation so that NaN ends up here too, together with zero and negative values.
    if (!(kib > 0)) {
        v = 0;
    } else if (kib >= 18446744073709551615.0) {
        // Converting a double outside the range of uint64_t is undefined, so such values must not
        // reach the cast below.
        v = std::numeric_limits<uint64_t>::max();
    } else {
        v = static_cast<uint64_t>(kib);
    }
    return v < kMinDownloadLimitKib ? kMinDownloadLimitKib : v;
}

uint64_t download_limit_bytes_per_second(uint64_t kib) {
    // Compared by division, because the product itself could wrap around to a small limit.
    if (kib > std::numeric_limits<uint64_t>::max() / 1024) return std::numeric_limits<uint64_t>::max();
    return kib * 1024;
}

bool commit_zoom(float& setting_zoom, float page_zoom, bool edit_finished) {
    if (!edit_finished) return false;
    if (std::fabs(page_zoom - setting_zoom) <= 0.001f) return false;
    setting_zoom = page_zoom;
    return true;
}

std::vector<std::string> login_server_list(const AppConfig& config) {
    std::set<std::string> servers;
    // These keys are taken as they are; only the addresses from profile links are normalized here.
    for (const auto& [server, _] : config.servers) servers.insert(server);
    for (const auto& p : config.profiles)
        if (p.link) servers.insert(normalize_server_address(p.link->remote.server));
    servers.erase(std::string());
    return {servers.begin(), servers.end()};
}

namespace {

std::optional<SavedLoginsStamp> stamp_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    SavedLoginsStamp s;
    s.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    s.size = static_cast<uint64_t>(st.st_size);
    s.inode = static_cast<uint64_t>(st.st_ino);
    return s;
}

}  // namespace

bool refresh_saved_logins(SavedLogins& saved, const fs::path& file) {
    // A rewrite is a rename onto the name (a new inode), so a change within
    // the file system's clock tick is seen too.
    std::optional<SavedLoginsStamp> stamp = stamp_of(file);
    // The `read` flag is needed for a missing file: its stamp is empty, just like the initial one,
    // so the stamps alone would suppress the first read.
    if (saved.read && stamp == saved.stamp) return false;
    saved.read = true;
    // Taken before parsing, so a file replaced in between differs from this stamp and is read
    // again on the next call.
    saved.stamp = stamp;
    auto parsed = parse_credentials_file(file);
    if (parsed.ok()) {
        saved.logins = std::move(parsed).value();
        saved.error.reset();
    } else {
        // Logins from an earlier good read are dropped, and the error stays until the stamp
        // changes.
        saved.logins.clear();
        saved.error = parsed.error().full();
    }
    return true;
}

bool proton_hint_needed(const std::optional<fs::path>& game_dir, const std::vector<Profile>& profiles) {
    if (!game_dir) return false;
    fs::path game = canonical_or_given(*game_dir);
    for (const auto& p : profiles) {
        if (!p.kind.is_folder()) continue;
        if (canonical_or_given(p.path).compare(game) == 0) return true;
    }
    return false;
}

fs::path absolute_or_given(const fs::path& folder) {
    std::error_code ec;
    fs::path abs = fs::absolute(folder, ec);
    // On failure the folder comes back unchanged, so the caller has a path to show in any case.
    return ec ? folder : abs;
}

GameDirCheck check_game_dir_choice(const fs::path& folder) {
    std::error_code ec;
    if (!fs::is_directory(folder, ec) || ec) return GameDirCheck::Missing;
    return is_game_folder(folder) ? GameDirCheck::GameFolder : GameDirCheck::NotGameFolder;
}

bool update_repo_text_changed(const std::string& field_text, const std::optional<std::string>& stored) {
    // Only the field is trimmed: " a/b " equals a stored "a/b", and a blank field equals an absent
    // setting.
    return std::string(trim_unicode(field_text)) != stored.value_or(std::string());
}

std::optional<std::string> update_repo_to_store(const std::string& field_text) {
    std::string t(trim_unicode(field_text));
    if (t.empty()) return std::nullopt;
    return t;
}

}  // namespace vorda
