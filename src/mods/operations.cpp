// Installing, changing versions, enabling, disabling and removing mods.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/game_running.hpp"
#include "lib/pool.hpp"
#include "mods/local_mod.hpp"
#include "mods/mods.hpp"
#include "scope/scope.hpp"
#include "lib/text.hpp"
#include "ts/download.hpp"
#include "ts/fetch.hpp"
#include "ts/mod_folders.hpp"
#include "ts/version_order.hpp"

namespace vorda {

// Carries out changes to a profile's mods: batch installs, version changes, enabling, disabling
// and removal. Each operation refuses what it can before touching files, takes the profile lock,
// and hands the file work to the package installer or the mod folder functions. Batch installs all
// run through install_batch, which either downloads every archive first or places packages in list
// order while ArchivesInOrder is still fetching later ones. The running game is checked at the
// start, and again after the downloads where there are any, since it may have been launched
// meanwhile. A failed batch keeps the packages it already placed; nothing here rolls them back.
VersionChange choose_version_change(std::string_view installed, std::string_view new_version) {
    if (is_newer_version(installed, new_version)) return VersionChange::Update;
    if (is_newer_version(new_version, installed)) return VersionChange::Rollback;
    return VersionChange::Reinstall;
}

// The words go into the log lines of change_mod_version. The return after the switch gives a value
// outside the enumerators a result too.
const char* version_change_word(VersionChange c) {
    switch (c) {
        case VersionChange::Update: return "update";
        case VersionChange::Rollback: return "rollback";
        case VersionChange::Reinstall: return "reinstall";
    }
    return "reinstall";
}

// A profile with no link, or linked in a role other than Subscriber, takes installs. Both
// install_batch and change_mod_version ask this before any download.
bool profile_takes_installs(const Profile& profile) {
    if (profile.kind.is_gale()) return false;
    if (profile.link && profile.link->role == Role::Subscriber) return false;
    return true;
}

namespace {

// The name is validated before its key is looked up among the blocked packages. Batches and single
// version changes share this check, so both refuse the same packages.
Status check_package(const ModRef& m) {
    if (!is_valid_ts_name(m)) return Error(fmt::format("Invalid mod id: {}", m.full_name()));
    if (is_blocked_package(m.key()))
        return Error(fmt::format("This package cannot be installed (mod manager): {}", m.key()));
    return {};
}

// The returned callback holds a reference to progress, so it must not outlive the caller's
// callback; here it is passed straight into the download call.
DownloadProgress byte_progress(const ProgressCallback& progress) {
    return [&progress](uint64_t received, std::optional<uint64_t> total) {
        // Without a total, or with a total of 0, no count is sent. Received bytes are capped at
        // the total: 120 received of 100 is told as 100 of 100.
        if (total && *total > 0) send_count(progress, std::min(received, *total), *total);
    };
}

Status refuse_running_game() {
    if (is_game_running()) return Error(kGameRunningMessage);
    return {};
}

}  // namespace

Result<std::vector<std::filesystem::path>> download_packages(const TsClient& client, const std::vector<ModRef>& packages,
                                                             const ProgressCallback& progress, const CancelFlag& cancel) {
    const size_t n = packages.size();
    std::vector<std::filesystem::path> zips(n);
    if (n == 1) {
        // One archive: its own bytes are the progress.
        send_step(progress, fmt::format("Downloading (1/1): {}", packages[0].full_name()));
        VORDA_TRY_ASSIGN(zips[0], download_package_zip(client, packages[0], byte_progress(progress), cancel,
                                                       retry_notices_to(progress, packages[0].full_name())));
        return zips;
    }
    // An empty list returns here, so the pool is not started with zero workers.
    if (n == 0) return zips;
    // Several at once, on one line: the archives done of all of them.
    send_step(progress, fmt::format("Downloading {} mods", n));
    send_count(progress, 0, n);
    std::atomic<uint64_t> done{0};
    // The workers number the smaller of n and kPackageDownloads: 3 packages get 3 workers, 20 get
    // 8. Each job writes only its own element of zips, which was sized beforehand, so those writes
    // need no lock.
    VORDA_TRY(run_worker_pool(n, std::min(n, kPackageDownloads), cancel, [&](size_t i) -> Status {
        VORDA_TRY_ASSIGN(zips[i], download_package_zip(client, packages[i], {}, cancel,
                                                       retry_notices_to(progress, packages[i].full_name())));
        // fetch_add returns the value before the addition, hence the + 1: the third archive to
        // finish reads 2 and tells 3 of n. The count follows completion, not the position in the
        // list.
        send_count(progress, done.fetch_add(1) + 1, n);
        return {};
    }));
    return zips;
}

namespace {

// What every batch install checks before it downloads anything.
Status check_batch(const Profile& profile, const std::vector<ModRef>& packages) {
    // Every package is checked before the first download, so one refused id in a list of ten stops
    // the whole batch with the profile unchanged.
    if (!profile_takes_installs(profile)) return Error(kInstallRefusedMessage);
    if (is_game_running()) return Error(kGameRunningMessage);
    for (const ModRef& m : packages) VORDA_TRY(check_package(m));
    std::error_code ec;
    // The error_code overload does not throw; a path that cannot be examined counts as a missing
    // folder.
    if (!std::filesystem::is_directory(profile.path, ec))
        return Error(fmt::format("Profile folder does not exist: {}", path_display(profile.path)));
    return {};
}

// Places the i-th package of n from its archive, telling it.
Status install_one(const Profile& profile, const ModRef& m, const std::filesystem::path& zip, size_t i, size_t n,
                   const ProgressCallback& progress, BatchInstallResult& result) {
    // i counts from zero: with i = 2 and n = 5 the step reads (3/5), while the count below tells 2
    // of 5, the packages already placed.
    send_step(progress, fmt::format("Installing ({}/{}): {}", i + 1, n, m.full_name()));
    send_count(progress, i, n);
    auto outcome = install_package_zip(profile.path, zip, m);
    if (!outcome.ok()) return context_install_failed(outcome.take_error(), m.namespace_, m.name, m.version);
    send_message(progress, fmt::format("Installed: {} ({} files)", m.full_name(), outcome->files));
    for (const std::string& kept : outcome->kept)
        send_message(progress, fmt::format("Kept the existing setting: {}", kept));
    // An outcome is recorded only after its package was placed, so on failure the list holds
    // exactly the packages that went in before.
    result.outcomes.push_back(std::move(outcome).value());
    return {};
}

// The packages' archives coming down on a thread of their own, taken in
// order as each one is in; stopped and joined when it goes away.
class ArchivesInOrder {
public:
    // The thread keeps references to client and packages, so both must outlive this object;
    // progress is copied into it. The thread starts in the constructor body, once the members it
    // uses are initialised.
    ArchivesInOrder(const TsClient& client, const std::vector<ModRef>& packages, const ProgressCallback& progress)
        : zips_(packages.size()), ready_(packages.size(), false) {
        thread_ = std::thread([this, &client, &packages, progress] {
            Status st = run_worker_pool(packages.size(), std::min(packages.size(), kPackageDownloads), stop_,
                                        [&](size_t i) -> Status {
                                            auto zip = download_package_zip(
                                                client, packages[i], {}, stop_,
                                                retry_notices_to(progress, packages[i].full_name()));
                                            // The lock is taken only after the download has
                                            // finished, so downloads still run side by side. It is
                                            // needed for ready_ even though each job has its own
                                            // index, because vector<bool> packs several elements
                                            // into shared storage.
                                            std::lock_guard<std::mutex> lock(mu_);
                                            if (!zip.ok()) {
                                                // failed_ is raised at once so that take stops
                                                // waiting for archives that may not come; the error
                                                // itself is stored once the pool has ended.
                                                failed_ = true;
                                                cv_.notify_all();
                                                return zip.take_error();
                                            }
                                            zips_[i] = std::move(zip).value();
                                            ready_[i] = true;
                                            cv_.notify_all();
                                            return {};
                                        });
            std::lock_guard<std::mutex> lock(mu_);
            if (!st.ok() && !first_error_) first_error_ = st.take_error();
            // Set on success and failure alike, after first_error_ is stored, so whoever sees
            // finished_ under the lock also sees the error.
            finished_ = true;
            cv_.notify_all();
        });
    }
    ArchivesInOrder(const ArchivesInOrder&) = delete;
    ArchivesInOrder& operator=(const ArchivesInOrder&) = delete;
    ~ArchivesInOrder() {
        // The stop flag goes up before the join, or leaving early would wait for the remaining
        // downloads. The join itself is required: destroying a std::thread that is still joinable
        // ends the program.
        stop_->store(true);
        if (thread_.joinable()) thread_.join();
    }

    // The i-th archive once it is in; the downloads' first failure, or
    // "Cancelled" when the flag is set meanwhile.
    Result<std::filesystem::path> take(size_t i, const CancelFlag& cancel) {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            // A ready archive is handed out before cancellation or failure is looked at. If
            // archive 2 fails while archive 0 is in, take(0) still succeeds, and take(1) fails
            // unless archive 1 is in as well.
            if (ready_[i]) return zips_[i];
            if (is_cancelled(cancel)) {
                // The downloads watch stop_, not the caller's flag, so the cancellation is passed
                // on here.
                stop_->store(true);
                return cancelled_error();
            }
            if (failed_ || finished_) break;
            // The cancel flag has no signal of its own: it is looked at now and then.
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        // The pool's own error, once it has ended, is the download's whole error.
        cv_.wait(lock, [&] { return finished_; });
        // The error is moved out, so it can be taken once; install_batch ends at the first failed
        // take.
        if (first_error_) return std::move(*first_error_);
        // Reached when the pool ended without an error although this archive never became ready.
        return Error("The download ended early");
    }

private:
    // A flag of its own, so that the destructor can end the downloads without setting the caller's
    // cancel flag.
    CancelFlag stop_ = make_cancel_flag();
    std::vector<std::filesystem::path> zips_;
    std::vector<bool> ready_;
    bool failed_ = false;  // a download failed: the pool ends with its error
    std::optional<Error> first_error_;
    bool finished_ = false;
    // Guards zips_, ready_, failed_, first_error_ and finished_, which the download side writes
    // and take reads.
    std::mutex mu_;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace

namespace {

// overlap: the placing may run under the downloads (a profile made for this
// batch); otherwise every archive is in before the profile changes.
BatchInstallResult install_batch(const TsClient& client, const Profile& profile, const std::vector<ModRef>& packages,
                                 const ProgressCallback& progress, const CancelFlag& cancel, bool overlap) {
    BatchInstallResult result;
    // Moves the result out together with the outcomes collected so far, so callers learn what was
    // installed before the error. The result is spent afterwards: use this only in a return
    // statement.
    auto fail = [&](Error e) {
        result.error = std::move(e);
        return std::move(result);
    };
    if (auto checked = check_batch(profile, packages); !checked.ok()) return fail(checked.take_error());
    // Held until the function returns, so the local mod check below still holds when the packages
    // are placed. archives is declared later and therefore destroyed first: the download thread is
    // joined before the lock is released.
    auto lock = profile_lock(profile.path);
    if (!lock.ok()) return fail(lock.take_error());
    // A Thunderstore package of a local mod's name would land in its folder.
    for (const ModRef& m : packages)
        if (is_local_mod(profile.path, m.key())) return fail(Error(m.key()).context(kLocalModInTheWay));

    const size_t n = packages.size();
    std::optional<ArchivesInOrder> archives;
    std::vector<std::filesystem::path> zips;
    // A single package gains nothing from overlapping, and download_packages tells its progress in
    // bytes.
    if (overlap && n > 1) {
        send_step(progress, fmt::format("Downloading {} mods", n));
        try {
            // If the constructor throws, the optional stays empty and the branch below downloads
            // everything first.
            archives.emplace(client, packages, progress);
        } catch (const std::system_error&) {
            // No thread for the downloads: they all come first.
        }
    }
    if (!archives) {
        auto downloaded = download_packages(client, packages, progress, cancel);
        if (!downloaded.ok()) return fail(downloaded.take_error());
        zips = std::move(downloaded).value();
        if (is_cancelled(cancel)) return fail(cancelled_error());
    }
    for (size_t i = 0; i < n; ++i) {
        if (archives) {
            auto zip = archives->take(i, cancel);
            if (!zip.ok()) return fail(zip.take_error());
            // Archives are appended in loop order, so zips[i] is valid right after this; on the
            // other path zips already holds all n.
            zips.push_back(std::move(zip).value());
        }
        // Cancellation is looked at between packages, not within one: a package whose placing has
        // begun is finished or fails by itself.
        if (is_cancelled(cancel)) return fail(cancelled_error());
        // Asked after the wait for the first archive and just before the first change to the
        // profile. Later packages do not ask again.
        if (i == 0 && is_game_running()) return fail(Error(kGameRunningMessage));
        if (auto placed = install_one(profile, packages[i], zips[i], i, n, progress, result); !placed.ok())
            return fail(placed.take_error());
    }
    // install_one tells the count before it places a package, so the last one told n - 1; this
    // completes the line. An empty batch tells 0 of 0.
    send_count(progress, n, n);
    return result;
}

}  // namespace

// Installs the list as given and in its order. No dependencies are looked up here, so the caller
// must have put them in already.
BatchInstallResult install_with_dependencies(const TsClient& client, const Profile& profile,
                                             const std::vector<ModRef>& packages, const ProgressCallback& progress,
                                             const CancelFlag& cancel) {
    return install_batch(client, profile, packages, progress, cancel, false);
}

// Packages may be in place before a later download fails or is cancelled, so a failure can leave
// the profile partly filled. In install_with_dependencies a failed download leaves the profile as
// it was.
BatchInstallResult install_into_new_profile(const TsClient& client, const Profile& profile,
                                            const std::vector<ModRef>& packages, const ProgressCallback& progress,
                                            const CancelFlag& cancel) {
    return install_batch(client, profile, packages, progress, cancel, true);
}

// For callers that need all or an error: on failure the outcomes of packages already placed are
// dropped, though their files remain in the profile.
Result<std::vector<InstallOutcome>> install_packages(const TsClient& client, const Profile& profile,
                                                     const std::vector<ModRef>& packages,
                                                     const ProgressCallback& progress, const CancelFlag& cancel) {
    BatchInstallResult r = install_with_dependencies(client, profile, packages, progress, cancel);
    if (r.error) return std::move(*r.error);
    return std::move(r.outcomes);
}

Status change_mod_version(const TsClient& client, const Profile& profile, const ModRef& installed,
                          std::string_view new_version_in, const ProgressCallback& progress, const CancelFlag& cancel) {
    const std::string new_version(trim_unicode(new_version_in));
    // Compares with the version the caller says is installed; the profile is not read for it. The
    // result only chooses the log word: updates, rollbacks and reinstalls take the same steps
    // below.
    const VersionChange mode = choose_version_change(installed.version, new_version);
    const char* word = version_change_word(mode);
    const std::string description = fmt::format("{} {} → {} in profile \"{}\"", installed.key(), installed.version,
                                                new_version, profile.name);
    log_line(fmt::format("Mod {} started: {}", word, description));

    // The work sits in a lambda so that each early return, including those hidden in the macros,
    // passes through the one place below that logs the failure.
    auto run = [&]() -> Status {
        if (!profile_takes_installs(profile)) return Error(kInstallRefusedMessage);
        VORDA_TRY(refuse_running_game());
        ModRef target = new_mod_ref(installed.namespace_, installed.name, new_version);
        VORDA_TRY(check_package(target));
        VORDA_TRY_ASSIGN(ProfileLock lock, profile_lock(profile.path));
        // Asked under the lock, so the mod cannot be swapped for a local one by another lock
        // holder between this check and the install.
        if (is_local_mod(profile.path, installed.key())) return Error(installed.key()).context(kLocalModHasNoVersions);
        send_step(progress, fmt::format("Downloading: {}", target.full_name()));
        VORDA_TRY_ASSIGN(auto zip, download_package_zip(client, target, byte_progress(progress), cancel,
                                                        retry_notices_to(progress, target.full_name())));
        // The last point at which cancelling has an effect; from here on the profile is changed.
        if (is_cancelled(cancel)) return cancelled_error();
        VORDA_TRY(refuse_running_game());
        send_step(progress, fmt::format("Updating: {}, new version: {}", installed.full_name(), new_version));
        auto outcome = install_package_zip(profile.path, zip, target);
        if (!outcome.ok()) return context_update_failed(outcome.take_error(), target.namespace_, target.name, target.version);
        // A version change should not switch a disabled mod on. If the caller's reference says
        // disabled and the new files ended up enabled, they are renamed back to disabled. The
        // BepInEx pack is left out, as it cannot be disabled here.
        if (!installed.enabled && !is_bepinex_pack_key(target) &&
            installed_mod_state(profile.path, target.key()) == ModState::Enabled) {
            auto r = rename_mod_files(profile.path, target.key(), false);
            if (!r.ok()) return r.take_error();
        }
        send_message(progress, fmt::format("Updated: {}, new version: {} ({} files)", installed.full_name(),
                                           new_version, outcome->files));
        return {};
    };
    Status s = run();
    if (!s.ok()) {
        log_line(fmt::format("Mod {} failed: {}: {}", word, description, s.error().full()));
        return s;
    }
    log_line(fmt::format("Mod {} done: {}", word, description));
    return {};
}

namespace {

// Shared start of enabling, disabling and removing. The key is checked before it is used on any
// folder, and the lock is returned so that the caller holds it throughout its change.
Result<ProfileLock> prepare_mod_change(const std::filesystem::path& profile, std::string_view key) {
    if (is_bepinex_pack_key(key))
        return Error("This cannot be removed or disabled: without BepInExPack no mod would load.");
    VORDA_TRY(check_mod_key(key));
    VORDA_TRY(refuse_running_game());
    return profile_lock(profile);
}

}  // namespace

// lock is not read again but must stay in scope: it keeps the profile locked until the renaming is
// done.
Status set_mod_enabled(const std::filesystem::path& profile, std::string_view key, bool enable) {
    VORDA_TRY_ASSIGN(ProfileLock lock, prepare_mod_change(profile, key));
    auto r = rename_mod_files(profile, key, enable);
    if (!r.ok()) return r.take_error();
    return {};
}

// Deleting nothing is reported as an error, so removing the same mod twice fails the second time.
Status uninstall_mod(const std::filesystem::path& profile, std::string_view key) {
    VORDA_TRY_ASSIGN(ProfileLock lock, prepare_mod_change(profile, key));
    VORDA_TRY_ASSIGN(bool had, delete_mod_folders(profile, key));
    if (!had) return Error(fmt::format("This mod is not installed: {}", key));
    return {};
}

Result<std::string> install_latest_bepinex_pack(const TsClient& client, const Profile& profile,
                                                const ProgressCallback& progress, const CancelFlag& cancel) {
    auto latest = fetch_latest_version(client, "BepInEx", "BepInExPack");
    if (!latest.ok()) return std::move(latest).error().context("Cannot query the latest BepInExPack version");
    // A successful query can still carry no version, which is a different failure from a query
    // that did not go through.
    if (!*latest) return Error("BepInExPack not found on Thunderstore");
    const std::string version = **latest;
    VORDA_TRY_ASSIGN(auto outcomes,
                     install_packages(client, profile, {new_mod_ref("BepInEx", "BepInExPack", version)}, progress, cancel));
    // The pack version reported by the install takes precedence over Thunderstore's package
    // version, which is returned only when the outcome carries none.
    for (const auto& o : outcomes)
        if (o.pack_version) return *o.pack_version;
    return version;
}

}  // namespace vorda
