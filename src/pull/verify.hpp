// The integrity check: every synced file hashed again and compared with the
// latest published manifest, or, without one, with the state the previous
// scan left in the hash cache. Changes nothing but the hash cache.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "manifest/manifest.hpp"
#include "lib/progress.hpp"
#include "scan/scan.hpp"
#include "scope/scope.hpp"

namespace vorda {

struct VerifyReport {
    std::vector<std::string> missing;
    std::vector<std::string> modified;
    std::vector<std::string> extra;
    std::vector<std::string> kept;
    std::string reference;
    uint64_t ok = 0;
    bool outdated = false;

    bool operator==(const VerifyReport&) const = default;
};

using ReferenceMap = std::unordered_map<std::string, std::string>;  // path -> sha256

Result<VerifyReport> verify_against_pack(const Profile& profile, const ProgressCallback& progress,
                                         const CancelFlag& cancel);

VerifyReport compare_with_reference(const std::vector<FileEntry>& scanned, const ReferenceMap& reference,
                                    const GlobSet& keep);

// The cache entries in the synced area that the excluded set does not match.
ReferenceMap filter_synced_files(const std::unordered_map<std::string, Entry>& cache, const GlobSet& excluded);

// "{} files ok, {} missing, {} modified" and ", {} extra" when there are any.
std::string verify_summary_text(const VerifyReport& report);

}  // namespace vorda
