#include "profiles/profile_copy.hpp"

#include <algorithm>
#include <sys/stat.h>

#include "lib/applog.hpp"
#include "lib/fsutil.hpp"
#include "gale/gale.hpp"
#include "lib/paths.hpp"
#include "lib/pathutil.hpp"
#include "profiles/profile_fs.hpp"
#include "profiles/profiles.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDoorstopFiles[] = {"winhttp.dll", "doorstop_config.ini", ".doorstop_version"};

}  // namespace

fs::path canonical_or_given(const fs::path& p) { return real_path(p).value_or(p); }

bool same_path(const fs::path& a, const fs::path& b) {
    if (same_path_spelling(a, b)) return true;
    return same_path_spelling(canonical_or_given(a), canonical_or_given(b));
}

bool is_profile_managed_path(std::string_view relative) {
    auto parts = split_to_slices(relative, '/');
    if (parts.size() < 3 || parts[0] != "BepInEx") return false;
    std::string second = ascii_lower(parts[1]);
    return second == "plugins" || second == "patchers" || second == "monomod" || second == "core";
}

void add_collected_file(CollectContext& ctx, const fs::path& file) {
    std::optional<std::string> below = path_relative_within(file, ctx.source_root);
    if (!below || !is_valid_utf8(*below)) {
        if (ctx.progress) send_message(*ctx.progress, fmt::format("Skipped (non-UTF-8 name): {}", path_display(file)));
        return;
    }
    std::string rel = std::move(*below);
    std::replace(rel.begin(), rel.end(), '\\', '/');
    if (!check_manifest_path(rel, ctx.source_root).ok()) return;
    if (ctx.exclusions && ctx.exclusions->is_match(rel)) return;
    ctx.files.emplace_back(std::move(rel), file);
}

Result<CollectedFiles> collect_profile_files(const fs::path& source, const fs::path& target,
                                             const ProgressCallback& progress, const CancelFlag& cancel) {
    send_step(progress, "Collecting files");
    VORDA_TRY_ASSIGN(GlobSet exclusions, copy_scope_glob_set());
    CollectContext ctx{source, &exclusions, {}, &progress};

    for (const char* name : kDoorstopFiles) {
        fs::path p = source / name;
        std::error_code ec;
        fs::file_status st = fs::symlink_status(p, ec);
        if (ec || !fs::exists(st)) continue;
        if (fs::is_symlink(st)) send_message(progress, fmt::format("Skipped (symbolic link): {}", path_display(p)));
        else if (fs::is_regular_file(st)) add_collected_file(ctx, p);
    }

    auto walk_error = [&](const std::error_code& ec) { return io_error("Cannot read: {}", source, ec); };
    {
        std::error_code ec;
        // The BepInEx folder itself may be a link to a folder; links below it are never followed.
        fs::recursive_directory_iterator it(source / "BepInEx", fs::directory_options::none, ec);
        if (ec) return walk_error(ec);
        for (fs::recursive_directory_iterator end; it != end;) {
            if (is_cancelled(cancel)) return cancelled_error();
            const fs::directory_entry& entry = *it;
            fs::file_status st = entry.symlink_status(ec);
            if (ec) return walk_error(ec);
            if (fs::is_symlink(st)) {
                send_message(progress, fmt::format("Skipped (symbolic link): {}", path_display(entry.path())));
            } else if (fs::is_regular_file(st)) {
                add_collected_file(ctx, entry.path());
            }
            it.increment(ec);
            if (ec) return walk_error(ec);
        }
    }

    const uint64_t n = ctx.files.size();
    send_step(progress, "Copying files");
    send_count(progress, 0, n);
    CollectedFiles out;
    uint64_t k = 0;
    for (const auto& [rel, src] : ctx.files) {
        ++k;
        if (is_cancelled(cancel)) return cancelled_error();
        fs::path rel_path(rel);
        fs::path parent_rel = rel_path.parent_path();
        Status dirs = create_dirs_in_profile(target, parent_rel);
        if (!dirs.ok()) return std::move(dirs).error().context(fmt::format("Cannot create: {}", path_display(target / parent_rel)));
        bool linked = false;
        // Mod files are shared by hard links; everything else is a real copy
        // so that editing it in one profile never changes another.
        if (is_profile_managed_path(rel)) linked = link_into_profile(src, target, rel_path).ok();
        if (linked) {
            ++out.hard_links;
        } else {
            Status copied = copy_into_profile(src, target, rel_path);
            if (!copied.ok()) return std::move(copied).error().context(fmt::format("Cannot copy: {}", rel));
        }
        if (k % 50 == 0 || k == n) send_count(progress, k, n);
    }
    out.files = n;
    send_message(progress, fmt::format("{} files imported ({} hardlinked, the rest copied).", n, out.hard_links));
    return out;
}

Result<std::string> copy_profile(AppConfig& config, std::string_view name, const fs::path& source,
                                 const ProgressCallback& progress, const CancelFlag& cancel) {
    VORDA_TRY_ASSIGN(std::string clean, check_profile_name(name));
    std::error_code ec;
    if (!fs::is_directory(source, ec)) return format_error("Folder does not exist: {}", path_display(source));
    if (!fs::is_directory(source / "BepInEx", ec))
        return format_error("No BepInEx folder in this folder, not a mod profile: {}", path_display(source));
    VORDA_TRY_ASSIGN(auto made, new_managed_profile_folder(config.profiles, profiles_folder()));
    auto& [id, folder] = made;

    Status copied = [&]() -> Status {
        VORDA_TRY_ASSIGN(ProfileLock source_lock, profile_lock(source));
        VORDA_TRY_ASSIGN(ProfileLock target_lock, profile_lock(folder));
        auto r = collect_profile_files(source, folder, progress, cancel);
        // Released in reverse order: the new folder's lock first.
        target_lock = ProfileLock();
        source_lock = ProfileLock();
        if (!r.ok()) return std::move(r).error();
        return {};
    }();
    if (!copied.ok()) {
        Status removed = remove_file_or_tree(folder);
        if (!removed.ok())
            log_line(fmt::format("Cannot delete the half-copied profile folder ({}): {}", path_display(folder),
                                 removed.error().full()));
        return std::move(copied).error();
    }

    Profile record = new_profile_record(id, clean, folder);
    for (const auto& p : config.profiles) {
        if (p.bepinex_pack && same_path(p.path, source)) {
            record.bepinex_pack = p.bepinex_pack;
            break;
        }
    }
    if (!record.bepinex_pack) {
        auto gale = read_gale_profiles(gale_dir());
        if (!gale.ok()) {
            log_line(fmt::format("Cannot read Gale profiles: {}", gale.error().full()));
        } else {
            for (const auto& g : gale.value()) {
                if (g.from_database && same_path(g.path, source)) {
                    record.bepinex_pack = gale_bepinex_version(g);
                    break;
                }
            }
        }
    }
    add_profile(config, std::move(record));
    return id;
}

Result<std::string> copy_profile_by_id(AppConfig& config, std::string_view id, std::string_view name,
                                       const ProgressCallback& progress, const CancelFlag& cancel) {
    const Profile* found = config.find_profile(id);
    if (!found) return format_error("No such profile: {}", id);
    Profile source = *found;
    VORDA_TRY_ASSIGN(std::string new_id, copy_profile(config, name, source.path, progress, cancel));
    if (Profile* p = config.find_profile(new_id)) {
        p->custom_args = source.custom_args;
        if (source.bepinex_pack) p->bepinex_pack = source.bepinex_pack;
    }
    return new_id;
}

}  // namespace vorda
