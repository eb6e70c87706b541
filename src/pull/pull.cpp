#include "pull/pull.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>
#include <unistd.h>

#include "config/config_edit.hpp"
#include "push/access.hpp"
#include "lib/applog.hpp"
#include "lib/durable.hpp"
#include "lib/fsutil.hpp"
#include "lib/game_running.hpp"
#include "lib/i18n.hpp"
#include "lib/paths.hpp"
#include "lib/pool.hpp"
#include "profiles/profile_fs.hpp"
#include "scan/scan.hpp"
#include "lib/text.hpp"
#include "push/transfer.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

Status check_min_version(const Manifest& m) {
    if (m.min_brevik && !check_min_app_version(kAppVersion, *m.min_brevik))
        return Error(fmt::format(fmt::runtime(kNeedsNewerApp), *m.min_brevik));
    return {};
}

// Its requests end when the operation is cancelled.
Result<ForgeClient> reader_client(const Profile& profile, const CancelFlag& cancel) {
    if (!profile.link) return Error(kNotLinked);
    return with_cancel(forge_client_read_token(profile.link->remote), cancel);
}

// The manifest at the branch head (none: nothing published), with its
// minimum program version checked.
Result<std::optional<Manifest>> fetch_latest(const ForgeClient& client, const ProgressCallback& progress) {
    send_step(progress, "Fetching the modpack from the server");
    auto latest = download_latest_manifest(client);
    if (!latest.ok()) return check_pack_access(client, std::move(latest).error());
    if (*latest) VORDA_TRY(check_min_version(**latest));
    return std::move(latest).value();
}

std::vector<std::string> split_path(std::string_view rel) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t slash = rel.find('/', start);
        parts.emplace_back(rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return parts;
}

std::string join_first(const std::vector<std::string>& parts, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        if (i) out.push_back('/');
        out += parts[i];
    }
    return out;
}

bool lstat_ok(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

// True when every file below the folder (links not followed) is a regular
// file on the deletion list, and nothing but folders and such files is there.
bool folder_holds_only_deletions(const fs::path& folder, const std::string& rel,
                                 const std::unordered_set<std::string>& deletions) {
    std::error_code ec;
    fs::recursive_directory_iterator it(folder, fs::directory_options::none, ec);
    if (ec) return false;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return false;
        auto st = it->symlink_status(ec);
        if (ec) return false;
        if (fs::is_symlink(st)) return false;
        if (fs::is_directory(st)) continue;
        if (!fs::is_regular_file(st)) return false;
        std::string below = fs::relative(it->path(), folder, ec).generic_string();
        if (ec) return false;
        std::replace(below.begin(), below.end(), '\\', '/');
        if (!deletions.count(rel + "/" + below)) return false;
    }
    return !ec;
}

// The SHA-256 of the regular file at `rel`; none when it cannot be read.
// The plan's scan has just hashed it (a reinstall's scan hashes every file):
// its cache entry answers while size and time still match.
std::optional<std::string> content_sha256(const fs::path& root, const std::string& rel, const struct stat& st,
                                          const HashCache& cache) {
    auto known = cache.entries.find(rel);
    if (known != cache.entries.end() &&
        cache_entry_current(known->second, static_cast<uint64_t>(st.st_size), file_mtime_ns(st)))
        return known->second.sha256;
    auto hashed = hash_file(root / rel, nullptr);
    if (!hashed.ok()) return std::nullopt;
    return std::move(hashed).value();
}

// A file an update is about to delete, or to replace with other content,
// with what it holds now (no hash: it could not be read).
struct ChangedFile {
    std::string path;
    std::optional<std::string> sha256;
    uint64_t size = 0;
};

// The files an update is about to delete or replace, looked at once (each
// hashed at most once) for what the two hooks around its file work need.
struct PlannedFilesSurvey {
    // Those not what the manifest holds: every file it deletes (the manifest
    // lacks it) and every file it replaces with other content.
    std::vector<ChangedFile> not_as_published;
    // Those it replaces with a new copy of the content they already hold.
    std::vector<ReplacedCopy> same_content;
};

// `deletions` counts only when `changed` is asked for; without it, a file of
// another size is not hashed.
PlannedFilesSurvey survey_planned_files(const fs::path& root, const std::vector<std::string>& deletions,
                                        const std::vector<PlannedFile>& download, bool changed) {
    PlannedFilesSurvey out;
    const HashCache cache = load_hash_cache(root);
    struct stat st;
    if (changed)
        for (const auto& p : deletions)
            if (lstat_ok(root / p, st) && S_ISREG(st.st_mode))
                out.not_as_published.push_back(
                    ChangedFile{p, content_sha256(root, p, st, cache), static_cast<uint64_t>(st.st_size)});
    for (const auto& f : download) {
        if (!lstat_ok(root / f.path, st) || !S_ISREG(st.st_mode)) continue;
        const bool same_size = static_cast<uint64_t>(st.st_size) == f.size;
        if (!same_size && !changed) continue;
        std::optional<std::string> sha = content_sha256(root, f.path, st, cache);
        if (same_size && sha && *sha == f.sha256) {
            out.same_content.push_back(ReplacedCopy{f.path, st.st_dev, st.st_ino});
        } else if (changed) {
            out.not_as_published.push_back(ChangedFile{f.path, std::move(sha), static_cast<uint64_t>(st.st_size)});
        }
    }
    return out;
}

// Of those files, the ones whose content no published version holds: it is
// neither in the manifest being installed nor in the modpack's package, where
// every content ever published stays and can be fetched again. A file that
// cannot be read counts as at risk, and so does every file when the package
// cannot be listed.
Result<std::vector<std::string>> files_at_risk(const ForgeClient& client, const Manifest& manifest,
                                               std::vector<ChangedFile> changed, const ProgressCallback& progress,
                                               const CancelFlag& cancel) {
    std::unordered_set<std::string_view> in_manifest;
    for (const auto& f : manifest.files) in_manifest.insert(f.sha256);
    std::erase_if(changed, [&](const ChangedFile& f) { return f.sha256 && in_manifest.count(*f.sha256); });

    std::set<std::string> shards;
    for (const auto& f : changed)
        if (f.sha256 && check_pack_hash(*f.sha256).ok()) shards.insert(f.sha256->substr(0, 2));
    if (!shards.empty()) {
        send_step(progress, "Checking files on the server");
        ListingContext listing;
        listing.client = &client;
        listing.progress = progress;
        listing.shard_count = shards.size();
        Status listed = run_package_listing_pool(std::vector<std::string>(shards.begin(), shards.end()),
                                                 kTransferWorkers, cancel, listing);
        if (!listed.ok() && is_cancelled(cancel)) return cancelled_error();
        if (!listed.ok()) {
            log_line("The modpack's stored files could not be listed; every changed file is kept: " +
                     listed.error().full());
        } else {
            std::erase_if(changed, [&](const ChangedFile& f) {
                if (!f.sha256) return false;
                auto stored = listing.names.find(*f.sha256);
                return stored != listing.names.end() && stored_copy_is_whole(stored->second, *f.sha256, f.size);
            });
        }
    }
    std::vector<std::string> out;
    out.reserve(changed.size());
    for (auto& f : changed) out.push_back(std::move(f.path));
    return out;
}

bool id_in_list(const ModRef& m, const std::vector<ModRef>& list) {
    std::string key = ascii_lower(m.key());
    for (const auto& o : list)
        if (ascii_lower(o.key()) == key) return true;
    return false;
}

std::vector<ModRef> compared_mods(const std::vector<ModRef>& list, const std::vector<ModRef>& other) {
    std::vector<ModRef> out;
    for (const auto& m : list)
        if (m.enabled || id_in_list(m, other)) out.push_back(m);
    return out;
}

}  // namespace

// ---- Plans ---------------------------------------------------------------------

Result<UpdatePlan> build_update_plan(const fs::path& profile_dir, const Manifest& manifest,
                                     const std::vector<std::string>& keep_local, bool fresh_scan,
                                     const ProgressCallback& progress, const CancelFlag& cancel) {
    VORDA_TRY_ASSIGN(GlobSet excluded, managed_area_glob_set(manifest.ignore));
    if (fresh_scan) VORDA_TRY(write_atomic(hash_cache_path(profile_dir), "{}", false));
    HashCache cache = load_hash_cache(profile_dir);
    VORDA_TRY_ASSIGN(std::vector<FileEntry> local, scan_profile(profile_dir, excluded, cache, progress, cancel));
    VORDA_TRY_ASSIGN(GlobSet keep, pattern_list_glob_set(keep_local));
    return plan_file_changes(local, manifest, keep);
}

std::optional<ModListDiff> compare_pack_mods(const Profile& profile, const std::vector<ModRef>& pack_mods) {
    if (pack_mods.empty()) return std::nullopt;
    auto local = list_profile_mods(profile);
    if (!local.ok()) return std::nullopt;
    const std::vector<ModRef>& mine = local->mods;
    return diff_mod_lists(compared_mods(mine, pack_mods), compared_mods(pack_mods, mine));
}

std::vector<PlannedFile> collect_files_to_fetch(const fs::path& profile_dir, const Manifest& manifest,
                                                const std::vector<std::string>& kept) {
    std::unordered_set<std::string_view> kept_set(kept.begin(), kept.end());
    std::vector<PlannedFile> out;
    for (const auto& f : manifest.files) {
        if (kept_set.count(f.path)) continue;
        bool is_new = true;
        // Only a path that stays inside the profile is looked at.
        if (check_manifest_path(f.path, profile_dir).ok()) {
            struct stat st;
            is_new = !(lstat_ok(profile_dir / f.path, st) && S_ISREG(st.st_mode));
        }
        out.push_back(PlannedFile{f.path, f.sha256, f.size, is_new});
    }
    return out;
}

Result<std::optional<RemoteState>> check_pack_update(const Profile& profile, const ProgressCallback& progress,
                                                     const CancelFlag& cancel) {
    VORDA_TRY_ASSIGN(ForgeClient client, reader_client(profile, cancel));
    VORDA_TRY_ASSIGN(std::optional<Manifest> latest, fetch_latest(client, progress));
    if (!latest) return std::optional<RemoteState>();
    RemoteState state;
    VORDA_TRY_ASSIGN(state.plan, build_update_plan(profile.path, *latest, profile.keep_local, false, progress, cancel));
    state.mod_changes = compare_pack_mods(profile, latest->mods);
    state.manifest = std::move(*latest);
    return std::optional<RemoteState>(std::move(state));
}

Result<std::optional<RemoteState>> fetch_pack_for_update(const Profile& profile, const ProgressCallback& progress,
                                                         const CancelFlag& cancel) {
    VORDA_TRY(check_profile_writable(profile));
    VORDA_TRY_ASSIGN(ForgeClient client, reader_client(profile, cancel));
    VORDA_TRY_ASSIGN(std::optional<Manifest> latest, fetch_latest(client, progress));
    if (!latest) return std::optional<RemoteState>();
    RemoteState state;
    VORDA_TRY_ASSIGN(state.plan, build_update_plan(profile.path, *latest, profile.keep_local, true, progress, cancel));
    state.plan.download = collect_files_to_fetch(profile.path, *latest, state.plan.kept);
    state.plan.unchanged = 0;
    state.mod_changes = compare_pack_mods(profile, latest->mods);
    state.manifest = std::move(*latest);
    return std::optional<RemoteState>(std::move(state));
}

Result<std::optional<OwnerSnapshot>> snapshot_owner_profile(const Profile& profile, const Manifest& manifest,
                                                            const std::vector<std::string>& unpublished,
                                                            const ProgressCallback& progress, const CancelFlag& cancel) {
    if (unpublished.empty()) return std::optional<OwnerSnapshot>();
    const fs::path dir = snapshots_dir(profile.id);
    // A run that was stopped after its snapshot, or files put back from that
    // snapshot: what is at risk is kept already, and a second copy would only
    // pile up.
    for (const Snapshot& s : list_snapshots(dir)) {
        if (!s.keep) continue;
        if (snapshot_holds_files(s, profile.path, unpublished)) return std::optional<OwnerSnapshot>(OwnerSnapshot{s, false});
        break;
    }
    auto taken = take_kept_snapshot(dir, profile, update_snapshot_label(manifest.version), progress, cancel);
    if (!taken.ok())
        return std::move(taken).error().context(tr_owned("The automatic snapshot failed, nothing was changed"));
    return std::optional<OwnerSnapshot>(OwnerSnapshot{std::move(taken).value(), true});
}

std::string owner_snapshot_text(const OwnerSnapshot& kept) {
    if (kept.taken) return snapshot_taken_text(kept.snapshot);
    return fill_placeholder(tr("Your files that the modpack does not hold are kept in snapshot {id}."), "{id}",
                            kept.snapshot.id);
}

void record_installed_version(Profile& profile, const Manifest& manifest) {
    if (profile.link) profile.link->installed_version = manifest.version;
    if (manifest.bepinex_pack) profile.bepinex_pack = manifest.bepinex_pack;
}

Status save_installed_version(const AppConfig& whole_copy, const std::string& profile_id, const Manifest& manifest) {
    ConfigEditOptions options;
    options.whole_copy = &whole_copy;
    auto saved = edit_config_file(
        [&](AppConfig& c) -> Status {
            if (Profile* p = c.find_profile(profile_id)) record_installed_version(*p, manifest);
            return {};
        },
        options);
    if (!saved.ok()) return std::move(saved).error();
    return {};
}

namespace {

// A reinstall places a new copy of every file: the snapshots of the profile
// share those new copies instead of each keeping the old copies of every mod.
AfterFileChanges share_with_snapshots(const Profile& profile) {
    return [dir = snapshots_dir(profile.id), root = profile.path](const std::vector<ReplacedCopy>& replaced) {
        share_replaced_copies(dir, root, replaced);
    };
}

}  // namespace

Status apply_pack_update(const Profile& profile, const RemoteState& state, const ProgressCallback& progress,
                         const CancelFlag& cancel, std::optional<OwnerSnapshot>* kept, const BeforeUpdate& before_update) {
    if (kept) kept->reset();
    VORDA_TRY(check_profile_writable(profile));
    VORDA_TRY_ASSIGN(ForgeClient client, reader_client(profile, cancel));
    if (profile.link->role != Role::Owner)
        return apply_update_plan(client, profile.path, state, progress, cancel, {}, share_with_snapshots(profile),
                                 before_update);
    // The owner's unpublished work lives nowhere else: kept in a snapshot
    // before the update deletes or replaces it, or nothing is changed.
    std::optional<OwnerSnapshot> snap;
    auto keep_owner_files = [&](const std::vector<std::string>& unpublished) -> Status {
        VORDA_TRY_ASSIGN(snap, snapshot_owner_profile(profile, state.manifest, unpublished, progress, cancel));
        return {};
    };
    Status done = apply_update_plan(client, profile.path, state, progress, cancel, keep_owner_files,
                                    share_with_snapshots(profile), before_update);
    if (kept) *kept = std::move(snap);
    return done;
}

// ---- The update's file work ------------------------------------------------------

Status apply_update_plan(const ForgeClient& client, const fs::path& root, const RemoteState& state,
                         const ProgressCallback& progress, const CancelFlag& cancel,
                         const BeforeFileChanges& before_changes, const AfterFileChanges& after_changes,
                         const BeforeUpdate& before_update) {
    const Manifest& manifest = state.manifest;
    const UpdatePlan& plan = state.plan;
    VORDA_TRY(check_min_version(manifest));
    if (is_game_running()) return Error(kGameRunningUpdate);
    VORDA_TRY_ASSIGN(ProfileLock lock, profile_lock(root));

    // Deletions: only paths that stay inside the managed area.
    std::vector<std::string> deletions;
    for (const auto& p : plan.delete_) {
        if (!check_manifest_path(p, root).ok()) {
            send_message(progress, fmt::format("Skipped (invalid file name, not deleting): {}", p));
            continue;
        }
        deletions.push_back(p);
    }
    std::unordered_set<std::string> deletion_set(deletions.begin(), deletions.end());

    for (const auto& p : deletions) {
        auto parts = split_path(p);
        for (size_t n = 1; n < parts.size(); ++n) {
            fs::path prefix = root / join_first(parts, n);
            struct stat st;
            if (!lstat_ok(prefix, st)) break;
            if (S_ISLNK(st.st_mode))
                return format_error("Symbolic link in the profile, not deleting here: {}", path_display(prefix));
        }
    }

    // Every path and hash from the manifest is checked before anything is
    // downloaded, deleted or placed.
    for (const auto& f : plan.download) {
        VORDA_TRY(check_manifest_path(f.path, root));
        VORDA_TRY(check_pack_hash(f.sha256));
        auto parts = split_path(f.path);
        for (size_t n = 1; n <= parts.size(); ++n) {
            std::string rel = join_first(parts, n);
            fs::path prefix = root / rel;
            struct stat st;
            if (!lstat_ok(prefix, st)) break;
            bool full = n == parts.size();
            if (!full) {
                if (S_ISLNK(st.st_mode))
                    return format_error("Symbolic link in the profile, not writing here: {}", path_display(prefix));
                if (!S_ISDIR(st.st_mode) && !deletion_set.count(rel))
                    return format_error("A file is in the directory's place: {}", path_display(prefix));
            } else if (S_ISDIR(st.st_mode)) {
                if (!folder_holds_only_deletions(prefix, rel, deletion_set))
                    return format_error("A directory is in the file's place: {}", path_display(prefix));
            }
        }
    }

    if (before_update) VORDA_TRY(before_update());
    VORDA_TRY_ASSIGN(fs::path staging, make_staging_root(root, StagingUser::Update));

    // One download per distinct content, largest first.
    std::vector<std::pair<std::string, uint64_t>> wanted;
    {
        std::unordered_set<std::string_view> seen;
        for (const auto& f : plan.download)
            if (seen.insert(f.sha256).second) wanted.emplace_back(f.sha256, f.size);
        std::stable_sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    }

    send_step(progress, "Checking previously interrupted downloads");
    std::vector<std::pair<std::string, uint64_t>> queue;
    uint64_t total = 0;
    for (const auto& [sha, size] : wanted) {
        fs::path staged = staging / sha;
        struct stat st;
        // A staged file is reused only as a regular file of the right size
        // and content; a link planted there is never moved into the profile.
        if (lstat_ok(staged, st) && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size) {
            auto h = hash_file(staged, nullptr);
            if (h.ok() && *h == sha) continue;
        }
        ::unlink(staged.c_str());
        queue.emplace_back(sha, size);
        total += size;
    }

    send_step(progress, fmt::format("Downloading: {} files, {}", queue.size(), format_size(total)));
    send_count(progress, 0, total);
    DownloadContext dl;
    dl.staging_dir = staging;
    dl.client = &client;
    dl.progress = progress;
    dl.total_bytes = total;
    dl.cancel = cancel;
    for (const auto& f : plan.download) dl.names.try_emplace(f.sha256, f.path);
    VORDA_TRY(run_download_pool(queue, kTransferWorkers, cancel, dl));

    // Nothing is placed before every staged byte is on disk: the downloads
    // and the files reused from an interrupted run are synced together.
    {
        std::vector<fs::path> staged;
        staged.reserve(wanted.size());
        for (const auto& item : wanted) staged.push_back(staging / item.first);
        VORDA_TRY(sync_files(staged, kTransferWorkers));
    }

    if (is_cancelled(cancel)) return cancelled_error();
    if (is_game_running()) return Error(kGameRunningUpdate);
    PlannedFilesSurvey survey;
    if (before_changes || after_changes)
        survey = survey_planned_files(root, deletions, plan.download, static_cast<bool>(before_changes));
    if (before_changes) {
        VORDA_TRY_ASSIGN(std::vector<std::string> at_risk,
                         files_at_risk(client, manifest, std::move(survey.not_as_published), progress, cancel));
        if (is_game_running()) return Error(kGameRunningUpdate);
        VORDA_TRY(before_changes(at_risk));
    }

    send_step(progress, "Deleting old files");
    for (const auto& p : deletions) {
        Status st = remove_file_in_profile(root, p);
        if (st.ok()) {
            send_message(progress, fmt::format("Deleted: {}", p));
        } else if (st.error().io_kind() != IoKind::NotFound) {
            return context_cannot_delete(std::move(st).error(), root / p);
        }
        // Empty folders left behind go too, down to the mod folders: never
        // BepInEx itself or its direct subfolders.
        auto parts = split_path(p);
        for (size_t n = parts.size() - 1; n >= 3; --n)
            if (::rmdir((root / join_first(parts, n)).c_str()) != 0) break;
    }

    send_step(progress, "Placing new files");
    std::vector<std::string> group_order;
    std::unordered_map<std::string, std::vector<const PlannedFile*>> groups;
    for (const auto& f : plan.download) {
        auto [it, inserted] = groups.try_emplace(f.sha256);
        if (inserted) group_order.push_back(f.sha256);
        it->second.push_back(&f);
    }
    // Groups touch different files (each its own staged file and "{}.copy"),
    // so they are placed side by side; the first failure stops the others
    // before their next group and is the update's error.
    std::atomic<uint64_t> placed{0};
    const uint64_t to_place = plan.download.size();
    VORDA_TRY(run_worker_pool(group_order.size(), kTransferWorkers, nullptr, [&](size_t g) -> Status {
        const std::string& sha = group_order[g];
        const auto& members = groups.at(sha);
        fs::path staged = staging / sha;
        for (size_t i = 0; i < members.size(); ++i) {
            const PlannedFile& f = *members[i];
            VORDA_TRY(check_manifest_path(f.path, root));
            fs::path target = root / f.path;
            size_t slash = f.path.rfind('/');
            if (slash != std::string::npos) VORDA_TRY(create_dirs_in_profile(root, f.path.substr(0, slash)));
            struct stat st;
            if (lstat_ok(target, st) && S_ISDIR(st.st_mode))
                return format_error("A directory is in the file's place: {}", path_display(target));
            bool last = i + 1 == members.size();
            fs::path source = staged;
            if (!last) {
                source = staging / (sha + ".copy");
                std::error_code ec;
                fs::copy_file(staged, source, fs::copy_options::overwrite_existing, ec);
                if (ec) return context_cannot_write(Error::from_error_code(ec), target);
            }
            Status moved = rename_into_profile(source, root, f.path);
            if (!moved.ok()) return context_cannot_write(std::move(moved).error(), target);
            send_count(progress, placed.fetch_add(1) + 1, to_place);
        }
        return {};
    }));

    if (after_changes) after_changes(survey.same_content);
    (void)remove_path(staging);
    auto legacy = remove_path(root / kLegacyStagingDirName);
    if (!legacy.ok()) send_message(progress, legacy.error().full());
    send_message(progress, fmt::format("Done: {} ({})", manifest.version, manifest.pack));
    return {};
}

}  // namespace vorda
