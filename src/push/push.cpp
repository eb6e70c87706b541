/*
 * Turns a profile folder into a modpack version on the server. A scan and the mod list give the
 * local state, which a review compares with the server's manifest and a publish then uploads.
 * Contents are stored by hash and go up before the manifest that names them, so a failed upload
 * leaves the published version as it was. A review passed to the publish must still match a fresh
 * scan, and the upload base carries what was known of the server's manifest into the commit.
 */
#include "push/push.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "lib/fsutil.hpp"
#include "lib/pool.hpp"
#include "scan/scan.hpp"
#include "scope/scope.hpp"
#include "lib/text.hpp"
#include "push/transfer.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Returns a reference, hence the static empty list for an unlinked profile. For a linked one it
// points into `p` and must not outlive it.
const std::vector<std::string>& owner_ignore_of(const Profile& p) {
    static const std::vector<std::string> none;
    return p.link ? p.link->owner_ignore : none;
}

// Takes both lists in any order by sorting copies by path; the callers' vectors stay as they are.
bool same_files(const std::vector<FileEntry>& a, const std::vector<FileEntry>& b) {
    auto sorted = [](std::vector<FileEntry> v) {
        std::stable_sort(v.begin(), v.end(), [](const FileEntry& x, const FileEntry& y) { return x.path < y.path; });
        return v;
    };
    return sorted(a) == sorted(b);
}

}  // namespace

Result<std::vector<FileEntry>> scan_for_publish(const fs::path& profile_dir, const std::vector<std::string>& ignore,
                                                const ProgressCallback& progress, const CancelFlag& cancel) {
    VORDA_TRY_ASSIGN(GlobSet excluded, managed_area_glob_set(ignore));
    HashCache cache = load_hash_cache(profile_dir);
    VORDA_TRY_ASSIGN(std::vector<FileEntry> files, scan_profile(profile_dir, excluded, cache, progress, cancel));
    // Looks at the scanned files, not at the folder on disk: "BepInEx/core/a.dll" passes, while a
    // core folder without any listed file is refused.
    bool has_core = std::any_of(files.begin(), files.end(), [](const FileEntry& f) { return f.path.starts_with("BepInEx/core/"); });
    if (!has_core) return Error("No BepInEx/core folder in the selected location – is this the right profile?");
    return files;
}

PackMods pack_mods(const Profile& profile, const ProgressCallback& progress) {
    auto listed = list_profile_mods(profile);
    if (!listed.ok()) {
        // A failure is only a progress message, so a review or publish goes on and treats the
        // profile as having no mods.
        send_message(progress, "Mod list unavailable, continuing with an empty list: " + listed.error().full());
        return PackMods{{}, profile.bepinex_pack};
    }
    return PackMods{std::move(listed->mods), std::move(listed->bepinex_pack)};
}

Manifest build_manifest(const Profile& profile, std::string_view pack_name, std::string_view message,
                        std::vector<FileEntry> files, std::vector<ModRef> mods,
                        std::optional<std::string> bepinex_pack) {
    Manifest m = new_pack_manifest(std::string(pack_name), std::string(message), owner_ignore_of(profile), std::move(files));
    m = set_manifest_mods(std::move(m), std::move(mods), std::move(bepinex_pack));
    // A description of blanks only counts as none and is not copied; any other is stored
    // untrimmed.
    if (profile.link && profile.link->description && !trim_unicode(*profile.link->description).empty())
        m.description = *profile.link->description;
    return m;
}

std::optional<std::string> previous_pack_version(const ForgeClient& client) {
    auto state = fetch_server_manifest_state(client);
    if (!state.ok() || !*state || !(*state)->manifest) return std::nullopt;
    return (*state)->manifest->version;
}

Result<PushReview> review_push(const ForgeClient& client_in, const Profile& profile, const ProgressCallback& progress,
                               const CancelFlag& cancel) {
    const ForgeClient client = with_cancel(client_in, cancel);
    PushReview review;
    // The local scan comes first, so a wrong folder is refused before the server is asked.
    VORDA_TRY_ASSIGN(review.files, scan_for_publish(profile.path, owner_ignore_of(profile), progress, cancel));
    PackMods mods = pack_mods(profile, progress);
    review.mods = std::move(mods.mods);
    review.bepinex_pack = std::move(mods.bepinex_pack);

    send_step(progress, "Fetching the modpack from the server");
    VORDA_TRY_ASSIGN(review.server, fetch_server_manifest_state(client));
    if (review.server && !review.server->manifest)
        send_message(progress, "The manifest on the server is invalid; the upload will overwrite it.");

    // Static empty lists let the conditionals below yield references instead of copies. Without a
    // readable server manifest each local file and mod is compared with nothing.
    static const std::vector<FileEntry> no_files;
    static const std::vector<ModRef> no_mods;
    const Manifest* server_manifest = review.server && review.server->manifest ? &*review.server->manifest : nullptr;
    review.file_changes = diff_file_lists(server_manifest ? server_manifest->files : no_files, review.files);
    review.mod_changes = diff_mod_lists(server_manifest ? server_manifest->mods : no_mods, review.mods);
    return review;
}

bool pack_has_changes(const PushReview& review, const Profile& profile, std::string_view pack_name) {
    // With no manifest, or one that cannot be read, there is nothing to compare with, so a publish
    // is always worthwhile.
    if (!review.server || !review.server->manifest) return true;
    // Built only for the comparison: it has an empty message and gets no version, and it is
    // dropped afterwards.
    Manifest built = build_manifest(profile, pack_name, "", review.files, review.mods, review.bepinex_pack);
    return !same_pack_content(*review.server->manifest, built);
}

Result<UploadTally> upload_missing_contents(const ForgeClient& client_in, const fs::path& profile_dir,
                                            const std::vector<FileEntry>& files, const ProgressCallback& progress,
                                            const CancelFlag& cancel) {
    const ForgeClient client = with_cancel(client_in, cancel);
    // One upload per distinct content, the first path in path order.
    std::vector<const FileEntry*> distinct;
    {
        // The views point into `files`, which outlives this block, so no hash is copied.
        std::unordered_set<std::string_view> seen;
        for (const auto& f : files) {
            // Every hash is checked before the first request, since its leading characters choose
            // a package version and the whole of it names the stored file.
            VORDA_TRY(check_pack_hash(f.sha256));
            if (seen.insert(f.sha256).second) distinct.push_back(&f);
        }
    }
    // The shard is the first two characters of the hash: "ab12…" and "abff…" both fall into "ab",
    // which the set then lists once.
    auto shards_of = [](const std::vector<const FileEntry*>& list) {
        std::set<std::string> shard_set;
        for (const FileEntry* f : list) shard_set.insert(f->sha256.substr(0, 2));
        return std::vector<std::string>(shard_set.begin(), shard_set.end());
    };
    auto list_shards = [&](const std::vector<std::string>& shards, ListingContext& listing) -> Status {
        listing.client = &client;
        listing.progress = progress;
        listing.shard_count = shards.size();
        return run_package_listing_pool(shards, kTransferWorkers, cancel, listing);
    };

    send_step(progress, "Checking files on the server");
    ListingContext listing;
    VORDA_TRY(list_shards(shards_of(distinct), listing));

    // A copy is trusted by its listed size and checksum, not by its name: a
    // broken upload stored under the right name would never be sent again.
    std::vector<const FileEntry*> missing, damaged;
    uint64_t total = 0;
    for (const FileEntry* f : distinct) {
        auto stored = listing.names.find(f->sha256);
        if (stored != listing.names.end()) {
            if (stored_copy_is_whole(stored->second, f->sha256, f->size)) continue;
            // A damaged copy joins both lists, as it needs removal and a new upload. With 10
            // contents, 7 whole, 1 damaged and 2 absent, `missing` holds 3, and the tally says 3
            // files, 1 of them repaired.
            damaged.push_back(f);
        }
        missing.push_back(f);
        total += f->size;
    }
    // All damaged copies are removed before the uploads begin; a removal that fails ends the call
    // with nothing sent.
    for (const FileEntry* f : damaged) {
        send_message(progress, fmt::format("The copy on the server is damaged, uploading it again: {}", f->path));
        VORDA_TRY(delete_stored_file(client, f->sha256, listing.names.at(f->sha256)));
    }
    // Largest first, so that the workers finish close together.
    std::stable_sort(missing.begin(), missing.end(), [](const FileEntry* a, const FileEntry* b) { return a->size > b->size; });
    send_step(progress, fmt::format("Uploading: {} files, {}", missing.size(), format_size(total)));
    // Announces the total before any worker reports bytes; it is 0 when nothing is missing.
    send_count(progress, 0, total);
    UploadContext upload;
    upload.client = &client;
    upload.profile_dir = profile_dir;
    upload.progress = progress;
    upload.total_bytes = total;
    VORDA_TRY(run_upload_pool(missing, kTransferWorkers, cancel, upload));

    if (!damaged.empty()) {
        // A fresh context, because the first listing still describes the removed copies. Only the
        // shards of the damaged files are asked for again, and a copy that is absent now fails as
        // much as one that is not whole.
        ListingContext again;
        VORDA_TRY(list_shards(shards_of(damaged), again));
        for (const FileEntry* f : damaged) {
            auto stored = again.names.find(f->sha256);
            if (stored == again.names.end() || !stored_copy_is_whole(stored->second, f->sha256, f->size))
                return format_error("The server still holds a damaged copy: {}", f->path);
        }
    }
    return UploadTally{missing.size(), total, damaged.size()};
}

Result<UploadTally> repair_pack_files(const ForgeClient& client, const Profile& profile, const PushReview& review,
                                      const ProgressCallback& progress, const CancelFlag& cancel) {
    if (!profile.link || profile.link->role != Role::Owner)
        return Error("You cannot publish this profile: link it to your own modpack on the Publish page first.");
    // Works from the file list of the review without a new scan, while the contents are read from
    // the profile folder as it is now.
    return upload_missing_contents(client, profile.path, review.files, progress, cancel);
}

UploadBase upload_base_from_review(const PushReview& review) {
    // The handle is used even when the manifest behind it could not be parsed, so a publish can
    // replace an invalid one.
    if (review.server) return UploadBase::handle(review.server->handle);
    return UploadBase::no_manifest();
}

// Order matters here: settle the base and previous version, scan, compare with the review, upload
// the contents, then commit the manifest. `base` is also an output: an unchecked one is replaced
// by what the server shows, and the caller keeps that value even if a later step fails.
Result<PublishOutcome> publish_pack(const ForgeClient& client_in, const Profile& profile, std::string_view pack_name_in,
                                    std::string_view message, UploadBase& base, const PushReview* review,
                                    const ProgressCallback& progress, const CancelFlag& cancel) {
    // Every request of the publish ends at once when it is cancelled, the
    // wait for a late answer too, up to the commit of the manifest: once that
    // is sent, the version is made whatever this side does, so the publish
    // waits for its answer and ends as any publish does.
    const ForgeClient client = with_cancel(client_in, cancel);
    if (!profile.link || profile.link->role != Role::Owner)
        return Error("You cannot publish this profile: link it to your own modpack on the Publish page first.");
    std::string pack_name(trim_unicode(pack_name_in));
    if (pack_name.empty()) return Error("Enter a modpack name");
    const std::vector<std::string>& ignore = profile.link->owner_ignore;

    // The previous version: settled by the review, by the base, or later.
    std::optional<std::string> previous;
    // Kept apart from `previous`, because an empty `previous` can also mean a settled answer:
    // there is no earlier version.
    bool previous_known = false;
    if (review) {
        previous_known = true;
        if (review->server && review->server->manifest) previous = review->server->manifest->version;
    }
    // An unchecked base asks the server now, and that answer overrides the version taken from the
    // review, so version and base describe the same state.
    if (std::holds_alternative<UploadBase::Unchecked>(base.v)) {
        VORDA_TRY_ASSIGN(std::optional<ServerManifestState> state, fetch_server_manifest_state(client));
        if (!state) {
            base = UploadBase::no_manifest();
            previous.reset();
        } else {
            base = UploadBase::handle(state->handle);
            previous = state->manifest ? std::optional<std::string>(state->manifest->version) : std::nullopt;
        }
        previous_known = true;
    } else if (std::holds_alternative<UploadBase::NoManifest>(base.v)) {
        // A base that says there is no manifest outweighs a version noted by the review.
        previous.reset();
        previous_known = true;
    }

    VORDA_TRY_ASSIGN(std::vector<FileEntry> files, scan_for_publish(profile.path, ignore, progress, cancel));
    PackMods mods = pack_mods(profile, progress);

    if (review) {
        // The review is held against this new scan, so what the user confirmed is what gets
        // uploaded. File order does not matter, but any changed entry, mod or BepInExPack version
        // ends the publish before anything is sent.
        if (!same_files(review->files, files) || !mod_refs_equal(review->mods, mods.mods) ||
            review->bepinex_pack != mods.bepinex_pack)
            return Error(kProfileChangedSincePreview);
    }

    // Must come before the commit: once the manifest is published, other profiles may ask for any
    // content it names.
    VORDA_TRY_ASSIGN(UploadTally sent, upload_missing_contents(client, profile.path, files, progress, cancel));

    send_step(progress, "Publishing modpack version");
    // Counted now, because `files` is moved into the manifest next.
    size_t file_count = files.size();
    Manifest manifest = build_manifest(profile, pack_name, message, std::move(files), std::move(mods.mods),
                                       std::move(mods.bepinex_pack));
    // Reached only with a handle as base and no review; the other cases have settled the version
    // above. A failed lookup gives none and does not stop the publish.
    if (!previous_known) previous = previous_pack_version(client);
    manifest.version = pack_version_now(previous ? std::optional<std::string_view>(*previous) : std::nullopt);
    // The author is optional: if the user cannot be fetched, the version is published without
    // setting it.
    if (auto user = fetch_current_user(client); user.ok()) manifest.author = std::move(user).value();

    VORDA_TRY_ASSIGN(bool committed, upload_manifest(client, manifest, base, progress));
    if (committed) send_message(progress, fmt::format("Published: {} ({} files)", manifest.version, file_count));
    else send_message(progress, "No changes since the last upload.");

    PublishOutcome out;
    if (!committed) {
        // The server's head already is this content; its version is what the
        // profile now holds.
        auto head = fetch_server_manifest_state(client_in);
        // The content is compared once more, since this is a new read and the head may hold
        // something else by now.
        if (head.ok() && *head && (*head)->manifest && same_pack_content(*(*head)->manifest, manifest))
            out.server_version = (*head)->manifest->version;
    }
    out.manifest = std::move(manifest);
    out.uploaded_files = sent.files;
    out.uploaded_bytes = sent.bytes;
    out.repaired_files = sent.repaired;
    out.committed = committed;
    return out;
}

}  // namespace vorda
