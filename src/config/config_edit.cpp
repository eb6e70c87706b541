/*
 * Rewrites the configuration file in one locked pass: take the lock, load the file, let the edit
 * change the loaded value, write it back. A second group of functions is a three-way merge:
 * `before` and `after` show what one program changed, and only that is carried into `current`,
 * which may hold other programs' changes. The merge touches no file, so it can run inside an edit.
 * A separate check goes through the same lock, load and new-file steps without saving any
 * configuration.
 */
#include "config/config_edit.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/paths.hpp"
#include "lib/state_file.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// The three-way rule for one value: with before 100 and current 150, an after of 100 leaves 150
// alone, while an after of 120 replaces it. When both sides changed the value, `after` wins.
template <typename T>
void take_if_changed(const T& before, const T& after, T& current) {
    if (!(before == after)) current = after;
}

// Merges by field only when all three links exist, so a role changed here and an installed_version
// changed in the file both survive. If `after` has no link, the link in `current` goes too,
// whatever changed in it meanwhile.
void apply_link_changes(const std::optional<Link>& before, const std::optional<Link>& after,
                        std::optional<Link>& current) {
    if (before == after) return;
    // Linked, unlinked, or linked anew where the file holds no link: the whole record.
    if (!before || !after || !current) {
        current = after;
        return;
    }
    take_if_changed(before->remote, after->remote, current->remote);
    take_if_changed(before->role, after->role, current->role);
    take_if_changed(before->installed_version, after->installed_version, current->installed_version);
    take_if_changed(before->owner_ignore, after->owner_ignore, current->owner_ignore);
    take_if_changed(before->pack, after->pack, current->pack);
    take_if_changed(before->description, after->description, current->description);
}

// The id is not merged because the caller has already matched the three profiles by it. A field
// added to Profile needs its line here, or a change to it never reaches the file.
void apply_profile_changes(const Profile& before, const Profile& after, Profile& current) {
    take_if_changed(before.name, after.name, current.name);
    take_if_changed(before.kind, after.kind, current.kind);
    take_if_changed(before.path, after.path, current.path);
    take_if_changed(before.allow_write, after.allow_write, current.allow_write);
    take_if_changed(before.keep_local, after.keep_local, current.keep_local);
    take_if_changed(before.bepinex_pack, after.bepinex_pack, current.bepinex_pack);
    take_if_changed(before.custom_args, after.custom_args, current.custom_args);
    take_if_changed(before.created, after.created, current.created);
    apply_link_changes(before.link, after.link, current.link);
}

// Each setting is merged on its own, so two programs changing different settings do not undo each
// other. A new setting needs a line here as well.
void apply_settings_changes(const Settings& before, const Settings& after, Settings& current) {
    take_if_changed(before.check_on_start, after.check_on_start, current.check_on_start);
    take_if_changed(before.game_dir_override, after.game_dir_override, current.game_dir_override);
    take_if_changed(before.zoom, after.zoom, current.zoom);
    take_if_changed(before.update_repo, after.update_repo, current.update_repo);
    take_if_changed(before.language, after.language, current.language);
    take_if_changed(before.mcp_autostart, after.mcp_autostart, current.mcp_autostart);
    take_if_changed(before.download_limit_kib, after.download_limit_kib, current.download_limit_kib);
}

}  // namespace

Result<AppConfig> edit_config_file_at(const fs::path& file, const ConfigEdit& edit, const ConfigEditOptions& options) {
    // Held until the function returns, so the load, the edit and the write all see the same file
    // among programs that take this lock.
    VORDA_TRY_ASSIGN(StateFileLock lock, lock_state_file_of(file, options.lock_wait));
    const AppConfig* whole = options.whole_copy && !options.whole_copy->load_problem ? options.whole_copy : nullptr;
    AppConfig current;
    std::optional<ConfigLoadResult> loaded = load_present_config_under_lock(file, gale_profiles_dir());
    if (!loaded) {
        // The file is gone, not emptied (or config.json is a link whose file
        // is gone): the defaults would drop every profile.
        if (!whole) return config_unusable_error(io_error("Cannot read: {}", file, ENOENT).full());
        current = *whole;
    } else if (loaded->ok()) {
        current = std::move(*loaded).value();
    } else {
        ConfigLoadError& err = loaded->error();
        std::string problem = err.error.full();
        // Decided before anything is moved: a file that must stay, or one with no copy to replace
        // it, is left where it is.
        if (err.keep_file || !whole) return config_unusable_error(problem);
        // Comes before the write; if setting the file aside fails, the function returns here and
        // the unreadable content is not overwritten.
        VORDA_TRY_ASSIGN(std::string notice, set_config_aside(file, problem));
        // Queued before the edit runs, so the user hears of the moved file even if the edit or the
        // write then fails.
        queue_set_aside_notice(std::move(notice));
        current = *whole;
    }
    // Both fields describe an earlier load, possibly that of the whole copy, and not the
    // configuration about to be edited.
    current.load_problem.reset();
    current.set_aside_notice.reset();
    VORDA_TRY(edit(current));
    // The edit gets the whole object and may assign another configuration over it, load problem
    // included, so this is cleared again before writing.
    current.load_problem.reset();
    VORDA_TRY(write_config_file(current, file));
    return current;
}

Result<AppConfig> edit_config_file(const ConfigEdit& edit, const ConfigEditOptions& options) {
    return edit_config_file_at(config_file_path(), edit, options);
}

// Profiles are matched by id, not position. With before {A, B}, after {A, C} and current {A, B,
// D}, B is erased, D stays because `before` never held it, and C is appended, giving {A, D, C}.
void apply_config_changes(const AppConfig& before, const AppConfig& after, AppConfig& current) {
    // Profiles removed since `before`.
    for (const Profile& b : before.profiles) {
        if (!after.find_profile(b.id)) std::erase_if(current.profiles, [&](const Profile& p) { return p.id == b.id; });
    }
    for (const Profile& a : after.profiles) {
        const Profile* b = before.find_profile(a.id);
        Profile* c = current.find_profile(a.id);
        if (!b) {
            // Added since `before`.
            if (c) *c = a;
            else current.profiles.push_back(a);
            continue;
        }
        // Changed here but removed meanwhile by another program: it stays removed.
        if (c) apply_profile_changes(*b, a, *c);
    }
    take_if_changed(before.active_profile, after.active_profile, current.active_profile);
    for (const auto& [address, server] : before.servers) {
        if (!after.servers.contains(address)) current.servers.erase(address);
    }
    // Servers are replaced as whole records, not by field. One that changed here is also put back
    // if `current` no longer has its address.
    for (const auto& [address, server] : after.servers) {
        auto b = before.servers.find(address);
        if (b == before.servers.end() || !(b->second == server)) current.servers[address] = server;
    }
    apply_settings_changes(before.settings, after.settings, current.settings);
    take_if_changed(before.legacy_write_token, after.legacy_write_token, current.legacy_write_token);
    take_if_changed(before.legacy_write_server, after.legacy_write_server, current.legacy_write_server);
    // The active profile must name one that exists.
    if (current.active_profile && !current.find_profile(*current.active_profile)) {
        // Reached when one side selected a profile that the other removed. The first remaining
        // profile takes over, or none is active when the list is empty.
        if (current.profiles.empty()) current.active_profile.reset();
        else current.active_profile = current.profiles.front().id;
    }
}

// Equal counts let one pass over `after` suffice while ids are unique: for {A, B} against {A, C}
// the sizes match, but C is not found in `before`. Order is not compared, just as the merge does
// not carry it over.
bool config_has_changes(const AppConfig& before, const AppConfig& after) {
    if (before.profiles.size() != after.profiles.size()) return true;
    for (const Profile& a : after.profiles) {
        const Profile* b = before.find_profile(a.id);
        if (!b || !(*b == a)) return true;
    }
    return before.active_profile != after.active_profile || before.servers != after.servers ||
           !(before.settings == after.settings) || before.legacy_write_token != after.legacy_write_token ||
           before.legacy_write_server != after.legacy_write_server;
}

// The lock is released on return, so the answer holds for that moment and a later save can still
// fail.
Status check_config_saveable(std::optional<std::chrono::milliseconds> lock_wait) {
    fs::path file = config_file_path();
    VORDA_TRY_ASSIGN(StateFileLock lock, lock_state_file_of(file, lock_wait));
    auto loaded = load_config_under_lock(file, gale_profiles_dir());
    if (!loaded.ok()) {
        // A corrupt file is set aside by the save itself; only one that must stay blocks it.
        if (loaded.error().keep_file) return config_unusable_error(loaded.error().error.full());
    }
    // The save lands where a link named config.json leads, in that file's
    // folder, which it does not make; config.json's own folder it makes.
    VORDA_TRY_ASSIGN(fs::path target, through_link_write_path(file));
    fs::path dir = target.parent_path();
    std::error_code ec;
    if (target == file) {
        fs::create_directories(dir, ec);
        if (ec) return io_error("Cannot create: {}", dir, ec);
    }
    // The save writes a new file beside it and renames it: make one.
    fs::path probe = dir / temp_file_name();
    // O_EXCL makes the open fail on a name that already exists, so the probe cannot touch another
    // file and the unlink below removes only what was made here.
    UniqueFd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.valid()) return io_error("Cannot write: {}", target, errno);
    fd.reset();
    ::unlink(probe.c_str());
    // A folder that takes new files is not enough, since a rename cannot put a file in place of a
    // directory. A missing target gives false here and passes.
    if (fs::is_directory(target, ec)) return io_error("Cannot write: {}", target, EISDIR);
    return {};
}

}  // namespace vorda
