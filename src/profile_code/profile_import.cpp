/*
 * Makes a new managed profile out of a shared one, and a shared one out of an existing profile. An
 * import first settles the name, the versions and the dependencies with Thunderstore, and only
 * then makes the folder, installs the packages, switches off the mods that are listed as disabled
 * and writes the config files. A guard removes the folder again if any step after its making fails
 * or is cancelled. An export gathers the mod list and the config files into a SharedProfile, which
 * is packed into an archive and then written to a file or uploaded for a code.
 */
#include "profile_code/profile_import.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "lib/unfinished_folder.hpp"
#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/game_running.hpp"
#include "lib/text.hpp"
#include "mods/mods.hpp"
#include "profiles/profile_fs.hpp"
#include "profiles/profiles.hpp"
#include "ts/fetch.hpp"
#include "ts/mod_folders.hpp"
#include "ts/resolve.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Removes the folder it holds unless released.
class FolderGuard {
public:
    explicit FolderGuard(fs::path p) : path_(std::move(p)) {}
    FolderGuard(const FolderGuard&) = delete;
    FolderGuard& operator=(const FolderGuard&) = delete;
    // An empty path means the folder was released. A destructor has no way to return an error, so
    // a failed removal is written to the log.
    ~FolderGuard() {
        if (path_.empty()) return;
        Status removed = remove_unfinished_folder(path_);
        if (!removed.ok()) log_line(fmt::format("Cannot remove the unfinished profile {}: {}", path_display(path_),
                                                removed.error().full()));
    }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

// Takes the versions that version_part accepts when a list is read back: three parts of one to
// nine digits. "1.2.3" passes, while "1.2" and "1.2.3-beta" do not.
bool is_plain_version(std::string_view v) {
    auto parts = split_to_slices(v, '.');
    if (parts.size() != 3) return false;
    for (std::string_view p : parts)
        if (p.empty() || p.size() > 9 || p.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return true;
}

bool all_digits(std::string_view s) {
    // An empty text does not count as digits, so a backup suffix that ends in a bare "-" is not
    // recognised as numbered.
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

Result<std::string> imported_profile_name(const SharedProfile& shared, const std::optional<std::string>& name) {
    // A name given by the caller wins even when it is empty; the file's name is used when none was
    // given at all.
    return check_profile_name(name ? *name : shared.name);
}

Result<ProfileImportOutcome> import_shared_profile(const TsClient& client, const SharedProfile& shared,
                                                   const std::optional<std::string>& name,
                                                   const std::vector<Profile>& existing, const fs::path& profiles_dir,
                                                   const ProgressCallback& progress, const CancelFlag& cancel) {
    // The name and the running game are checked before any request is sent. After that, a mod
    // Thunderstore no longer has does not stop the import but is listed in the outcome, while a
    // failed request does.
    VORDA_TRY_ASSIGN(std::string clean_name, imported_profile_name(shared, name));
    if (is_game_running()) return Error(kGameRunningMessage);

    ProfileImportOutcome out;
    // The plan: which version of every listed mod, what they bring; nothing is made yet.
    std::vector<ModRef> listed;
    // Every listed version is asked for at once; the answers are taken in the
    // list's order, so the plan is the same whichever comes first.
    VersionLookups lookups(client, cancel, progress);
    // The loop below skips blocked packages by the same test, so it takes no answer that was not
    // asked for here.
    for (const ModRef& m : shared.mods)
        if (!is_blocked_package(m.key())) lookups.ask(m);
    size_t looked_up = 0;
    std::set<std::string> taken;
    for (const ModRef& m : shared.mods) {
        if (is_cancelled(cancel)) return cancelled_error();
        if (is_blocked_package(m.key())) {
            out.not_installed.push_back({m.full_name(), kModIsModManager});
            continue;
        }
        send_step(progress, fmt::format("Looking up ({}/{}): {}", ++looked_up, shared.mods.size(), m.full_name()));
        // A name listed twice is answered from the first lookup's cached answer.
        auto answer = taken.insert(m.full_name()).second
                          ? lookups.take(m)
                          : fetch_version_meta(client, m.namespace_, m.name, m.version, nullptr, cancel);
        VORDA_TRY_ASSIGN(auto meta, std::move(answer));
        // A version that is unknown or no longer active falls through to the newest one.
        if (meta && meta->is_active) {
            listed.push_back(m);
            continue;
        }
        VORDA_TRY_ASSIGN(auto latest, fetch_latest_version(client, m.namespace_, m.name));
        if (!latest) {
            out.not_installed.push_back({m.full_name(), kModGoneFromThunderstore});
            continue;
        }
        out.replaced.push_back({m.key(), m.version, *latest});
        // A copy of the listed mod with a new version, so its enabled flag is kept. The outcome
        // records both version numbers.
        ModRef newer = m;
        newer.version = *latest;
        listed.push_back(std::move(newer));
    }

    std::vector<ModRef> plan;
    std::set<std::string> planned;  // lower-case keys
    // Starts with all listed mods, so their versions are in view from the first resolve on.
    // Dependencies are added as they are chosen, which lets the later resolves see them too.
    std::vector<ModRef> known = listed;
    ResolveContext ctx;
    ctx.progress = progress;
    ctx.cancel = cancel;
    ctx.client = &client;
    for (const ModRef& m : listed) {
        VORDA_TRY_ASSIGN(Resolution r, resolve_dependencies(m, known, ctx));
        for (const std::string& missing : r.missing) {
            // Several mods may miss the same dependency; it is reported once.
            bool seen = std::any_of(out.not_installed.begin(), out.not_installed.end(),
                                    [&](const NotInstalledMod& n) { return n.mod == missing; });
            if (!seen) out.not_installed.push_back({missing, kDependencyUnavailable});
        }
        for (const ModRef& p : r.packages) {
            // The first version planned for a key stays, and later ones are skipped without regard
            // to case.
            if (!planned.insert(ascii_lower(p.key())).second) continue;
            ModRef placed = p;
            placed.enabled = true;
            // The mod being resolved keeps its flag from the list, and what it brings along is
            // planned as enabled. It is already in known, so just the others are added there.
            if (ascii_lower(p.key()) == ascii_lower(m.key())) placed.enabled = m.enabled;
            else known.push_back(placed);
            plan.push_back(std::move(placed));
        }
    }
    // Every profile has its loader, as a new one gets it.
    bool has_pack = std::any_of(plan.begin(), plan.end(), [](const ModRef& m) { return is_bepinex_pack_key(m); });
    if (!has_pack) {
        VORDA_TRY_ASSIGN(auto latest, fetch_latest_version(client, "BepInEx", "BepInExPack"));
        if (!latest) return Error("BepInExPack not found on Thunderstore");
        plan.insert(plan.begin(), new_mod_ref("BepInEx", "BepInExPack", *latest));
    } else {
        // The loader goes in first, so that the mods land beside it.
        std::stable_partition(plan.begin(), plan.end(), [](const ModRef& m) { return is_bepinex_pack_key(m); });
    }
    if (is_cancelled(cancel)) return cancelled_error();

    // The folder, from here on removed again unless everything succeeds.
    VORDA_TRY_ASSIGN(auto made, new_managed_profile_folder(existing, profiles_dir));
    FolderGuard guard(made.second);
    std::error_code ec;
    fs::create_directories(made.second / "BepInEx", ec);
    if (ec) return io_error("Cannot create: {}", made.second / "BepInEx", ec);
    out.profile = new_profile_record(made.first, clean_name, made.second);

    std::vector<ModRef> to_install = plan;
    // Everything is installed as enabled, including mods the list has switched off. The plan keeps
    // the real flags, which are applied once the files are in place.
    for (ModRef& m : to_install) m.enabled = true;
    BatchInstallResult installed = install_with_dependencies(client, out.profile, to_install, progress, cancel);
    // One failed install ends the import, and the guard then removes what was already installed.
    if (installed.error) return std::move(*installed.error);
    for (const InstallOutcome& o : installed.outcomes)
        if (o.pack_version) out.profile.bepinex_pack = o.pack_version;

    for (const ModRef& m : plan) {
        // The loader stays on even if the list has it disabled, as the other mods are loaded
        // through it.
        if (m.enabled || is_bepinex_pack_key(m)) continue;
        if (is_cancelled(cancel)) return cancelled_error();
        VORDA_TRY(set_mod_enabled(out.profile.path, m.key(), false));
    }
    for (const ModRef& m : plan) {
        ModRef placed = m;
        // The outcome tells what was really set up, so the loader is shown as enabled here too.
        if (is_bepinex_pack_key(m)) placed.enabled = true;
        out.installed.push_back(std::move(placed));
    }

    if (!shared.config_files.empty())
        send_step(progress, fmt::format("Writing the config files ({})", shared.config_files.size()));
    // Written after the packages, so that no install can put a package's own config over the
    // shared settings. The paths already begin with BepInEx/config/ and are relative to the
    // profile folder.
    for (const auto& [rel, bytes] : shared.config_files) {
        if (is_cancelled(cancel)) return cancelled_error();
        Status written = write_file_in_profile(out.profile.path, rel, bytes);
        if (!written.ok()) return std::move(written).error().context(fmt::format("Cannot write: {}", rel));
        ++out.config_files;
    }
    if (is_cancelled(cancel)) return cancelled_error();
    // The folder stays from here on, so a step that can fail belongs above this line.
    guard.release();
    log_line(fmt::format("Profile imported: {} ({} packages, {} config files, {} not installed)", out.profile.name,
                         out.installed.size(), out.config_files, out.not_installed.size()));
    return out;
}

// Judges a file by its bare name, without its folder, and returns false for backups, locks and
// temporary files that are of no use in another profile.
bool is_shared_config_file_name(std::string_view name) {
    if (name.empty()) return false;
    if (name.back() == '~') return false;                                      // editor backups
    if (name.size() >= 2 && name.substr(0, 2) == ".#") return false;           // editor locks
    if (name.size() > 4 && name.substr(name.size() - 4) == ".swp") return false;
    // The Config page's own backups: "{name}.bak-YYYYmmdd-HHMMSS", maybe "-N" after it.
    if (size_t at = name.rfind(".bak-"); at != std::string_view::npos) {
        // For "a.cfg.bak-12345678-123456" the rest is 15 characters long and the file is left out,
        // also with "-2" after it. "a.cfg.bak-old" is too short for the pattern and is shared.
        std::string_view rest = name.substr(at + 5);
        // The length is tested first, which keeps the fixed offsets below inside the text.
        if (rest.size() >= 15 && all_digits(rest.substr(0, 8)) && rest[8] == '-' && all_digits(rest.substr(9, 6)) &&
            (rest.size() == 15 || (rest[15] == '-' && all_digits(rest.substr(16)))))
            return false;
    }
    // vorda's temporary files and the launcher's backups.
    if (name.size() > 11 && name.substr(0, 7) == ".vorda-" && name.substr(name.size() - 4) == ".tmp") return false;
    // Found anywhere in the name, so a suffix after it does not bring the file back in.
    if (name.find(".vorda.bak") != std::string_view::npos) return false;
    return true;
}

Result<SharedProfile> shared_profile_of(const Profile& profile) {
    SharedProfile out;
    out.name = profile.name;
    VORDA_TRY_ASSIGN(ProfileMods mods, list_profile_mods(profile));
    for (const ModRef& m : mods.mods) {
        // An importer would ask Thunderstore for a package that does not exist.
        if (!mods.is_thunderstore_package(m)) {
            out.local_mods.push_back(m);
            continue;
        }
        // The whole export fails here, because write_profile_list_yaml would put down a different
        // number for such a version without complaint.
        if (!is_plain_version(m.version))
            return Error(m.full_name()).context("This mod's version cannot be written in a profile file");
        out.mods.push_back(m);
    }
    const fs::path config = profile.path / "BepInEx" / "config";
    std::error_code ec;
    // A profile without a config folder is no error: its list is shared without files.
    if (!fs::is_directory(config, ec)) return out;
    uint64_t total = 0;
    fs::recursive_directory_iterator it(config, fs::directory_options::none, ec);
    if (ec) return io_error("Cannot read: {}", config, ec);
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return io_error("Cannot read: {}", config, ec);
        const fs::path& p = it->path();
        std::string name = p.filename().native();
        std::error_code sec;
        // Looks at the entry itself and not at what it points to. A symbolic link is then neither
        // a folder nor a regular file and is skipped, so nothing it leads to is copied.
        fs::file_status st = it->symlink_status(sec);
        if (sec) return io_error("Cannot read: {}", p, sec);
        if (fs::is_directory(st)) {
            // Keeps the iterator out of staging folders. It has to be said before the next
            // increment, which would otherwise step into the folder.
            if (name == kStagingDirName || name == kLegacyStagingDirName) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(st) || !is_shared_config_file_name(name)) continue;
        // The path is taken relative to the config folder and written with "/": "sub/a.cfg" in
        // there becomes "BepInEx/config/sub/a.cfg".
        std::string rel = std::string(kSharedConfigFolder) + p.lexically_relative(config).generic_string();
        // A path that is not UTF-8 is left out, and the export goes on.
        if (!is_valid_utf8(rel)) continue;
        VORDA_TRY_ASSIGN(std::string bytes, read_file(p));
        total += bytes.size();
        // The same limit the reader sets for unpacked data, so the export stops before it gathers
        // config files an import would refuse.
        if (total > kMaxProfileArchiveUnpacked) return Error(kArchiveTooLarge);
        out.config_files.emplace_back(std::move(rel), std::move(bytes));
    }
    // Folders are walked in no promised order. The pairs sort by path, as no path occurs twice.
    std::sort(out.config_files.begin(), out.config_files.end());
    return out;
}

Result<SharedProfile> export_profile_file(const Profile& profile, const fs::path& target) {
    VORDA_TRY_ASSIGN(SharedProfile shared, shared_profile_of(profile));
    VORDA_TRY(write_profile_file(shared, target));
    // Returned so that the caller can tell which mods went in and which local ones did not.
    return shared;
}

Status write_profile_file(const SharedProfile& shared, const fs::path& target) {
    // The archive is complete in memory before the target is touched, so a failed build leaves an
    // existing file as it was.
    VORDA_TRY_ASSIGN(std::string bytes, build_profile_archive(shared));
    Status written = write_atomic(target, bytes, false);
    if (!written.ok()) return std::move(written).error().context(fmt::format("Cannot write: {}", path_display(target)));
    return {};
}

Result<SharedCode> export_profile_code(const TsClient& client, const Profile& profile, const CancelFlag& cancel) {
    SharedCode out;
    VORDA_TRY_ASSIGN(out.shared, shared_profile_of(profile));
    VORDA_TRY_ASSIGN(std::string bytes, build_profile_archive(out.shared));
    // The upload comes last: if the profile cannot be read or packed, nothing has been sent.
    VORDA_TRY_ASSIGN(out.key, upload_profile_code_text(client, profile_code_text(bytes), cancel));
    return out;
}

}  // namespace vorda
