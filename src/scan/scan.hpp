// The profile scan: every synced file of a profile with its size and SHA-256,
// reusing a per-profile hash cache for files whose size and time are unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <sys/stat.h>

#include "lib/error.hpp"
#include "manifest/manifest.hpp"
#include "lib/progress.hpp"
#include "scope/scope.hpp"

namespace vorda {

inline constexpr const char* kSyncedRootFiles[3] = {"winhttp.dll", "doorstop_config.ini", ".doorstop_version"};
// Small enough that a block read into the buffer is still in the core's own
// cache when the hash reads it back; larger blocks were slower on a busy machine.
inline constexpr size_t kHashBlockSize = 262144;

struct CacheEntry {
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
    std::string sha256;

    bool operator==(const CacheEntry&) const = default;
};

// A file's modification time as the cache keeps it: nanoseconds, 0 when
// unknown (never trusted).
uint64_t file_mtime_ns(const struct stat& st);
// Whether `e` still answers for a file of this size and time: the time is
// known and both match what the entry was hashed at.
bool cache_entry_current(const CacheEntry& e, uint64_t size, uint64_t mtime_ns);

// Read-only view of a cache value: the hash alone.
struct Entry {
    std::string sha256;
};

struct HashCache {
    std::optional<std::filesystem::path> path;  // none: never written
    std::unordered_map<std::string, CacheEntry> entries;
    // True while the file is known to hold exactly `entries` (as loaded or
    // last saved); a scan that changes nothing then leaves the file alone.
    bool file_matches = false;
};

// True for 64 lowercase hexadecimal digits: the only form a content hash may
// take before it names a file or goes into an address.
bool is_sha256_hex(std::string_view s);

// True when a relative path lies in the synced area ("BepInEx/..." or one of
// the three doorstop files).
bool is_synced_path(std::string_view rel);

// The profile's synced files sorted by path. The cache is read and updated in
// place and saved to its file after a successful scan; a failed or cancelled
// scan leaves the file untouched.
Result<std::vector<FileEntry>> scan_profile(const std::filesystem::path& root, const GlobSet& excluded,
                                            HashCache& cache, const ProgressCallback& progress,
                                            const CancelFlag& cancel);

// Resets the cache file to "{}" and scans, so that every file is hashed again.
Result<std::vector<FileEntry>> scan_profile_fresh(const std::filesystem::path& root, const GlobSet& excluded,
                                                  const ProgressCallback& progress, const CancelFlag& cancel);

// SHA-256 of a file as 64 lowercase hex digits; on_block gets every block's length.
Result<std::string> hash_file(const std::filesystem::path& file, const std::function<void(uint64_t)>& on_block);

// The profile's cache (path always set; map empty when the file is missing or unusable).
HashCache load_hash_cache(const std::filesystem::path& profile_dir);
// Writes the map beside its file under a temporary name and renames it over; failures ignored.
void save_hash_cache(const HashCache& cache);
// The same, telling whether the file now holds the map.
bool write_hash_cache_file(const HashCache& cache);

// The cache file's text: one compact object, values {"size","mtime_ns","sha256"}.
std::string hash_cache_json(const std::unordered_map<std::string, CacheEntry>& entries);
// Reads that text; none when anything is wrong with it.
std::optional<std::unordered_map<std::string, CacheEntry>> parse_hash_cache_json(std::string_view text);
// Reads the cache file through the hash-only view; none when missing or unusable.
std::optional<std::unordered_map<std::string, Entry>> read_hash_cache_entries(const std::filesystem::path& file);

}  // namespace vorda
