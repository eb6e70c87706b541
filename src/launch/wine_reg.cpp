/*
 * Edits a Wine registry file as text so that winhttp is looked for as a native DLL first and a
 * builtin one second. with_wine_dll_override finds the section and replaces or inserts a single
 * line, returning equal text when nothing is needed. set_wine_dll_override relies on that equality
 * to skip writing; otherwise it stores a backup and then the new content, both through a temporary
 * file and a rename.
 */
#include "launch/wine_reg.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "lib/fsutil.hpp"
#include "lib/unique_fd.hpp"
#include "lib/localtime.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDll = "winhttp";
constexpr std::string_view kValue = "native,builtin";

bool starts_with_ascii_ci(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    return ascii_lower(s.substr(0, prefix.size())) == ascii_lower(prefix);
}

// Pieces between line feeds; a text ending in one has a last, empty piece.
std::vector<std::string_view> split_lines_exact(std::string_view s) {
    // Joining the pieces with line feeds gives the text back exactly: "a\n" becomes "a" and "",
    // and the empty piece restores the final line feed.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t nl = s.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, nl - start));
        start = nl + 1;
    }
}

std::string_view strip_trailing_cr(std::string_view s) {
    while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

// Writes bytes to a fresh temporary file beside target with the given mode,
// flushes it and renames it over target, so readers see the old or the new
// file whole and the permissions never widen, not even for a moment.
Status replace_with_mode(const fs::path& target, std::string_view bytes, mode_t mode) {
    fs::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    fs::path tmp;
    UniqueFd fd;
    // Only a name that is already taken leads to another try; any other open error ends the call
    // at once.
    for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
        tmp = dir / temp_file_name();
        fd.reset(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd.valid() && errno != EEXIST) return io_error("Cannot write: {}", target, errno);
    }
    if (!fd.valid()) return io_error("Cannot write: {}", target, EEXIST);
    auto fail = [&](int err) -> Status {
        fd.reset();
        ::unlink(tmp.c_str());
        return io_error("Cannot write: {}", target, err);
    };
    // fchmod is not subject to the umask, which could drop bits from a mode passed to open.
    if (::fchmod(fd.get(), mode) != 0) return fail(errno);
    if (int err = write_all(fd.get(), bytes)) return fail(err);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    if (int err = sync_fd(fd.get())) return fail(err);
    if (int err = fd.close()) return fail(err);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        // Saved first because unlink may overwrite errno.
        int err = errno;
        ::unlink(tmp.c_str());
        return io_error("Cannot write: {}", target, err);
    }
    return {};
}

}  // namespace

std::string with_wine_dll_override(std::string_view text, int64_t now_seconds) {
    const std::string wanted = fmt::format("\"{}\"=\"{}\"", kDll, kValue);
    const std::string key_prefix = fmt::format("\"{}\"=", ascii_lower(kDll));

    std::vector<std::string_view> lines = split_lines_exact(text);

    size_t header = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        // Only the start is compared, because a number follows the closing bracket on the header
        // line.
        if (starts_with_ascii_ci(lines[i], kWineDllOverridesHeader)) {
            header = i;
            break;
        }
    }

    if (header == lines.size()) {
        std::string out(text);
        if (!out.empty() && out.back() != '\n') out.push_back('\n');
        // The leading line feed leaves a blank line that closes the section before it.
        out += fmt::format("\n{} {}\n{}\n", kWineDllOverridesHeader, std::max<int64_t>(now_seconds, 0), wanted);
        return out;
    }

    // Splitting at line feeds leaves the "\r" of CRLF text on each piece, so the new line takes
    // its ending from the header.
    const std::string ending = (!lines[header].empty() && lines[header].back() == '\r') ? "\r" : "";
    size_t first = header + 1;
    while (first < lines.size() && !lines[first].empty() && lines[first].front() == '#') ++first;
    // The section runs to the first blank line, and one holding just "\r" counts as blank.
    size_t end = first;
    while (end < lines.size() && !strip_trailing_cr(lines[end]).empty()) ++end;

    std::vector<std::string> out_lines(lines.begin(), lines.end());
    const std::string new_line = wanted + ending;
    bool found = false;
    for (size_t i = first; i < end; ++i) {
        if (ascii_lower(lines[i]).rfind(key_prefix, 0) == 0) {
            if (strip_trailing_cr(lines[i]) == wanted) return std::string(text);
            // The name matches in any case but the comparison above is exact, so
            // "WinHTTP"="native,builtin" is rewritten too.
            out_lines[i] = new_line;
            found = true;
            break;
        }
    }
    // Inserts before the closing blank line: with the header at index 3, a "#" line at 4 and
    // values at 5 and 6, end is 7 and the new line goes there.
    if (!found) out_lines.insert(out_lines.begin() + static_cast<std::ptrdiff_t>(end), new_line);

    std::string out;
    for (size_t i = 0; i < out_lines.size(); ++i) {
        if (i) out.push_back('\n');
        out += out_lines[i];
    }
    return out;
}

Result<bool> set_wine_dll_override(const fs::path& user_reg) {
    auto old = read_file(user_reg);
    if (!old.ok()) return std::move(old).error();
    // Wine writes ASCII, a tool or an editor may have written another
    // encoding: the file goes back in the one it came in, only the override
    // line added or changed.
    const std::string& bytes = old.value();
    OutsideText file = decode_outside_text(bytes, NotUtf8::Windows1252);
    std::string edited = with_wine_dll_override(file.text, local_now().unix_seconds);
    if (edited == file.text) return false;
    VORDA_TRY_ASSIGN(std::string updated, encode_outside_text(edited, file.form));

    struct stat st {};
    // Used when stat fails; otherwise the mask keeps the permission bits and drops the file type.
    mode_t mode = 0644;
    if (::stat(user_reg.c_str(), &st) == 0) mode = st.st_mode & 07777;

    fs::path backup = user_reg;
    backup += ".vorda.bak";
    // The backup holds the bytes as read, before any decoding, and comes first so that user.reg is
    // untouched if it fails. Each later rewrite replaces it.
    VORDA_TRY(replace_with_mode(backup, bytes, mode));
    VORDA_TRY(replace_with_mode(user_reg, updated, mode));
    return true;
}

}  // namespace vorda
