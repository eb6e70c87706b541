/*
 * Picks what a profile is measured against, scans its files afresh and sorts the differences into
 * a report. The hashes of a published manifest come first. An unlinked profile, or a linked one
 * with nothing published yet, is compared with its own earlier cache entries, and a first run just
 * counts what it finds. A failed manifest download ends the check with an error and does not fall
 * back to the cache.
 */
#include "pull/verify.hpp"

#include <algorithm>

#include "push/access.hpp"
#include "lib/paths.hpp"
#include "remote/remote.hpp"

namespace vorda {

ReferenceMap filter_synced_files(const std::unordered_map<std::string, Entry>& cache, const GlobSet& excluded) {
    ReferenceMap out;
    for (const auto& [path, e] : cache)
        if (is_synced_path(path) && !excluded.is_match(path)) out.emplace(path, e.sha256);
    return out;
}

// The keep patterns excuse changed and additional files, not absent ones. Take a reference of a, b
// and c and a scan that finds a unchanged, b changed and a new d: ok is 1, b is modified, d is
// extra, c is missing. If keep matches b, c and d, then b moves to kept, d is not listed at all
// and c is still missing.
VerifyReport compare_with_reference(const std::vector<FileEntry>& scanned, const ReferenceMap& reference,
                                    const GlobSet& keep) {
    VerifyReport r;
    // The keys are views into the strings of `reference`, which outlives this map, so no path is
    // copied.
    std::unordered_map<std::string_view, bool> seen;
    for (const auto& f : scanned) {
        auto it = reference.find(f.path);
        if (it != reference.end()) {
            seen[it->first] = true;
            if (it->second == f.sha256) ++r.ok;
            else if (keep.is_match(f.path)) r.kept.push_back(f.path);
            else r.modified.push_back(f.path);
        } else if (!keep.is_match(f.path)) {
            r.extra.push_back(f.path);
        }
    }
    for (const auto& [path, sha] : reference)
        if (!seen.count(path)) r.missing.push_back(path);
    // The missing paths come out of an unordered map, so sorting is what gives the report a stable
    // order.
    for (auto* list : {&r.missing, &r.modified, &r.extra, &r.kept}) std::sort(list->begin(), list->end());
    return r;
}

std::string verify_summary_text(const VerifyReport& r) {
    std::string s = fmt::format("{} files ok, {} missing, {} modified", r.ok, r.missing.size(), r.modified.size());
    if (!r.extra.empty()) s += fmt::format(", {} extra", r.extra.size());
    return s;
}

Result<VerifyReport> verify_against_pack(const Profile& profile, const ProgressCallback& progress,
                                         const CancelFlag& cancel) {
    VORDA_TRY_ASSIGN(GlobSet keep, pattern_list_glob_set(profile.keep_local));
    std::vector<std::string> extra_excludes;
    VerifyReport report;
    bool done = false;

    if (profile.link) {
        ForgeClient client = forge_client_read_token(profile.link->remote);
        send_step(progress, "Fetching the modpack from the server");
        auto latest = download_latest_manifest(client);
        if (!latest.ok()) return check_pack_access(client, std::move(latest).error());
        if (*latest) {
            const Manifest& m = **latest;
            VORDA_TRY_ASSIGN(GlobSet excluded, managed_area_glob_set(m.ignore));
            VORDA_TRY_ASSIGN(std::vector<FileEntry> scanned, scan_profile_fresh(profile.path, excluded, progress, cancel));
            ReferenceMap ref;
            for (const auto& f : m.files) ref[f.path] = f.sha256;
            report = compare_with_reference(scanned, ref, keep);
            const auto& installed = profile.link->installed_version;
            // A profile that never installed a version, or has another one than the latest, is
            // still compared with the latest, so files may differ only because an update is due;
            // `outdated` tells the caller so.
            if (!installed) {
                report.reference = fmt::format(
                    "the modpack's latest version ({}); you haven't downloaded it yet, the update will bring it", m.version);
                report.outdated = true;
            } else if (*installed == m.version) {
                report.reference = fmt::format("modpack version {}", m.version);
            } else {
                report.reference = fmt::format(
                    "the modpack's latest version ({}); you still have {}, so the update will fix it too", m.version,
                    *installed);
                report.outdated = true;
            }
            done = true;
        } else {
            // Without a manifest there is no published ignore list, so the patterns from the
            // owner's link are used.
            extra_excludes = profile.link->owner_ignore;
        }
    }

    if (!done) {
        VORDA_TRY_ASSIGN(GlobSet excluded, managed_area_glob_set(extra_excludes));
        std::optional<ReferenceMap> previous;
        // The cache has to be read before the fresh scan below, which replaces its contents; read
        // afterwards, it would only match the scan itself.
        if (auto cached = read_hash_cache_entries(hash_cache_path(profile.path)); cached && !cached->empty())
            previous = filter_synced_files(*cached, excluded);
        VORDA_TRY_ASSIGN(std::vector<FileEntry> scanned, scan_profile_fresh(profile.path, excluded, progress, cancel));
        if (previous) {
            report = compare_with_reference(scanned, *previous, keep);
            report.reference = "the previous verification";
        } else {
            report = VerifyReport{};
            report.ok = scanned.size();
            report.reference =
                "nothing to compare against (no modpack and no previous verification) – saved the current state for next time";
        }
    }

    send_message(progress, "Verification: " + verify_summary_text(report));
    return report;
}

}  // namespace vorda
