/*
 * Gathers a profile's logs, file list, mods and system facts into one zip archive, and offers the
 * log finding and tail reading that this needs. write_diagnostics_zip drives it: list_log_files
 * says which logs to look for, read_log_end gives the decoded end of each, and the report
 * functions build the text of the other entries. The redaction values are collected once, before
 * the first entry is written. The archive grows under a temporary name in the target's folder and
 * gets its final name only when complete, so an error or a cancel leaves no partial archive at the
 * target.
 */
#include "diagnostics/diagnostics.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "lib/applog.hpp"
#include "lib/pathutil.hpp"
#include "auth/credentials.hpp"
#include "launch/discovery.hpp"
#include "lib/fsutil.hpp"
#include "lib/state_file.hpp"
#include "lib/game_running.hpp"
#include "launch/launch.hpp"
#include "lib/localtime.hpp"
#include "mods/mods.hpp"
#include "lib/paths.hpp"
#include "diagnostics/redact.hpp"
#include "ts/zip_write.hpp"
#include "scan/scan.hpp"
#include "scope/scope.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Lines split at line feeds, one carriage return before each removed. A line
// feed ends a line rather than starting an empty one, so a file ending in one
// has no blank last line.
std::vector<std::string> split_lines(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b"; an empty text gives no lines, and a blank line in the middle
    // stays as an empty string. Counts of lines made from this rely on the missing blank last
    // line.
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.emplace_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// A text as a double-quoted string with the escapes of a debug print.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Picked when the program is built, so it names the architecture of this binary and not of the
// machine: a 32-bit x86 build on a 64-bit system reports "x86".
const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "powerpc64";
#else
    return "unknown";
#endif
}

// The first PRETTY_NAME line wins. 12 is the length of "PRETTY_NAME=", so PRETTY_NAME="Some Linux"
// gives Some Linux. A missing or unreadable file, or one without that line, gives none, and the
// system report then leaves out the brackets.
std::optional<std::string> os_pretty_name() {
    auto bytes = read_file(system_path("/etc/os-release"));
    if (!bytes.ok()) return std::nullopt;
    for (const auto& line : split_lines(decode_outside_text(bytes.value(), NotUtf8::Replace).text)) {
        if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
        std::string_view v = std::string_view(line).substr(12);
        while (!v.empty() && v.front() == '"') v.remove_prefix(1);
        while (!v.empty() && v.back() == '"') v.remove_suffix(1);
        return std::string(v);
    }
    return std::nullopt;
}

// Only the Gale kind carries values, written like Gale { gale_id: 7, gale_name: "Main" }; the
// doubled braces are fmt's escape for single ones. The name is quoted so that blanks or quotes in
// it cannot be mistaken for the text around it.
std::string kind_debug(const ProfileKind& k) {
    switch (k.type) {
        case ProfileKind::Type::Managed: return "Managed";
        case ProfileKind::Type::Folder: return "Folder";
        case ProfileKind::Type::Gale:
            return fmt::format("Gale {{ gale_id: {}, gale_name: {} }}", k.gale_id, debug_quoted(k.gale_name));
    }
    return "Managed";
}

// Removes the temporary archive unless released.
class TempFileGuard {
public:
    // An empty path is the disarmed state: release() clears it, and the destructor then removes
    // nothing.
    explicit TempFileGuard(fs::path p) : p_(std::move(p)) {}
    ~TempFileGuard() {
        if (!p_.empty()) ::unlink(p_.c_str());
    }
    void release() { p_.clear(); }

private:
    fs::path p_;
};

// Returns the path of a file that already exists, empty and closed. O_EXCL makes the creation
// itself the test for a free name, so two runs in one folder cannot get the same file. Only a name
// already taken is tried again, at most 16 times; any other error, such as a folder without write
// permission, ends the search at once.
Result<fs::path> create_part_file(const fs::path& dir) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        fs::path p = dir / (".vorda-diag-" + random_alnum(6) + ".part");
        if (UniqueFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)); fd.valid()) return p;
        if (errno != EEXIST) return io_error("Cannot create: {}", p, errno);
    }
    return format_error("Cannot create a temporary file in {}", path_display(dir));
}

// Archive entries need distinct names although logs from different folders may share one. The
// first Player.log becomes "logs/Player.log", the second "logs/2-Player.log", the third
// "logs/3-Player.log". `used` must be the same set for the whole archive. Only the last part of
// the path is used, and "." or ".." is replaced, so an entry stays inside logs/.
std::string log_entry_name(const fs::path& p, std::set<std::string>& used) {
    std::string file = p.has_filename() ? lossy_utf8_text(p.filename().string()) : std::string();
    if (file.empty() || file == "." || file == "..") file = "log.txt";
    std::string name = "logs/" + file;
    for (int i = 2; used.count(name); ++i) name = fmt::format("logs/{}-{}", i, file);
    used.insert(name);
    return name;
}

// The total is summed first because it stands in the heading. Each line below has the hash, the
// size in bytes right-aligned to ten columns, and the path.
std::string files_report(const std::vector<FileEntry>& files) {
    uint64_t total = 0;
    for (const auto& f : files) total += f.size;
    std::string out = fmt::format("{} files, {}\n", files.size(), format_size(total));
    for (const auto& f : files) out += fmt::format("{}  {:>10}  {}\n", f.sha256, f.size, f.path);
    return out;
}

}  // namespace

// ---- Log files ----------------------------------------------------------------------

LogFile new_log_file(std::string label, fs::path path) {
    // The path is kept even when nothing is there, so that a caller can show where the log was
    // expected. stat follows links, and something other than a regular file, such as a folder of
    // that name, counts as absent. The size is the one at this moment; a running game may still
    // add to the log.
    LogFile f;
    f.label = std::move(label);
    f.path = std::move(path);
    struct stat st {};
    if (::stat(f.path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        f.exists = true;
        f.size = static_cast<uint64_t>(st.st_size);
    }
    return f;
}

fs::path proton_locallow_path(const fs::path& steamapps) {
    return steamapps / "compatdata" / std::to_string(kGameAppId) / "pfx/drive_c/users/steamuser/AppData/LocalLow";
}

// Places where the game's LocalLow folder may be, best guess first. None of them is checked for
// existence here.
std::vector<fs::path> proton_locallow_candidates(const std::optional<fs::path>& game_dir) {
    std::vector<fs::path> out;
    if (game_dir) {
        auto parts = path_components(*game_dir);
        bool absolute = game_dir->is_absolute();
        // The Steam layout is steamapps/common/<game>, so the steamapps folder is two levels up:
        // /data/steamapps/common/Game gives /data/steamapps. An absolute path needs one part more
        // because its root counts as a part. A shorter path has no such folder and adds no
        // candidate.
        if (parts.size() >= (absolute ? 3u : 2u)) {
            fs::path grandparent;
            for (size_t i = 0; i + 2 < parts.size(); ++i) grandparent /= parts[i];
            out.push_back(proton_locallow_path(grandparent));
        }
    }
    for (const auto& lib : steam_library_folders()) {
        fs::path c = proton_locallow_path(lib / "steamapps");
        // The game's own library is usually among Steam's library folders too. Comparing by
        // components keeps it from being listed twice, and its first place is kept.
        if (std::none_of(out.begin(), out.end(), [&](const fs::path& p) { return same_path_components(p, c); }))
            out.push_back(c);
    }
    return out;
}

// Looks one level down, at <any folder>/Lethal Company. A folder that is missing or unreadable
// gives an empty list, and an error during the walk ends it with what was found so far. The
// results come in directory order, which is not sorted.
std::vector<fs::path> find_game_data_dirs(const fs::path& locallow) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(locallow, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        fs::path candidate = it->path() / "Lethal Company";
        if (is_dir_followed(candidate)) out.push_back(candidate);
    }
    return out;
}

std::optional<fs::path> search_locallow(const fs::path& locallow) {
    // The known company folders are tried in this order before the others, so they win even when
    // another folder also holds a "Lethal Company".
    for (const char* company : {"ZeekerssRBLX", "Zeekerss"}) {
        fs::path p = locallow / company / "Lethal Company";
        if (is_dir_followed(p)) return p;
    }
    auto found = find_game_data_dirs(locallow);
    if (found.empty()) return std::nullopt;
    // Directory order can differ between systems and runs; taking the smallest path gives the same
    // answer each time for the same folders.
    return *std::min_element(found.begin(), found.end(), path_component_less);
}

// The first candidate with a data folder wins, so the library the game was found in goes before
// the other Steam libraries.
std::optional<fs::path> find_game_log_dir(const std::optional<fs::path>& game_dir) {
    for (const auto& c : proton_locallow_candidates(game_dir))
        if (auto d = search_locallow(c)) return d;
    return std::nullopt;
}

// The main logs are listed even when absent, with `exists` false, so their expected places can be
// shown. The older and previous-run logs are listed only when they are there. A caller that reads
// the files must test `exists`.
std::vector<LogFile> list_log_files(const Profile& profile, const std::optional<fs::path>& game_dir) {
    std::vector<LogFile> out;
    out.push_back(new_log_file("BepInEx (LogOutput.log)", profile.path / "BepInEx" / "LogOutput.log"));
    fs::path app_log = cache_dir() / "vorda.log";
    out.push_back(new_log_file("VORDA", app_log));
    fs::path older = app_log;
    // += appends to the file name and gives "vorda.log.1"; the / operator would make ".1" a file
    // in a folder named vorda.log.
    older += ".1";
    if (LogFile f = new_log_file("VORDA (older)", older); f.exists) out.push_back(std::move(f));
    if (auto dir = find_game_log_dir(game_dir)) {
        out.push_back(new_log_file("Game (Player.log)", *dir / "Player.log"));
        if (LogFile f = new_log_file("Game, previous run (Player-prev.log)", *dir / "Player-prev.log"); f.exists)
            out.push_back(std::move(f));
    } else {
        // With no game log folder found, the entry points to where the log would be under the best
        // candidate.
        auto candidates = proton_locallow_candidates(game_dir);
        fs::path base = candidates.empty() ? fs::path("AppData/LocalLow") : candidates.front();
        out.push_back(new_log_file("Game (Player.log)", base / "ZeekerssRBLX/Lethal Company/Player.log"));
    }
    return out;
}

namespace {

// Little-endian or big-endian. Exactly two bytes must match, so an empty string or a single byte
// is not a BOM.
bool is_utf16_bom(std::string_view bom) { return bom == "\xFF\xFE" || bom == "\xFE\xFF"; }

// The UTF-16 BOM an open file starts with, or empty.
Result<std::string> read_utf16_bom(int fd) {
    char head[2];
    size_t got = 0;
    while (got < sizeof head) {
        // pread leaves the file position alone. It may return fewer bytes than asked, hence the
        // loop; a file shorter than two bytes ends it early, and the result is then empty.
        ssize_t n = ::pread(fd, head + got, sizeof head - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    std::string bom(head, got);
    return is_utf16_bom(bom) ? bom : std::string();
}

}  // namespace

// Reads at most the last `max` bytes. `bom` is filled only when the start was cut off; in a file
// read whole, the BOM is still at the front of `bytes`. read_log_end depends on this difference.
Result<FileTail> read_file_tail(const fs::path& path, uint64_t max) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return io_error("Cannot read: {}", path, errno);
    const int fd = file.get();
    struct stat st {};
    // The size is taken from the open descriptor, so it belongs to the file being read even if the
    // path is replaced meanwhile. Bytes added after this point are not read.
    if (::fstat(fd, &st) != 0) return Error::from_errno(errno);
    uint64_t len = static_cast<uint64_t>(st.st_size);
    FileTail tail;
    uint64_t from = 0;
    if (len > max) {
        tail.truncated = true;
        VORDA_TRY_ASSIGN(tail.bom, read_utf16_bom(fd));
        // For a UTF-16 file of 1002 bytes and a `max` of 501, the start is 501, the middle of a
        // unit, and moves to 502. The tail is then 500 bytes, one less than allowed.
        from = len - max;
        // UTF-16 units start at even offsets, after the two bytes of the BOM.
        if (is_utf16_bom(tail.bom) && from % 2 != 0) ++from;
        if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return Error::from_errno(errno);
    }
    tail.bytes.resize(static_cast<size_t>(len - from));
    size_t got = 0;
    while (got < tail.bytes.size()) {
        ssize_t n = ::read(fd, tail.bytes.data() + got, tail.bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;  // the file shrank meanwhile
        got += static_cast<size_t>(n);
    }
    tail.bytes.resize(got);
    if (tail.truncated && is_utf16_bom(tail.bom) && tail.bytes.size() >= 2) {
        // A low surrogate first is the second half of a character cut off.
        const bool le = tail.bom[0] == '\xFF';
        // The high byte of the first unit is the second byte in little-endian and the first in
        // big-endian. In little-endian a character stored as 3D D8 00 DE and cut in half leaves 00
        // DE; DE lies in DC to DF, so both bytes go.
        const auto hi = static_cast<unsigned char>(tail.bytes[le ? 1 : 0]);
        if (hi >= 0xDC && hi <= 0xDF) tail.bytes.erase(0, 2);
    }
    return tail;
}

std::string log_text_from_bytes(std::string_view bytes) {
    return decode_outside_text(bytes, NotUtf8::Windows1252ByLine).text;
}

// With CutLine::Drop, a cut log loses everything up to and including its first line feed, and
// becomes empty when the tail has none. A log that was not cut keeps its first line under either
// choice.
Result<LogTextTail> read_log_end(const fs::path& path, uint64_t max, CutLine cut) {
    VORDA_TRY_ASSIGN(FileTail tail, read_file_tail(path, max));
    LogTextTail out;
    out.truncated = tail.truncated;
    const bool drop = tail.truncated && cut == CutLine::Drop;
    if (is_utf16_bom(tail.bom)) {
        // A line feed is two bytes here: the cut line is found in the text.
        out.text = log_text_from_bytes(tail.bom + tail.bytes);
        if (drop) {
            size_t nl = out.text.find('\n');
            out.text.erase(0, nl == std::string::npos ? out.text.size() : nl + 1);
        }
        return out;
    }
    // A log in UTF-8 or Windows-1252 reads line by line: the bytes from the
    // cut on read as they would in the whole file.
    std::string_view bytes = tail.bytes;
    if (drop) {
        size_t nl = bytes.find('\n');
        bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
    }
    out.text = log_text_from_bytes(bytes);
    return out;
}

Result<std::string> read_log_text_tail(const fs::path& path, uint64_t max) {
    VORDA_TRY_ASSIGN(LogTextTail tail, read_log_end(path, max, CutLine::Drop));
    // A member of a local is not moved on return by itself; without std::move the whole text would
    // be copied.
    return std::move(tail.text);
}

// The limit in bytes applies before the limit in lines, so very long lines can give fewer than
// `n`. With 120 lines and an `n` of 50, the first 70 are erased.
Result<std::vector<std::string>> read_log_tail(const fs::path& path, size_t n) {
    VORDA_TRY_ASSIGN(std::string text, read_log_text_tail(path, kLogTailBytes));
    std::vector<std::string> lines = split_lines(text);
    if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(n));
    return lines;
}

// A missing, unreadable or blank file all give none; the caller chooses the words for that.
std::optional<std::string> read_doorstop_version(const fs::path& folder) {
    auto bytes = read_file(folder / ".doorstop_version");
    if (!bytes.ok()) return std::nullopt;
    std::string v(trim_unicode(decode_outside_text(bytes.value(), NotUtf8::Windows1252).text));
    if (v.empty()) return std::nullopt;
    return v;
}

// ---- Reports -------------------------------------------------------------------------

void append_report_line(std::string& report, std::string_view label, std::string_view value) {
    report += fmt::format("{}: {}\n", label, value);
}

// Cannot fail: a lookup without a result is written as text such as "?", "none" or "not found", so
// one problem does not cost the rest of the report. `game_dir_problem` is used only when there is
// no game folder.
std::string system_report(size_t profile_count, const Profile& profile, const std::optional<fs::path>& game_dir,
                          const std::optional<std::string>& game_dir_problem) {
    std::string r;
    auto yes_no = [](bool b) { return b ? "yes" : "no"; };
    append_report_line(r, "VORDA", kLibraryNameVersion);
    std::string system = fmt::format("{} {}", "linux", build_arch());
    if (auto name = os_pretty_name()) system += fmt::format(" ({})", *name);
    append_report_line(r, "Rendszer", system);
    append_report_line(r, "Time", format_rfc3339(local_now()));
    append_report_line(r, "Profil", fmt::format("{} [{}]", profile.name, profile.id));
    append_report_line(r, "Profile kind", kind_debug(profile.kind));
    append_report_line(r, "Profil mappa", path_display(profile.path));
    append_report_line(r, "Writable", yes_no(!is_read_only(profile)));
    append_report_line(r, "BepInExPack", profile.bepinex_pack.value_or("?"));
    append_report_line(r, "Custom launch args", profile.custom_args);
    if (!profile.link) {
        append_report_line(r, "Modpack", "none");
    } else {
        const Link& l = *profile.link;
        // Trailing slashes are removed for display, so that joining does not give "server//owner".
        // The login lookup below normalises the original address itself.
        std::string server = l.remote.server;
        while (!server.empty() && server.back() == '/') server.pop_back();
        append_report_line(r, "Modpack", fmt::format("{}/{}/{}", server, l.remote.owner, l.remote.repo));
        append_report_line(r, "Szerep", l.role == Role::Owner ? "Owner" : "Subscriber");
        append_report_line(r, "Installed version", l.installed_version.value_or("\u2013"));
        TokenStore store{config_dir() / "credentials.json"};
        append_report_line(r, "Logged in",
                           stored_login(store, normalize_server_address(l.remote.server)).value_or("no"));
    }
    append_report_line(r, "Profiles", std::to_string(profile_count));
    if (game_dir) {
        append_report_line(r, "Game folder", path_display(*game_dir));
        append_report_line(r, "Proton", yes_no(uses_proton(*game_dir)));
        append_report_line(r, "Doorstop (game folder)", read_doorstop_version(*game_dir).value_or("none"));
        append_report_line(r, "BepInEx in the game folder", yes_no(is_dir_followed(*game_dir / "BepInEx")));
    } else {
        append_report_line(r, "Game folder", fmt::format("not found ({})", game_dir_problem.value_or("")));
    }
    append_report_line(r, "Doorstop (profil)", read_doorstop_version(profile.path).value_or("none (assuming v3)"));
    append_report_line(r, "Flatpak Steam", yes_no(is_flatpak_steam()));
    if (auto steam = find_steam_command(); steam.ok()) {
        // Each word is quoted on its own, so an argument with a blank in it can be told from two
        // arguments.
        std::string words = debug_quoted(steam.value().program);
        for (const auto& a : steam.value().args) words += " " + debug_quoted(a);
        append_report_line(r, "Steam parancs", words);
    } else {
        append_report_line(r, "Steam parancs", fmt::format("? ({})", steam.error().full()));
    }
    append_report_line(r, "Game running", yes_no(is_game_running()));
    // The launch checks need the game folder; without one, no line about warnings appears at all,
    // which differs from "none".
    if (game_dir) {
        auto issues = launch_preflight(profile, *game_dir, false);
        if (issues.empty()) append_report_line(r, "Pre-launch warnings", "none");
        for (const auto& i : issues) append_report_line(r, i.severe ? "Warning (severe)" : "Warning", i.text);
    }
    return r;
}

// Two views of the same mods: what the folders hold and what the modpack's list would be. A failed
// folder scan is noted and the second part still follows, so either can be read without the other.
std::string mods_report(const Profile& profile) {
    std::string out = "# Installed mods (from folders)\n";
    auto scanned = scan_installed_mods(profile.path);
    if (!scanned.ok()) {
        out += fmt::format("Hiba: {}\n", scanned.error().full());
    } else {
        for (const auto& m : scanned.value()) {
            ModRef ref = fill_bepinex_version(m.mod, profile);
            out += fmt::format("{}{}{}  [{}]  {}\n", ref.full_name(), ref.enabled ? "" : " (disabled)",
                               m.local ? " (local, from a zip file)" : "", m.folder, format_size(m.size));
        }
    }
    out += "\n# The modpack's list (mods_for_manifest)\n";
    auto listed = list_profile_mods(profile);
    if (!listed.ok()) {
        out += fmt::format("Hiba: {}\n", listed.error().full());
        return out;
    }
    out += fmt::format("BepInExPack: {}\n", listed->bepinex_pack.value_or("?"));
    for (const auto& m : listed->mods)
        out += fmt::format("{}{}{}\n", m.full_name(), m.enabled ? "" : " (disabled)",
                           listed->is_thunderstore_package(m) ? "" : " (local, from a zip file)");
    return out;
}

// ---- The archive -------------------------------------------------------------------------

Result<fs::path> write_diagnostics_zip(const AppConfig& config, const Profile& profile, const fs::path& target_in,
                                       const ProgressCallback& progress, const CancelFlag& cancel) {
    fs::path target = target_in;
    // A name of our own in the caller's folder never replaces an earlier archive.
    const bool named_here = is_dir_followed(target);
    // A folder as target gets a file name with the local time in it, such as 20250131-184502 for
    // 18:45:02 on 31 January 2025.
    if (named_here)
        target = target / fmt::format("vorda-diagnosztika-{}.zip", format_local(local_now(), "%Y%m%d-%H%M%S"));
    fs::path dir = target.parent_path();
    // A bare file name has no parent path; "." puts the temporary file in the current folder,
    // where the target will be too.
    if (dir.empty()) dir = ".";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return io_error("Cannot create: {}", dir, ec);

    const std::vector<std::string> known = collect_redaction_values(config, config_dir() / "credentials.json");
    send_step(progress, "Collecting diagnostics");

    std::optional<fs::path> game_dir;
    // A game folder that is not found does not stop the archive; the reason is kept for
    // system.txt, and the logs are then searched through the Steam libraries alone.
    std::optional<std::string> game_problem;
    if (auto g = find_game_dir(config.settings.game_dir_override); g.ok()) game_dir = g.value();
    else game_problem = g.error().full();

    // Made beside the target so that the final rename stays within one folder and need not copy
    // between file systems.
    VORDA_TRY_ASSIGN(fs::path part, create_part_file(dir));
    // Declared before the ZipWriter, so on an early return the writer is destroyed first and the
    // file is removed after that.
    TempFileGuard guard(part);
    ZipWriter zip;
    VORDA_TRY(zip.open(part));

    std::set<std::string> used;
    for (const auto& log : list_log_files(profile, game_dir)) {
        if (is_cancelled(cancel)) return cancelled_error();
        if (!log.exists) continue;
        send_message(progress, fmt::format("Log: {}", path_display(log.path)));
        // The line the cut falls in is kept: the archive holds the file's last bytes.
        auto tail = read_log_end(log.path, kArchiveLogBytes, CutLine::Keep);
        // An unreadable log is reported and passed over, while a failure to write to the archive
        // ends the whole run.
        if (!tail.ok()) {
            send_message(progress, fmt::format("\nKihagyva: {}", tail.error().full()));
            continue;
        }
        // The redaction comes before the note about trimming is added, so the note itself is left
        // as written.
        std::string text = redact_log_text(tail.value().text, known);
        if (tail.value().truncated)
            text = fmt::format("[\u2026 start of the file trimmed, showing the last {}]\n", format_size(kArchiveLogBytes)) +
                   text;
        VORDA_TRY(zip.add(log_entry_name(log.path, used), text));
    }

    send_step(progress, "Building the file list");
    if (is_cancelled(cancel)) return cancelled_error();
    std::string files;
    auto patterns = managed_area_glob_set({});
    if (!patterns.ok()) {
        files = fmt::format("Hiba: {}\n", patterns.error().full());
    } else {
        HashCache cache = load_hash_cache(profile.path);
        auto scanned = scan_profile(profile.path, patterns.value(), cache, progress, cancel);
        if (!scanned.ok()) {
            // A cancelled scan also comes back as an error. Testing the flag first ends the run;
            // any other error becomes the content of files.txt.
            if (is_cancelled(cancel)) return cancelled_error();
            files = fmt::format("Hiba: {}\n", scanned.error().full());
        } else {
            files = files_report(scanned.value());
        }
    }
    VORDA_TRY(zip.add("files.txt", files));
    if (is_cancelled(cancel)) return cancelled_error();

    VORDA_TRY(zip.add("mods.txt", redact_log_text(mods_report(profile), known)));
    VORDA_TRY(zip.add("config.json", redact_config_json(config, known)));
    VORDA_TRY(zip.add("system.txt",
                      redact_log_text(system_report(config.profiles.size(), profile, game_dir, game_problem), known)));
    // The last point where a cancel counts; from here on the archive is completed and named.
    if (is_cancelled(cancel)) return cancelled_error();

    // Must come before the rename, so that the final name never stands for an unfinished archive.
    VORDA_TRY(zip.finish());
    if (named_here) {
        // An archive of the same second keeps its name: this one is "{stem}-2.zip".
        auto moved = rename_to_free_name(part, target, FreeNumber::BeforeExtension);
        if (!moved.ok()) return context_cannot_write_zip(std::move(moved).error(), target);
        target = std::move(moved).value();
    } else if (::rename(part.c_str(), target.c_str()) != 0) {
        // A file name given by the caller is taken literally: rename replaces an existing file of
        // that name in one step, and on failure that file is left as it was.
        return context_cannot_write_zip(Error::from_errno(errno), target);
    }
    // Only now, since releasing before a failed rename would leave the temporary file behind.
    guard.release();
    send_message(progress, fmt::format("Diagnosztika mentve: {}", path_display(target)));
    return target;
}

}  // namespace vorda
