// The transfer pools of publishing and updating: which files the package
// versions hold, uploading what the package lacks, downloading what a
// profile lacks. Each runs its per-item work on a fixed number of threads.
#pragma once

#include <atomic>
#include <map>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "manifest/manifest.hpp"
#include "lib/progress.hpp"
#include "remote/remote.hpp"

namespace vorda {

// Listing: items are package versions (two-digit shards).
struct ListingContext {
    const ForgeClient* client = nullptr;
    StoredFiles names;  // filled by the workers, under names_mutex
    std::mutex names_mutex;
    std::atomic<uint64_t> done{0};
    ProgressCallback progress;
    uint64_t shard_count = 0;
};
Status run_package_listing_pool(const std::vector<std::string>& shards, size_t threads, const CancelFlag& cancel,
                                ListingContext& ctx);

// Upload: each entry's file from the profile folder into its shard.
struct UploadContext {
    const ForgeClient* client = nullptr;
    std::filesystem::path profile_dir;
    std::atomic<uint64_t> bytes{0};
    ProgressCallback progress;
    uint64_t total_bytes = 0;
};
Status run_upload_pool(const std::vector<const FileEntry*>& items, size_t threads, const CancelFlag& cancel,
                       UploadContext& ctx);

// Download: each (sha256, size) into the staging folder under its hash. A
// transfer cut short by the flag ends as "Paused" and its ".part" file stays.
// The finished files are not fsync'ed one by one: the caller makes them
// durable together (sync_files) before it places any of them.
struct DownloadContext {
    std::filesystem::path staging_dir;
    const ForgeClient* client = nullptr;
    std::atomic<uint64_t> bytes{0};
    ProgressCallback progress;
    uint64_t total_bytes = 0;
    CancelFlag cancel;
    // What the retry notices call a file: a path that holds that content.
    std::map<std::string, std::string> names;
};
Status run_download_pool(const std::vector<std::pair<std::string, uint64_t>>& items, size_t threads,
                         const CancelFlag& cancel, DownloadContext& ctx);

}  // namespace vorda
