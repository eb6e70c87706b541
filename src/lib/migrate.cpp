#include "lib/migrate.hpp"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "lib/state_file.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

std::mutex g_kept_mutex;
std::optional<std::vector<MigrationMessage>> g_kept;

MigrationMessage info(std::string text) { return {MigrationMessage::Kind::Info, std::move(text)}; }
MigrationMessage problem(std::string text) { return {MigrationMessage::Kind::Problem, std::move(text)}; }

enum class Presence { Missing, Present };

// Looked up without following a link; a lookup failure other than "missing" counts as present.
Presence presence(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) return Presence::Present;
    return errno == ENOENT ? Presence::Missing : Presence::Present;
}

// Removes the folder when it is a folder that can be listed and is empty.
bool remove_if_empty_dir(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    DIR* d = ::opendir(p.c_str());
    if (!d) return false;
    bool empty = true;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        empty = false;
        break;
    }
    bool read_failed = errno != 0 && empty;
    ::closedir(d);
    if (!empty || read_failed) return false;
    return ::rmdir(p.c_str()) == 0;
}

// One folder pair; returns the message it makes, if any.
std::optional<MigrationMessage> migrate_pair(const char* label, const fs::path& former, const fs::path& current) {
    if (presence(former) == Presence::Missing) return std::nullopt;
    const std::string from = path_display(former), to = path_display(current);
    if (presence(current) != Presence::Missing && !remove_if_empty_dir(current)) {
        return problem(fmt::format(
            "Migration ({}): both the old and the new folder exist, not moving anything. Using the new folder: {}; the old one is unchanged: {}",
            label, to, from));
    }
    auto moved = [&](const char* outcome) { return info(fmt::format("Migration ({}, {}): {} → {}", label, outcome, from, to)); };
    auto failed = [&](const Error& e) {
        return problem(fmt::format("Migration ({}): {} cannot be moved to {}: {}. The old folder is unchanged.", label, from, to, e.full()));
    };

    fs::path parent = current.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return failed(io_error("Cannot create: {}", parent, ec));
    }
    if (::rename(former.c_str(), current.c_str()) == 0) return moved("renamed");
    int rename_err = errno;
    if (presence(former) == Presence::Missing && presence(current) != Presence::Missing) return moved("moved by another process");

    fs::path tmp = current;
    tmp += ".migrating";
    if (auto r = remove_file_or_tree(tmp); !r.ok())
        return failed(std::move(r).error().context(fmt::format("Cannot delete: {}", path_display(tmp))));
    Status copied = copy_tree(former, tmp);
    if (copied.ok() && ::rename(tmp.c_str(), current.c_str()) != 0)
        copied = io_error("Cannot rename: {}", tmp, errno);
    if (!copied.ok()) {
        (void)remove_file_or_tree(tmp);
        Error e = std::move(copied).error().context(fmt::format("rename: {}; copy", std::strerror(rename_err)));
        return failed(e);
    }
    auto removed = remove_file_or_tree(former);
    if (removed.ok()) return moved("copied, old deleted");
    if (removed.error().io_kind() == IoKind::NotFound) return moved("copied");
    return moved("copied, old folder could not be deleted");
}

// Path components as a path library sees them: no empty ones and no ".".
std::vector<std::string_view> components(std::string_view p) {
    std::vector<std::string_view> out;
    if (!p.empty() && p[0] == '/') out.push_back("/");
    for (auto part : split_to_slices(p, '/')) {
        if (part.empty() || part == ".") continue;
        out.push_back(part);
    }
    return out;
}

// The part of path below base, compared component by component.
std::optional<std::string> remainder_below(std::string_view path, std::string_view base) {
    auto pc = components(path), bc = components(base);
    if (pc.size() < bc.size()) return std::nullopt;
    for (size_t i = 0; i < bc.size(); ++i)
        if (pc[i] != bc[i]) return std::nullopt;
    std::string rest;
    for (size_t i = bc.size(); i < pc.size(); ++i) {
        if (!rest.empty()) rest += '/';
        rest += pc[i];
    }
    return rest;
}

// config.json with its profile paths below the former profiles folder
// pointed at the current one, and the (former text, new path) pairs changed.
struct PathRewrite {
    JsonValue root;
    std::vector<std::pair<std::string, fs::path>> rewritten;
};

MigrationMessage cannot_rewrite(const Error& e) {
    return problem(fmt::format("Migration: cannot rewrite profile paths: {}", e.full()));
}

// Reads config.json and works out the rewrite: nothing when the file is
// missing, not JSON or has no path to rewrite; the problem when it cannot be read.
std::optional<PathRewrite> plan_path_rewrite(const fs::path& config, const fs::path& old_profiles,
                                             const fs::path& new_profiles, std::vector<MigrationMessage>& out) {
    auto text = read_file(config);
    if (!text.ok()) {
        if (text.error().io_kind() != IoKind::NotFound) out.push_back(cannot_rewrite(text.error()));
        return std::nullopt;
    }
    if (!is_valid_utf8(text.value())) {
        out.push_back(cannot_rewrite(
            Error("stream did not contain valid UTF-8").context(fmt::format("Cannot read: {}", path_display(config)))));
        return std::nullopt;
    }
    auto doc = parse_json_value(text.value());
    if (!doc.ok()) return std::nullopt;

    PathRewrite plan{std::move(doc).value(), {}};
    std::vector<std::pair<std::string, fs::path>>& rewritten = plan.rewritten;
    JsonValue& root = plan.root;
    if (root.is_object()) {
        if (JsonValue* profiles = root.find("profiles"); profiles && profiles->is_array()) {
            for (JsonValue& p : profiles->items) {
                if (!p.is_object()) continue;
                JsonValue* path = p.find("path");
                if (!path || !path->is_string()) continue;
                auto rest = remainder_below(path->string, old_profiles.native());
                if (!rest || rest->empty()) continue;
                fs::path target = new_profiles / *rest;
                std::error_code ec;
                if (!is_valid_utf8(target.native()) || !fs::is_directory(target, ec)) continue;
                rewritten.emplace_back(path->string, target);
                path->string = target.native();
            }
        }
    }
    if (rewritten.empty()) return std::nullopt;
    return plan;
}

void rewrite_profile_paths(const ProjectDirs& former, const ProjectDirs& current, std::vector<MigrationMessage>& out) {
    const fs::path config = current.config / "config.json";
    const fs::path old_profiles = former.data / "profiles";
    const fs::path new_profiles = current.data / "profiles";

    if (presence(config) == Presence::Missing) return;
    // Every start comes here, mostly with nothing to rewrite: that is found
    // out by reading alone, so that another program's config.lock never keeps
    // this one waiting at its start.
    if (!plan_path_rewrite(config, old_profiles, new_profiles, out)) return;
    // The rewrite is a read-modify-write of config.json like any other, made
    // from the file as it is under the lock. The wait for it is bounded; past
    // it the rewrite is left for the next start, which tries again.
    auto lock = lock_state_file_of(config, kMigrationLockWait);
    if (!lock.ok()) {
        Error e = std::move(lock).error();
        if (is_state_file_busy(e))
            e = std::move(e).context("another vorda program is changing config.json; the paths are rewritten at the next start");
        out.push_back(cannot_rewrite(e));
        return;
    }
    std::optional<PathRewrite> plan = plan_path_rewrite(config, old_profiles, new_profiles, out);
    if (!plan) return;

    if (auto w = write_atomic_through_link(config, write_json(plan->root, true, true), true); !w.ok()) {
        out.push_back(cannot_rewrite(w.error()));
        return;
    }
    for (const auto& [old_text, target] : plan->rewritten) {
        // The caches named after the profile's path follow it.
        for (auto name_of : {hash_cache_file_name, plugin_index_cache_file_name}) {
            fs::path old_cache = current.cache / name_of(fs::path(old_text));
            fs::path new_cache = current.cache / name_of(target);
            std::error_code ec;
            if (fs::is_regular_file(old_cache, ec) && presence(new_cache) == Presence::Missing)
                (void)::rename(old_cache.c_str(), new_cache.c_str());
        }
        out.push_back(info(fmt::format("Migration: profile path rewritten: {} → {}", old_text, path_display(target))));
    }
}

}  // namespace

std::vector<MigrationMessage> migrate_legacy_dirs(const ProjectDirs& former, const ProjectDirs& current) {
    std::vector<MigrationMessage> out;
    const struct { const char* label; const fs::path& from; const fs::path& to; } pairs[] = {
        {"settings", former.config, current.config},
        {"data", former.data, current.data},
        {"cache", former.cache, current.cache},
    };
    for (const auto& p : pairs)
        if (auto m = migrate_pair(p.label, p.from, p.to)) out.push_back(std::move(*m));
    rewrite_profile_paths(former, current, out);
    return out;
}

void run_startup_migration() {
    std::vector<MigrationMessage> messages;
    if (!home_override_set()) messages = migrate_legacy_dirs(project_dirs("brevik"), project_dirs("vorda"));
    start_log();
    for (const auto& m : messages) log_line(m.text);
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    if (!g_kept) g_kept = std::move(messages);
}

std::vector<MigrationMessage> startup_migration_messages() {
    std::lock_guard<std::mutex> lock(g_kept_mutex);
    return g_kept ? *g_kept : std::vector<MigrationMessage>();
}

}  // namespace vorda
