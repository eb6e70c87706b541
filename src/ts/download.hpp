// The package download cache: one archive per package version in the zips
// folder of the Thunderstore cache, shared by all profiles.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "lib/error.hpp"
#include "config/modref.hpp"
#include "lib/progress.hpp"
#include "ts/client.hpp"

namespace vorda {

inline constexpr uint64_t kMaxPackageBytes = 8589934592ULL;  // 8 GiB

// Bytes received so far and the announced total, when there is one.
using DownloadProgress = std::function<void(uint64_t received, std::optional<uint64_t> total)>;

std::filesystem::path package_zip_path(const TsClient& client, const ModRef& m);
// The folder of the archives in a Thunderstore cache folder, "Ns-Name-version.zip" each.
std::filesystem::path package_zip_dir(const std::filesystem::path& ts_cache);

// Path of the cached archive of the package, downloaded now when it is not
// in the cache as a readable ZIP archive. A broken transfer is tried again
// (lib/retry.hpp, told to `on_retry`) from the bytes it left on disk when the
// server continues them; an archive so resumed that fails its checks (its
// announced size, a readable ZIP) is downloaded once more, whole.
Result<std::filesystem::path> download_package_zip(const TsClient& client, const ModRef& m,
                                                   const DownloadProgress& progress, const CancelFlag& cancel,
                                                   const RetryListener& on_retry = {});

}  // namespace vorda
