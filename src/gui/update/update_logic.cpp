/*
 * Turns profile, manifest and plan data into the decisions and texts the Update page shows,
 * keeping no state between calls. The functions read their arguments and return new values, so no
 * order of calls is needed. A typed pattern that is refused comes back as text in `error` with
 * `pattern` left unset, and the Gale warning text uses the sync source lookup for its last
 * paragraph.
 */
#include "gui/update/update_logic.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/text.hpp"
#include "profiles/profile_copy.hpp"
#include "scope/scope.hpp"

namespace vorda {

bool is_stale_check(const std::optional<std::chrono::steady_clock::time_point>& changed_at,
                    std::chrono::steady_clock::time_point requested) {
    // Without a recorded change the result counts as current, whatever the request time.
    return changed_at && *changed_at >= requested;
}

KeptPatternInput read_kept_pattern(std::string_view typed) {
    KeptPatternInput out;
    std::string p(trim_unicode(typed));
    if (p.empty()) {
        out.error = std::string(tr("Type a pattern."));
        return out;
    }
    // Must run before the path checks so that they see Windows separators: `..\plugins` becomes
    // `../plugins`, whose first slice is then refused. A name such as `a..b` passes, because whole
    // slices are compared.
    std::replace(p.begin(), p.end(), '\\', '/');
    bool escapes = p.front() == '/' || p.find(':') != std::string::npos;
    for (std::string_view part : split_to_slices(p, '/'))
        if (part == "..") escapes = true;
    if (escapes) {
        out.error = std::string(tr("Give a path inside the profile folder (e.g. BepInEx/config/something.cfg)."));
        return out;
    }
    p = std::string(trim_unicode(p));
    // A pattern starting with `#` is stored without being compiled as a glob; others must compile,
    // or the reason is returned.
    if (p.empty() || p.front() != '#') {
        auto compiled = pattern_list_glob_set({p});
        if (!compiled.ok()) {
            out.error = std::string(tr("Invalid pattern")) + ": " + compiled.error().full();
            return out;
        }
    }
    out.pattern = std::move(p);
    return out;
}

std::vector<std::string> overwritten_config_paths(const std::vector<PlannedFile>& download) {
    std::vector<std::string> out;
    for (const auto& f : download)
        if (!f.new_ && f.path.rfind("BepInEx/config/", 0) == 0) out.push_back(f.path);
    return out;
}

PlanCounts plan_counts(const UpdatePlan& plan) {
    PlanCounts c;
    // Files are counted per entry but bytes per distinct hash: two downloads of 100 bytes sharing
    // a hash and a third of 50 give 3 files and 150 bytes. The views point into `plan`, which
    // outlives the set.
    std::set<std::string_view> seen;
    for (const auto& f : plan.download) {
        (f.new_ ? c.added : c.modified)++;
        if (!seen.insert(f.sha256).second) continue;
        // Compares with the room left, because adding first would wrap around.
        c.bytes = f.size > std::numeric_limits<uint64_t>::max() - c.bytes ? std::numeric_limits<uint64_t>::max()
                                                                           : c.bytes + f.size;
    }
    c.deleted = plan.delete_.size();
    return c;
}

std::vector<ModRef> sorted_pack_mods(const std::vector<ModRef>& mods) {
    std::vector<std::pair<std::string, ModRef>> keyed;
    keyed.reserve(mods.size());
    // Lower-cases each key once, not at every comparison.
    for (const auto& m : mods) keyed.emplace_back(to_lower_unicode(m.key()), m);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<ModRef> out;
    out.reserve(keyed.size());
    for (auto& [k, m] : keyed) out.push_back(std::move(m));
    return out;
}

std::string pack_heading(const Link& link) {
    // Trimming serves the blank test alone; the name is returned as written.
    if (link.pack && !trim_unicode(*link.pack).empty()) return *link.pack;
    return link.remote.repo;
}

std::string manifest_details_line(const Manifest& m) {
    std::vector<std::string> parts;
    if (m.author && !m.author->empty()) parts.push_back(std::string(tr("uploaded by")) + ": " + *m.author);
    // A date that cannot be read is left out of the line.
    if (auto t = local_time_or_error(trim_unicode(m.created))) parts.push_back(format_local(*t, "%Y.%m.%d. %H:%M"));
    if (m.bepinex_pack) parts.push_back("BepInExPack " + *m.bepinex_pack);
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) out += (i ? " · " : "") + parts[i];
    return out;
}

std::optional<std::string> gale_overwrite_source(const std::optional<std::vector<GaleProfile>>& gale,
                                                 const std::filesystem::path& folder) {
    if (!gale) return std::nullopt;
    for (const auto& g : *gale) {
        if (!same_path(g.path, folder)) continue;
        // A matching folder that fails this test does not end the search; a later entry for the
        // same folder can still answer.
        if (g.synced_from && g.pull_before_launch) return g.synced_from;
    }
    return std::nullopt;
}

std::string gale_write_warning_text(const std::optional<std::vector<GaleProfile>>& gale, const Profile& profile) {
    std::string text = fill_placeholder(
        tr("The update rewrites the files of the “{name}” Gale profile directly. Gale will not see the changes in "
           "its own list.\n\nIt is safer to make your own copy of it (Profiles ➡ Import as a copy)."),
        "{name}", profile.name);
    if (auto src = gale_overwrite_source(gale, profile.path))
        text += "\n\n" + fill_placeholder(tr("Gale may overwrite this profile on launch (synced from: {})."), "{}", *src);
    return text;
}

}  // namespace vorda
