/*
 * Turns a folder that already exists into a profile record, keeps Gale-kind records in step with
 * Gale's database, and opens a folder in the file manager. Adding a folder first settles whether
 * it belongs to Gale, then looks for a listed profile at the same place, and makes a new record
 * when there is none. Importing a Gale profile shares that lookup, the target check and the
 * read-only marking. The functions change the config or profile list they are handed, and new
 * records of Gale kind get allow_write off.
 */
#include "profiles/folders.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "lib/applog.hpp"
#include "lib/autostart.hpp"
#include "lib/paths.hpp"
#include "lib/pathutil.hpp"
#include "lib/process.hpp"
#include "profiles/profile_copy.hpp"
#include "profiles/profiles.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

constexpr const char* kGaleOwnFolder =
    "This folder is Gale's own folder or part of it and cannot be a profile. Your Gale profiles are in the \"Your Gale "
    "profiles\" list below.";
constexpr const char* kInsideGaleProfile =
    "This folder is part of a Gale profile and cannot be a separate profile. Add the Gale profile itself instead (in "
    "the \"Your Gale profiles\" list below).";
constexpr const char* kContainsGaleProfiles =
    "This folder contains Gale profiles and cannot be a profile itself. Pick a specific profile folder.";
constexpr const char* kOwnProfileFolder = "This is an VORDA profile folder – pick it from the list on the left.";

// stat follows links, so a link to a folder counts as a folder. A stat that fails for another
// reason, such as a missing permission, also answers false.
bool is_dir_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_following(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// An empty path counts as the root, so check_profile_target refuses it as well. "/" has a root and
// nothing after it, while "/home" has the relative part "home" and is not the root.
bool is_root(const fs::path& p) { return p.empty() || (p.has_root_path() && p.relative_path().empty()); }

// The listed profile at a folder: same bytes or components first, then the same place.
Profile* find_listed(std::vector<Profile>& profiles, const fs::path& folder) {
    // Two passes, so that an exact spelling wins over an alias listed earlier: with a link to /x
    // first and /x itself second, asking for /x gives the second. The pointer leads into the
    // vector and must not be used after a profile is added.
    for (auto& p : profiles)
        if (same_path_spelling(p.path, folder)) return &p;
    for (auto& p : profiles)
        if (same_path(p.path, folder)) return &p;
    return nullptr;
}

std::string unique_id(const std::vector<Profile>& profiles) {
    while (true) {
        std::string id = random_hex_id();
        bool taken = false;
        for (const auto& p : profiles) taken = taken || p.id == id;
        if (!taken) return id;
    }
}

// Folders that can never be a profile another program or a database row
// points us at: the root, the home folder, and this program's own folders.
Status check_profile_target(const fs::path& canonical) {
    fs::path home = home_dir();
    if (is_root(canonical) || (!home.empty() && same_path(home, canonical)))
        return format_error("Cannot be the target folder: {}", path_display(canonical));
    // Tested before the folders below, so that a folder within profiles_folder() gets the message
    // that sends the user to the list.
    if (real_path_is_within(canonical, profiles_folder())) return format_error(kOwnProfileFolder);
    for (const fs::path& own : {config_dir(), data_dir(), cache_dir()})
        if (real_path_is_within(canonical, own)) return format_error("Cannot be the target folder: {}", path_display(canonical));
    return {};
}

// What decide_folder found out. A gale_id of -1 with is_gale set means that the folder was
// recognised by its location alone, without a database row; version is filled in for a database
// match only.
struct GaleDecision {
    bool is_gale = false;
    int64_t gale_id = -1;
    std::string gale_name;
    std::optional<std::string> version;
};

// Answers Gale profile, ordinary folder (is_gale false), or an error for a folder that cannot
// stand as a profile. The database match has to come first: a profile within gale_dir() would
// otherwise run into the refusal for Gale's own folder.
Result<GaleDecision> decide_folder(const fs::path& folder, const std::vector<GaleProfile>& gale_profiles) {
    GaleDecision d;
    for (const auto& g : gale_profiles) {
        if (g.from_database && same_path(g.path, folder)) {
            d.is_gale = true;
            d.gale_id = g.id;
            d.gale_name = g.name;
            d.version = gale_bepinex_version(g);
            return d;
        }
    }
    fs::path c = canonical_or_given(folder);
    std::vector<fs::path> gale_folders{gale_profiles_dir()};
    for (const auto& g : gale_profiles) {
        if (!g.from_database) continue;
        fs::path parent = g.path.parent_path();
        // A row at /a/profiles/One makes /a/profiles a Gale folder, so /a/profiles/Two counts as
        // Gale even without a row. A row at /games/One adds nothing, or else its unrelated
        // neighbours in /games would turn read-only.
        if (parent.filename() == "profiles") gale_folders.push_back(parent);
    }
    fs::path name = c.filename();
    // A path that could not be resolved may still end in a slash, "." or "..". Its parent_path()
    // is then not the folder that holds it, so the location test is left out.
    if (!is_root(c) && !name.empty() && name != "." && name != "..") {
        fs::path parent = c.parent_path();
        for (const auto& gf : gale_folders) {
            if (same_path(parent, gf)) {
                d.is_gale = true;
                d.gale_id = -1;
                d.gale_name = lossy_utf8_text(name.native());
                return d;
            }
        }
    }
    auto refuse = [&](const char* text) { return format_error("{} ({})", text, path_display(folder)); };
    // Direct children of a Gale profiles folder have returned by now; what is left within
    // gale_dir() is no profile.
    if (real_path_is_within(folder, gale_dir())) return refuse(kGaleOwnFolder);
    for (const auto& g : gale_profiles) {
        if (!g.from_database || g.folder_missing) continue;
        // Both directions are refused: with a Gale profile at /g/One, /g/One/BepInEx lies inside
        // it and /g contains it. Either one would give a second profile a hold on the same files.
        if (real_path_is_within(folder, g.path)) return refuse(kInsideGaleProfile);
        if (real_path_is_within(g.path, folder)) return refuse(kContainsGaleProfiles);
    }
    return d;
}

}  // namespace

// A hint for the folder picker, tested from the certain cases to the vague one; nullopt means
// nothing to warn about. add_profile_folder makes its own checks and does not consult this.
std::optional<std::string> profile_folder_warning(const fs::path& folder) {
    if (!is_dir_following(folder)) return std::string("The folder does not exist.");
    fs::path home = home_dir();
    if (is_root(folder) || (!home.empty() && same_path_spelling(folder, home)))
        return std::string("Cannot be the target folder.");
    if (is_dir_following(folder / "BepInEx")) return std::nullopt;
    if (is_regular_following(folder / "Lethal Company.exe")) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    // An empty folder is fine. The error has to be tested too, because an iterator that failed to
    // open equals the end iterator and would pass for an empty folder.
    if (!ec && it == fs::directory_iterator()) return std::nullopt;
    return std::string(
        "This folder does not look like a Gale profile or the game folder. The app only manages the BepInEx folder and "
        "the doorstop files, but double-check the location!");
}

// A managed profile is left alone and answers false, which import_profile turns into an error. A
// profile already of Gale kind keeps its id and name; follow_moved_gale_profiles refreshes those.
bool mark_gale_read_only(Profile& profile, int64_t gale_id, const std::string& gale_name,
                         const std::optional<std::string>& bepinex_version) {
    switch (profile.kind.type) {
    case ProfileKind::Type::Managed: return false;
    case ProfileKind::Type::Gale: return true;
    case ProfileKind::Type::Folder:
        log_line(fmt::format("{}: the folder is a Gale profile ({}), now read-only", profile.name, gale_name));
        profile.kind = ProfileKind::gale(gale_id, gale_name);
        profile.allow_write = false;
        // A version already on record is kept; Gale's fills the gap only.
        if (!profile.bepinex_pack) profile.bepinex_pack = bepinex_version;
        return true;
    }
    return false;
}

// The name must be valid and the folder not refused even when the folder is already listed; the
// listed profile then keeps its own name. A new record stores the resolved path, not the one
// typed.
Result<std::string> add_profile_folder(AppConfig& config, std::string_view name, const fs::path& folder,
                                       const std::vector<GaleProfile>& gale_profiles) {
    VORDA_TRY_ASSIGN(std::string clean, check_profile_name(name));
    VORDA_TRY_ASSIGN(GaleDecision d, decide_folder(folder, gale_profiles));
    if (Profile* listed = find_listed(config.profiles, folder)) {
        // The answer does not matter here: the listed profile's id is returned whatever its kind.
        if (d.is_gale) (void)mark_gale_read_only(*listed, d.gale_id, d.gale_name, d.version);
        return listed->id;
    }
    if (!is_dir_following(folder)) return format_error("Folder does not exist: {}", path_display(folder));
    fs::path c = canonical_or_given(folder);
    VORDA_TRY(check_profile_target(c));

    Profile p = new_profile_record(unique_id(config.profiles), clean, c);
    if (d.is_gale) {
        p.kind = ProfileKind::gale(d.gale_id, d.gale_name);
        p.allow_write = false;
        p.bepinex_pack = d.version;
    } else {
        p.kind = ProfileKind::folder();
        p.allow_write = true;
    }
    // Copied first, because the record is moved into the config on the next line.
    std::string id = p.id;
    add_profile(config, std::move(p));
    return id;
}

// Unlike add_profile_folder, this fails when the folder is listed as a managed profile, since that
// one cannot become a Gale profile. The path is stored as Gale spells it.
Result<std::string> import_profile(AppConfig& config, const GaleProfile& gale) {
    int64_t gale_id = gale.from_database ? gale.id : -1;
    if (Profile* listed = find_listed(config.profiles, gale.path)) {
        if (mark_gale_read_only(*listed, gale_id, gale.name, gale_bepinex_version(gale))) return listed->id;
        return format_error("This folder is already an VORDA managed profile: {}", path_display(listed->path));
    }
    if (gale.folder_missing || !is_dir_following(gale.path))
        return format_error("Gale profile folder not found: {}", path_display(gale.path));
    // The folder comes from Gale's database: it gets the refusals of a folder
    // the user adds.
    VORDA_TRY(check_profile_target(canonical_or_given(gale.path)));

    auto clean = check_profile_name(gale.name);
    Profile p = new_profile_record(unique_id(config.profiles), clean.ok() ? clean.value() : std::string("Gale profile"),
                                   gale.path);
    p.kind = ProfileKind::gale(gale_id, gale.name);
    p.allow_write = false;
    p.bepinex_pack = gale_bepinex_version(gale);
    std::string id = p.id;
    add_profile(config, std::move(p));
    return id;
}

std::vector<std::string> follow_moved_gale_profiles(std::vector<Profile>& profiles,
                                                    const std::vector<GaleProfile>& gale_profiles) {
    std::vector<std::string> moved;
    for (auto& p : profiles) {
        if (!p.kind.is_gale()) continue;
        const GaleProfile* g = nullptr;
        // The database id decides when there is one. A profile recorded with -1 is matched by its
        // path, then by its name, and takes over the row's id below, so later calls match it by
        // id.
        if (p.kind.gale_id != -1) {
            for (const auto& x : gale_profiles)
                if (x.from_database && x.id == p.kind.gale_id) { g = &x; break; }
        } else {
            for (const auto& x : gale_profiles)
                if (x.from_database && same_path_spelling(x.path, p.path)) { g = &x; break; }
            if (!g)
                for (const auto& x : gale_profiles)
                    if (x.from_database && x.name == p.kind.gale_name) { g = &x; break; }
        }
        if (!g) continue;
        bool same_folder = same_path_spelling(g->path, p.path);
        bool same_name = g->name == p.kind.gale_name;
        // A row that differs in both path and name is not taken for this profile while the
        // profile's folder still exists. One at /g/A named A is skipped if its row now says B at
        // /g/B, but followed if only the name or only the path changed, or if /g/A is gone.
        if (is_dir_following(p.path) && !same_folder && !same_name) {
            log_line(fmt::format("Gale profile #{} ({}) does not match profile {} ({}), skipped", g->id, g->name, p.name,
                                 path_display(p.path)));
            continue;
        }
        // The new path gets the same refusals as an added folder. A refused one leaves the whole
        // record as it was, id and name included.
        if (!same_folder && !g->folder_missing) {
            Status allowed = check_profile_target(canonical_or_given(g->path));
            if (!allowed.ok()) {
                log_line(fmt::format("{}: Gale profile moved to a folder that cannot be a profile, not followed: {}",
                                     p.name, allowed.error().full()));
                continue;
            }
        }
        p.kind.gale_id = g->id;
        p.kind.gale_name = g->name;
        // When Gale's folder is missing, the id and name are still refreshed but the old path
        // stays, and the profile is not reported as moved.
        if (!same_folder && !g->folder_missing) {
            log_line(fmt::format("{}: Gale profile moved {} → {}", p.name, path_display(p.path), path_display(g->path)));
            p.path = g->path;
            moved.push_back(p.id);
        }
    }
    return moved;
}

Status open_folder(const fs::path& folder) {
    if (!is_dir_following(folder)) return format_error("Folder does not exist: {}", path_display(folder));
    // spawn looks the opener up in the absolute PATH entries only: an empty or
    // relative entry would run whatever "xdg-open" the working folder holds.
    // One absolute path: a relative one starting with "-" would be read as an option.
    std::error_code ec;
    fs::path absolute = fs::absolute(folder, ec);
    if (ec) return io_error("Cannot open: {}", folder, ec);
    SpawnOptions opts;
    opts.program = "xdg-open";
    opts.args.push_back(absolute.native());
    opts.stdin_mode = opts.stdout_mode = opts.stderr_mode = StdioMode::Null;
    auto child = spawn(opts);
    if (!child.ok()) return std::move(child).error().context("Cannot launch: xdg-open");
    // Starting a thread can throw, and the opener is running by then, so that still counts as
    // success. The thread is detached: the opener's exit status reaches nobody.
    try {
        // Reaps the child so that it leaves no zombie.
        std::thread([c = std::move(child).value()]() mutable { (void)wait_child(c); }).detach();
    } catch (...) {
        // Without a waiter the child is reaped when this process ends.
    }
    return {};
}

}  // namespace vorda
