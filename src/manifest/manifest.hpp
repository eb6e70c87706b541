// The modpack manifest (manifest.json): records, reading with its checks,
// writing, pack versions, new manifests and their comparison.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "lib/localtime.hpp"
#include "config/modref.hpp"
#include "scope/scope.hpp"

namespace vorda {

inline constexpr uint64_t kMaxManifestFileSize = 17179869184ull;  // 16 GiB
inline constexpr const char* kGenerator = "vorda 1.2.0";
inline constexpr const char* kAppVersion = "1.2.0";

// One file of a pack (also one scanned file of a profile).
struct FileEntry {
    std::string path;    // profile-relative, "/"-separated
    std::string sha256;  // 64 lowercase hex digits
    uint64_t size = 0;

    bool operator==(const FileEntry&) const = default;
};

struct Manifest {
    uint32_t format = 1;
    std::string pack;
    std::string version;
    std::string created;
    std::string message;
    std::vector<std::string> ignore;
    std::vector<FileEntry> files;
    std::vector<ModRef> mods;
    std::optional<std::string> bepinex_pack;
    std::optional<std::string> author;
    std::optional<std::string> generator;
    std::optional<std::string> description;
    std::optional<std::string> min_brevik;

    bool operator==(const Manifest&) const = default;
};

// Reads and checks the bytes of a manifest.json. The only way a manifest is read.
Result<Manifest> check_manifest(std::string_view bytes);

// Pretty-printed JSON text (two-space indent, no final line break); the exact
// text committed to the repository.
std::string write_manifest(const Manifest& m);

// 1 to 128 ASCII letters, digits, "." and "_".
bool is_valid_bepinex_pack_version(std::string_view v);

// ---- Pack versions and new manifests ------------------------------------------

// "%Y.%m.%d-%H%M%S" of now, or one second after `previous` when that is in the
// pattern and not earlier than now.
std::string pack_version_now(std::optional<std::string_view> previous);

// format 1, version and created from now, files sorted by path, no mods,
// generator "vorda 1.2.0".
Manifest new_pack_manifest(std::string pack, std::string message, std::vector<std::string> ignore,
                           std::vector<FileEntry> files);

// Replaces mods (only well-formed names kept) and bepinex_pack (kept when valid).
Manifest set_manifest_mods(Manifest m, std::vector<ModRef> mods, std::optional<std::string> bepinex_pack);

// True when publishing a would change nothing against b (pack, ignore, files
// in any order, mods in any order and without repeats, and the optional texts).
bool same_pack_content(const Manifest& a, const Manifest& b);

// Lists of equal length: equal enabled, namespace, name and version at each position.
bool mod_refs_equal(const std::vector<ModRef>& a, const std::vector<ModRef>& b);

// Steps of the comparison and of set_manifest_mods.
std::vector<const ModRef*> sort_mod_refs(const std::vector<ModRef>& mods);
void dedup_mod_refs(std::vector<const ModRef*>& sorted);
bool mod_ref_ptrs_equal(const std::vector<const ModRef*>& a, const std::vector<const ModRef*>& b);
std::vector<ModRef> keep_valid_mod_refs(std::vector<ModRef> mods);

// True when `program` (trimmed semver) is not earlier than `required`
// (trimmed, leading "v"s removed); an unparsable version restricts nothing.
bool check_min_app_version(std::string_view program, std::string_view required);

// The error of the minimum-version refusal: the formatted text, no context.
template <typename... Args>
Error manifest_error(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
}
inline constexpr const char* kNeedsNewerApp = "This modpack needs a newer VORDA ({}). Please update!";

// True when `at` is an RFC 3339 date-time (with offset) not later than now.
bool local_time_not_after(const LocalDateTime& now, std::string_view at);
template <typename Entry>
    requires requires(const Entry& e) { std::string_view(e.at); }
bool local_time_not_after(const LocalDateTime& now, const Entry& entry) {
    return local_time_not_after(now, std::string_view(entry.at));
}

// Appends `path` made relative to `root` ("\" -> "/") when it is below root,
// valid UTF-8, passes check_manifest_path and matches no pattern of the set.
void push_valid_relative_path(const std::filesystem::path& root, const GlobSet& patterns,
                              std::vector<std::string>& list, const std::filesystem::path& path);

// Package versions (first two characters) of SHA-256 texts, each once, in byte
// order. Texts shorter than two bytes have none and are left out.
template <typename Range>
std::set<std::string> sorted_unique_strings(const Range& hashes) {
    std::set<std::string> out;
    for (const auto& h : hashes) {
        std::string_view s(h);
        if (s.size() >= 2) out.emplace(s.substr(0, 2));
    }
    return out;
}

// Path -> SHA-256 of a file list; a repeated path takes the later entry's hash.
std::unordered_map<std::string, std::string> hash_set_from_slice(const std::vector<FileEntry>& files);
void index_files_by_path(const std::vector<FileEntry>& files, std::unordered_map<std::string, std::string>& map);

}  // namespace vorda
