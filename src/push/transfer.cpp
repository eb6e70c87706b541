/*
 * Runs one lambda per list item on a worker pool, for listing, uploading and downloading package
 * files. The workers share the caller's context, which must outlive the call: progress counts are
 * atomic and the listing merges its names under a mutex. Hashes and paths are checked before they
 * form a file name or request.
 */
#include "push/transfer.hpp"

#include <cerrno>
#include <cstdio>

#include "push/access.hpp"
#include "lib/pool.hpp"
#include "scan/scan.hpp"

namespace vorda {

namespace fs = std::filesystem;

Status run_package_listing_pool(const std::vector<std::string>& shards, size_t threads, const CancelFlag& cancel,
                                ListingContext& ctx) {
    return run_worker_pool(shards.size(), threads, cancel, [&](size_t i) -> Status {
        // The request runs outside the lock, so the shards are listed in parallel and only the
        // merge is serialised.
        VORDA_TRY_ASSIGN(StoredFiles names, list_package_files(*ctx.client, shards[i]));
        {
            std::lock_guard<std::mutex> lock(ctx.names_mutex);
            ctx.names.merge(names);
        }
        // fetch_add returns the count before the addition: the third shard to finish gets 2 and
        // reports 3.
        uint64_t done = ctx.done.fetch_add(1) + 1;
        send_count(ctx.progress, done, ctx.shard_count);
        return {};
    });
}

Status run_upload_pool(const std::vector<const FileEntry*>& items, size_t threads, const CancelFlag& cancel,
                       UploadContext& ctx) {
    return run_worker_pool(items.size(), threads, cancel, [&](size_t i) -> Status {
        const FileEntry& e = *items[i];
        VORDA_TRY(check_pack_hash(e.sha256));
        VORDA_TRY(check_manifest_path(e.path, ctx.profile_dir));
        ReportBytesDone report(ctx.bytes, ctx.progress, ctx.total_bytes);
        // An upload under way is not interrupted by the flag: no cancel passed.
        VORDA_TRY(upload_file(*ctx.client, e.sha256, ctx.profile_dir / e.path, [&](uint64_t n) { report(n); }, {},
                              retry_notices_to(ctx.progress, fmt::format("Uploading {}", e.path))));
        send_message(ctx.progress, fmt::format("Uploaded: {}", e.path));
        return {};
    });
}

Status run_download_pool(const std::vector<std::pair<std::string, uint64_t>>& items, size_t threads,
                         const CancelFlag& cancel, DownloadContext& ctx) {
    return run_worker_pool(items.size(), threads, cancel, [&](size_t i) -> Status {
        const auto& [sha, size] = items[i];
        // The hash names files in the staging folder: nothing but the checked form.
        VORDA_TRY(check_pack_hash(sha));
        // The bare hash name is given only after the download succeeded, so an unfinished transfer
        // is never found under it.
        fs::path part = ctx.staging_dir / (sha + ".part");
        ReportBytesDone report(ctx.bytes, ctx.progress, ctx.total_bytes);
        // The workers only read `names`, which therefore needs no lock.
        auto name = ctx.names.find(sha);
        Status st = download_pack_file(
            *ctx.client, sha, part, size, [&](uint64_t n) { report(n); }, ctx.cancel, FileSync::Batched,
            retry_notices_to(ctx.progress, fmt::format("Downloading {}", name == ctx.names.end() ? sha : name->second)));
        if (!st.ok()) {
            Error err = std::move(st).error();
            // Only refusals of access are examined further; other errors go back as they came.
            if (error_has_http_status(err, {401, 403})) err = check_pack_access(*ctx.client, std::move(err));
            return err;
        }
        fs::path done = ctx.staging_dir / sha;
        if (::rename(part.c_str(), done.c_str()) != 0) return Error::from_errno(errno);
        return {};
    });
}

}  // namespace vorda
