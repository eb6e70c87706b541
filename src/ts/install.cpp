/*
 * Installs a package zip into a profile so that a failure can be undone. install_package_zip maps
 * the entries to target paths, extracts them into a staging folder, syncs them, moves the old
 * files aside and then renames the new ones into place. InstallTransaction records each rename;
 * undo plays the records back in reverse, and the destructor deletes the staging folder unless a
 * backup could not be returned. Up to the first move of an old file, an error needs only that
 * destructor; from then on undo must run before returning. A BepInEx pack is laid out from the
 * profile root, other mods by folder name and key.
 */
#include "ts/install.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/clock.hpp"
#include "lib/pathutil.hpp"
#include "lib/durable.hpp"
#include "lib/pool.hpp"
#include "lib/fsutil.hpp"
#include "lib/unique_fd.hpp"
#include "profiles/profile_fs.hpp"
#include "scope/scope.hpp"
#include "lib/text.hpp"
#include "ts/mod_folders.hpp"
#include "ts/zip_read.hpp"

namespace vorda {

namespace fs = std::filesystem;

// Turns a name in code page 437 into UTF-8. Bytes below 0x80 are passed on as they are; the others
// index the table from 0x80, so 0x80 takes entry 0 and 0xFF entry 127. Every byte has an entry, so
// the conversion cannot fail.
std::string cp437_to_utf8(std::string_view bytes) {
    static const uint16_t high[128] = {
        0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
        0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
        0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
        0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
        0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
        0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
        0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        append_utf8(out, c < 0x80 ? c : high[c - 0x80]);
    }
    return out;
}

namespace {

// One folder name a package may use and where its content goes. With key_subfolder the files get a
// folder of their own named by the mod's key; config files are placed directly in the common
// folder.
struct TargetRow {
    const char* folder;
    const char* target;
    bool key_subfolder;
};

// The order matters: map_zip_target uses row 0 as the default, sets row 2 for ".mm.dll" files and
// loops over exactly 5 rows.
constexpr TargetRow kRows[5] = {
    {"plugins", "BepInEx/plugins", true},
    {"patchers", "BepInEx/patchers", true},
    {"monomod", "BepInEx/monomod", true},
    {"core", "BepInEx/core", true},
    {"config", "BepInEx/config", false},
};

// Zips made on Windows may use backslashes, so both kinds separate. Empty parts and "." vanish,
// which also strips a leading slash: "/a\.\b//c" gives a, b, c. ".." is kept for the caller to
// deal with.
std::vector<std::string> split_components(std::string_view name) {
    std::string n(name);
    for (char& c : n)
        if (c == '\\') c = '/';
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= n.size(); ++i) {
        if (i == n.size() || n[i] == '/') {
            std::string part = n.substr(start, i - start);
            if (!part.empty() && part != ".") out.push_back(std::move(part));
            start = i + 1;
        }
    }
    return out;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += '/';
        out += p;
    }
    return out;
}

}  // namespace

// The first component that names a known folder decides the target, and what follows it is kept.
// With key K, "Lamp/plugins/sub/x.dll" becomes "BepInEx/plugins/K/sub/x.dll" and
// "Lamp/config/x.cfg" becomes "BepInEx/config/x.cfg". Without a match only the file name survives:
// "Lamp/docs/a.txt" becomes "BepInEx/plugins/K/a.txt". None means the entry is to be skipped.
std::optional<std::string> map_zip_target(std::string_view entry_name, std::string_view key, const fs::path& profile) {
    std::vector<std::string> comps = split_components(entry_name);
    std::vector<std::string> stack;
    int row = -1;
    size_t match_at = 0;
    for (size_t i = 0; i < comps.size(); ++i) {
        const std::string& c = comps[i];
        // Steps back one level and has no effect at the top. This covers only the components up to
        // the match; later ones are copied as they stand, and check_manifest_path decides about
        // the finished target.
        if (c == "..") {
            if (!stack.empty()) stack.pop_back();
            continue;
        }
        stack.push_back(c);
        for (int r = 0; r < 5; ++r)
            if (ascii_iequals(c, kRows[r].folder)) {
                row = r;
                break;
            }
        // Applies only when no folder name matched. As the file is normally the last component,
        // "a/x.mm.dll" then takes the branch below and ends as "BepInEx/monomod/K/x.mm.dll".
        if (row < 0 && c.size() >= 7 && c.compare(c.size() - 7, 7, ".mm.dll") == 0) row = 2;
        if (row >= 0) {
            match_at = i;
            break;
        }
    }
    std::vector<std::string> parts;
    // A match on the last component has nothing behind it, so it is the file itself: a file named
    // "core" goes to "BepInEx/core/K/core" through the other branch.
    if (row >= 0 && match_at + 1 < comps.size()) {
        parts.push_back(kRows[row].target);
        if (kRows[row].key_subfolder) parts.emplace_back(key);
        for (size_t i = match_at + 1; i < comps.size(); ++i) parts.push_back(comps[i]);
    } else {
        if (row < 0) row = 0;
        // Nothing is left to name a file, as for "a/..".
        if (stack.empty()) return std::nullopt;
        parts.push_back(kRows[row].target);
        if (kRows[row].key_subfolder) parts.emplace_back(key);
        parts.push_back(stack.back());
    }
    std::string target = join(parts);
    // A refused target drops this one entry with a log line; the rest of the package is still
    // installed.
    if (!check_manifest_path(target, profile).ok()) {
        log_line(fmt::format("Skipped (invalid target): {} -> {}", entry_name, target));
        return std::nullopt;
    }
    return target;
}

// Removes the pack's outer folder: "BepInExPack/winhttp.dll" becomes "winhttp.dll" in the profile
// root. Entries at the top of the zip, such as "manifest.json", have no such folder and are
// skipped.
std::optional<std::string> bepinex_pack_target(std::string_view entry_name, const fs::path& profile) {
    std::vector<std::string> comps = split_components(entry_name);
    if (comps.size() < 2) return std::nullopt;
    comps.erase(comps.begin());
    std::string target = join(comps);
    if (!check_manifest_path(target, profile).ok()) {
        log_line(fmt::format("Skipped (BepInExPack, outside the managed area): {}", entry_name));
        return std::nullopt;
    }
    return target;
}

namespace {

constexpr size_t kChunk = 65536;

// Numbers serve as staging names, so neither the length nor the characters of a target matter
// there. Backups carry a prefix ("bak-000012"), which keeps them apart from the staged file
// "000012".
std::string six_digits(size_t n) { return fmt::format("{:06}", n); }

enum class Kind { Missing, Folder, Other };

// Uses lstat, so a link to a folder is Other and not Folder, and a dangling link still counts as
// present. Any lstat failure is reported as Missing.
Kind look_nofollow(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return Kind::Missing;
    return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

// Working state and undo journal of one install; the destructor is the
// clean-up of the staging folder.
class InstallTransaction {
public:
    // Does no file work itself. The staging folder must already exist, and from here on it belongs
    // to this object.
    InstallTransaction(fs::path profile, fs::path staging, fs::path staging_root)
        : profile_(std::move(profile)), staging_(std::move(staging)), staging_root_(std::move(staging_root)) {}
    // A copy would delete the same staging folder a second time, possibly while the other object
    // still keeps backups in it.
    InstallTransaction(const InstallTransaction&) = delete;
    InstallTransaction& operator=(const InstallTransaction&) = delete;
    ~InstallTransaction() { end(); }

    const fs::path& profile() const { return profile_; }
    const fs::path& staging() const { return staging_; }

    std::vector<std::pair<fs::path, std::string>> staged;        // staged file, target
    std::vector<std::string> placed;                             // targets, in placing order
    std::vector<std::pair<std::string, fs::path>> file_backups;  // target, backup
    std::vector<std::pair<fs::path, fs::path>> moves;            // former path, backup
    InstallOutcome outcome;
    // Set by put_back and read by end(): the staging folder may then hold the only copy of an old
    // file.
    bool rollback_incomplete = false;

    // New files go first, so that the old ones find their names free; then the replaced files
    // return, and last the moved ones. The key makes it delete the mod's folders, so it may be
    // passed only after the old folders were moved away, or they would be deleted too.
    void undo(const std::optional<std::string>& key) {
        for (auto it = placed.rbegin(); it != placed.rend(); ++it) (void)remove_file_in_profile(profile_, *it);
        if (key) {
            auto r = delete_mod_folders(profile_, *key);
            if (!r.ok()) log_line(fmt::format("Rollback {}: {}", *key, r.error().full()));
        }
        for (auto it = file_backups.rbegin(); it != file_backups.rend(); ++it)
            put_back(it->second, profile_ / it->first);
        for (auto it = moves.rbegin(); it != moves.rend(); ++it) put_back(it->second, it->first);
        placed.clear();
        file_backups.clear();
        moves.clear();
    }

private:
    // The way back goes through the profile's folders without following
    // links, like the placing did: a folder swapped for a link meanwhile
    // keeps the backup in the staging folder instead of sending it elsewhere.
    void put_back(const fs::path& backup, const fs::path& former) {
        // EXDEV stands for a path that is not below the profile, or is the profile itself; such a
        // backup is left where it is.
        std::optional<std::string> inside = path_relative_within(former, profile_);
        auto fail = [&](const Error& e) {
            log_line(fmt::format("Rollback failed: {} -> {}: {}", path_display(backup), path_display(former), e.full()));
            rollback_incomplete = true;
        };
        if (!inside || inside->empty()) return fail(Error::from_errno(EXDEV));
        fs::path rel(*inside);
        auto dir = open_dir_in_profile(profile_, rel.parent_path(), false);
        if (!dir.ok()) return fail(dir.error());
        // The destination is named relative to the folder just opened, so its parent path is not
        // resolved again between opening and renaming.
        if (::renameat(AT_FDCWD, backup.c_str(), dir->get(), rel.filename().c_str()) != 0)
            return fail(Error::from_errno(errno));
    }

    // Runs on success as well as on failure. After a successful install this is the point where
    // the backups of the old version are deleted.
    void end() {
        if (rollback_incomplete) {
            log_line(fmt::format("The rollback didn't fully succeed; the old files were left here: {}",
                                 path_display(staging_)));
            return;
        }
        // The error code version is used because a destructor must not throw. The rmdir calls that
        // follow remove only empty folders, so a staging root that still holds another install's
        // folder stays.
        std::error_code ec;
        fs::remove_all(staging_, ec);
        ::rmdir(staging_root_.c_str());
        ::rmdir((profile_ / kLegacyStagingDirName).c_str());
    }

    fs::path profile_;
    fs::path staging_;
    fs::path staging_root_;
};

// Without a random source the name comes from the clock and the process:
// it only has to differ from other installs' staging folders.
std::string staging_name() {
    // 8 bytes give a name of "ts-" and 16 hex digits.
    uint8_t bytes[8];
    if (!try_random_bytes(bytes, sizeof bytes)) {
        int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wall_now().time_since_epoch()).count();
        // The process id separates two processes that read the same clock value.
        uint64_t v = (ns > 0 ? static_cast<uint64_t>(ns) : 0) ^ static_cast<uint64_t>(::getpid());
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(v >> (8 * i));
    }
    return "ts-" + to_hex(bytes, sizeof bytes);
}

// Moves the staged file into place at target, backing up what is there.
Status place_one(InstallTransaction& tx, size_t i, const fs::path& staged, const std::string& target) {
    // Targets were checked while mapping, but the extraction lies in between and the profile may
    // have changed since.
    VORDA_TRY(check_manifest_path(target, tx.profile()));
    VORDA_TRY(create_dirs_for_file_in_profile(tx.profile(), target));
    fs::path rel(target);
    // Everything after this works on the open folder and a bare file name, so a parent folder
    // swapped for a link in the meantime doesn't redirect the renames.
    VORDA_TRY_ASSIGN(UniqueFd dir, open_dir_in_profile(tx.profile(), rel.parent_path(), false));
    std::string name = rel.filename().string();
    fs::path dest = tx.profile() / rel;
    struct stat st {};
    // Without following links, so an existing link is itself moved to the backup and the file it
    // points to stays untouched.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode))
            return Error(fmt::format("A folder exists where a file should be: {}", path_display(dest)));
        // The index i is unique within the install, so no backup overwrites another.
        fs::path backup = tx.staging() / ("bak-" + six_digits(i));
        if (::renameat(dir.get(), name.c_str(), AT_FDCWD, backup.c_str()) != 0)
            return io_error("Cannot write: {}", dest, errno);
        // Recorded before the next rename: if that one fails, undo already knows about the file
        // that was moved away.
        tx.file_backups.emplace_back(target, backup);
    }
    if (::renameat(AT_FDCWD, staged.c_str(), dir.get(), name.c_str()) != 0)
        return io_error("Cannot write: {}", dest, errno);
    tx.placed.push_back(target);
    return {};
}

}  // namespace

// The flag from ZipArchive::open selects the message, so a damaged download reads differently from
// a file that cannot be opened. fmt::runtime is needed because the format text is chosen at run
// time.
Result<ZipArchive> open_package_zip(const fs::path& zip_path) {
    bool not_a_zip = false;
    auto opened = ZipArchive::open(zip_path, &not_a_zip);
    if (!opened.ok()) {
        std::string tmpl = not_a_zip ? "Corrupt zip: {}" : "Cannot open: {}";
        return std::move(opened).error().context(fmt::format(fmt::runtime(tmpl), path_display(zip_path)));
    }
    return opened;
}

// The package name is checked before its key is used for paths. On success `outcome` tells how
// many files were placed, which existing config files were kept and, for a pack, its version.
Result<InstallOutcome> install_package_zip(const fs::path& profile, const fs::path& zip_path, const ModRef& package,
                                           const std::vector<GeneratedFile>& generated) {
    const std::string full = package.full_name();
    if (!is_valid_ts_name(package)) return Error(fmt::format("Invalid mod id: {}", full));
    const std::string key = package.key();
    const bool is_pack = is_bepinex_pack_key(key);

    VORDA_TRY_ASSIGN(ZipArchive zip, open_package_zip(zip_path));

    // Map the entries; nothing is written yet.
    std::map<std::string, uint64_t> targets;
    const uint64_t count = zip.entry_count();
    for (uint64_t pos = 0; pos < count; ++pos) {
        auto info = zip.entry(pos);
        if (!info.ok()) return std::move(info).error().context(fmt::format("Corrupt zip: {}", path_display(zip_path)));
        const std::string& raw = info->raw_name;
        // Folder entries are left out; place_one creates the folders that files need.
        if (!raw.empty() && (raw.back() == '/' || raw.back() == '\\')) continue;
        // For zips made on Unix the upper 16 bits hold the file mode. Host system 3 is Unix; host
        // 0 is MS-DOS, whose attributes hold no mode, and other hosts count only if the bits are
        // set.
        uint32_t upper = info->external_attributes >> 16;
        bool has_mode = info->opsys != 0 && (info->opsys == 3 || upper != 0);
        // Skips symbolic links, whose type bits are 0xA000. A link with mode 0xA1FF matches, while
        // a regular file with 0x81A4 leaves 0x8000 and goes on.
        if (has_mode && (upper & 0xA000) == 0xA000) continue;
        // Old zip tools store names in code page 437, so a name that isn't valid UTF-8 is read
        // that way.
        std::string name = is_valid_utf8(raw) ? raw : cp437_to_utf8(raw);
        if (!is_valid_utf8(name)) {
            log_line(fmt::format("Skipped (bad file name in the zip): {}", full));
            continue;
        }
        auto target = is_pack ? bepinex_pack_target(name, profile) : map_zip_target(name, key, profile);
        if (!target) continue;
        // Different entries can meet in one target because map_zip_target may drop folders:
        // "a/x.dll" and "b/x.dll" both become the same plugin file. emplace leaves the first in
        // place, so the later position is set by hand.
        auto [it, inserted] = targets.emplace(*target, pos);
        if (!inserted) {
            log_line(fmt::format("{}: multiple entries map to the same path ({}); keeping the later one (#{} -> #{})",
                                 full, *target, it->second, pos));
            it->second = pos;
        }
    }

    for (const GeneratedFile& g : generated) {
        // Unlike a zip entry, a generated file with a bad target ends the install. Erasing the
        // target lets the generated file win over the zip's own and keeps it from being staged
        // twice.
        VORDA_TRY(check_manifest_path(g.target, profile));
        targets.erase(g.target);
    }

    // Staging root and this install's staging folder.
    VORDA_TRY_ASSIGN(fs::path staging_root, make_staging_root(profile));
    fs::path staging = staging_root / staging_name();
    // mkdir fails if the name exists, so two installs cannot end up sharing a staging folder.
    if (::mkdir(staging.c_str(), 0777) != 0) return io_error("Cannot create: {}", staging, errno);
    // Created directly after the folder, so each return from here on cleans it up.
    InstallTransaction tx(profile, staging, staging_root);
    tx.outcome.pack_version = is_pack ? std::optional<std::string>(package.version) : std::nullopt;

    UniqueFd staging_fd(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!staging_fd.valid()) return io_error("Cannot create: {}", staging, errno);

    // Extract in target order into the staging folder.
    std::vector<char> buf(kChunk);
    // Counts the decompressed bytes of the whole package as they are read, not the sizes the zip
    // claims.
    uint64_t total = 0;
    size_t position = 0;
    for (const auto& [target, entry_pos] : targets) {
        // Advances for kept files too, so the numbers may have gaps, and the generated files
        // continue the same count without clashing.
        size_t my_pos = position++;
        std::string lower = ascii_lower(target);
        // Protects settings on an update: a pack keeps any existing ".cfg" file, another mod
        // whatever already exists below BepInEx/config. The comparison uses lower case, while the
        // lookup uses the target as written.
        bool config_rule = is_pack ? (lower.size() >= 4 && lower.compare(lower.size() - 4, 4, ".cfg") == 0)
                                   : lower.rfind("bepinex/config/", 0) == 0;
        if (config_rule && look_nofollow(profile / target) != Kind::Missing) {
            tx.outcome.kept.push_back(target);
            continue;
        }
        auto reader = zip.open_entry(entry_pos);
        if (!reader.ok()) return std::move(reader).error().context(fmt::format("Corrupt zip: {}", path_display(zip_path)));
        std::string staged_name = six_digits(my_pos);
        fs::path staged = staging / staged_name;
        // A fresh name in a folder of our own: never an existing file or link.
        UniqueFd out(::openat(staging_fd.get(), staged_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid()) return io_error("Cannot write: {}", staged, errno);
        for (;;) {
            auto got = reader->read(buf.data(), buf.size());
            if (!got.ok())
                return std::move(got).error().context(
                    fmt::format("Corrupt zip ({}): {}", target, path_display(zip_path)));
            if (*got == 0) break;
            // total never exceeds the limit, so the subtraction cannot wrap, while adding first
            // could.
            if (*got > kMaxInstallBytes - total)
                return Error(fmt::format("The zip decompresses to too much data: {}", path_display(zip_path)));
            total += *got;
            if (int err = write_all(out.get(), std::string_view(buf.data(), *got)))
                return io_error("Cannot write: {}", staged, err);
        }
        start_writeback(out.get());
        // Some file systems report a failed write only at close, so the result must be checked.
        if (int err = out.close()) return io_error("Cannot write: {}", staged, err);
        tx.staged.emplace_back(staged, target);
    }
    // Generated files skip the config rule and the size limit, and so replace an existing file at
    // their target.
    for (const GeneratedFile& g : generated) {
        std::string staged_name = six_digits(position++);
        fs::path staged = staging / staged_name;
        UniqueFd out(::openat(staging_fd.get(), staged_name.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!out.valid()) return io_error("Cannot write: {}", staged, errno);
        if (int err = write_all(out.get(), g.bytes)) return io_error("Cannot write: {}", staged, err);
        if (int err = out.close()) return io_error("Cannot write: {}", staged, err);
        tx.staged.emplace_back(staged, g.target);
    }
    // Every staged byte is on disk before anything in the profile changes.
    {
        std::vector<fs::path> files;
        files.reserve(tx.staged.size());
        for (const auto& item : tx.staged) files.push_back(item.first);
        VORDA_TRY(sync_files(files, kTransferWorkers));
    }

    // Move the old files out of the way.
    std::optional<std::string> undo_key;
    bool was_disabled = false;
    if (is_pack) {
        // Files the new pack brings are backed up by place_one when they are replaced. This loop
        // takes away those it no longer brings, as they would otherwise remain beside the new
        // version. Folders of that name are left alone.
        for (size_t idx = 0; idx < 3; ++idx) {
            std::string name = kDoorstopFiles[idx];
            bool brought = targets.count(name) > 0;
            if (brought) continue;
            fs::path p = profile / name;
            Kind k = look_nofollow(p);
            if (k != Kind::Other) continue;
            fs::path backup = staging / fmt::format("old-root-{}", idx);
            if (::rename(p.c_str(), backup.c_str()) != 0) {
                int err = errno;
                // No key here: undo only has to return what was moved so far, since nothing new
                // has been placed.
                tx.undo(std::nullopt);
                return io_error("Cannot move: {}", p, err);
            }
            tx.moves.emplace_back(p, backup);
            log_line(fmt::format("BepInExPack: removed the old {} (not part of the new package)", name));
        }
    } else {
        // Read before the old folders are moved, while the old files are still there to show the
        // state.
        was_disabled = installed_mod_state(profile, key) == ModState::Disabled;
        VORDA_TRY_ASSIGN(auto folders, mod_folders(profile, key));
        for (size_t i = 0; i < folders.size(); ++i) {
            fs::path backup = staging / fmt::format("old-{}", i);
            // Whole folders are moved, so files that the new version no longer has don't linger.
            if (::rename(folders[i].c_str(), backup.c_str()) != 0) {
                int err = errno;
                tx.undo(std::nullopt);
                return io_error("Cannot move: {}", folders[i], err);
            }
            tx.moves.emplace_back(folders[i], backup);
        }
        // Set only now that all old folders are out of the way; from here on the mod's folders
        // hold new files alone, and undo may delete them.
        undo_key = key;
    }

    // Place the new files.
    for (size_t i = 0; i < tx.staged.size(); ++i) {
        Status s = place_one(tx, i, tx.staged[i].first, tx.staged[i].second);
        if (!s.ok()) {
            tx.undo(undo_key);
            return s.take_error();
        }
    }
    // The new files arrive in their enabled form, so a mod that was off before is switched off
    // again. If that fails, the whole install is undone rather than leaving the mod active.
    if (!is_pack && was_disabled) {
        auto r = rename_mod_files(profile, key, false);
        if (!r.ok()) {
            tx.undo(undo_key);
            return std::move(r).error();
        }
    }
    // Kept config files are not in this number, as they were never staged.
    tx.outcome.files = tx.placed.size();
    InstallOutcome out = std::move(tx.outcome);
    return out;
}

}  // namespace vorda
