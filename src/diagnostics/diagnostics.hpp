// The logs known for a profile, reading the end of a log, the plain-text
// system report, and the diagnostics archive with every secret replaced.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"

namespace vorda {

inline constexpr uint64_t kLogTailBytes = 1048576;       // read_log_tail
inline constexpr uint64_t kArchiveLogBytes = 20971520;   // per log in the archive

struct LogFile {
    std::string label;
    std::filesystem::path path;
    uint64_t size = 0;    // bytes when a regular file, else 0
    bool exists = false;  // a regular file (links followed)
};

// The profile's BepInEx log, the application log (and its older copy when
// present) and the game's Player.log (and Player-prev.log when present).
std::vector<LogFile> list_log_files(const Profile& profile, const std::optional<std::filesystem::path>& game_dir);
std::optional<std::filesystem::path> find_game_log_dir(const std::optional<std::filesystem::path>& game_dir);
std::vector<std::filesystem::path> proton_locallow_candidates(const std::optional<std::filesystem::path>& game_dir);
std::filesystem::path proton_locallow_path(const std::filesystem::path& steamapps);
std::optional<std::filesystem::path> search_locallow(const std::filesystem::path& locallow);
// X/"Lethal Company" for every subfolder X of the LocalLow folder that has one.
std::vector<std::filesystem::path> find_game_data_dirs(const std::filesystem::path& locallow);
LogFile new_log_file(std::string label, std::filesystem::path path);

struct FileTail {
    std::string bytes;
    bool truncated = false;
    // When truncated and the file is UTF-16: the BOM it starts with, which
    // says how the bytes read; else empty.
    std::string bom;
};
// At most max bytes from the end of the file. The end of a file in UTF-16
// starts at a whole character: never inside a unit or a surrogate pair.
Result<FileTail> read_file_tail(const std::filesystem::path& path, uint64_t max);
// The text of a log's bytes, as every reader of a BepInEx, game or vorda log
// takes it: UTF-8 (a BOM or UTF-16 decoded), and a line that is not UTF-8
// read as Windows-1252, so a user name in that code page shows as written.
std::string log_text_from_bytes(std::string_view bytes);
// What a read of a log's end does with the line its start falls in.
enum class CutLine { Drop, Keep };
struct LogTextTail {
    std::string text;
    bool truncated = false;  // the file is longer than the read
};
// The text of the last max bytes of a log (log_text_from_bytes), read in the
// encoding of the whole file: a UTF-16 log longer than the read reads as
// UTF-16 still. Every reader of a log's end (the tail, the MCP tools, the
// diagnostics archive) reads it here.
Result<LogTextTail> read_log_end(const std::filesystem::path& path, uint64_t max, CutLine cut);
// read_log_end's text, the line cut by the start of the read dropped.
Result<std::string> read_log_text_tail(const std::filesystem::path& path, uint64_t max);
// The last n lines of the last 1 MiB (a cut first line dropped).
Result<std::vector<std::string>> read_log_tail(const std::filesystem::path& path, size_t n);
// The trimmed text of folder/.doorstop_version; none when missing or blank.
std::optional<std::string> read_doorstop_version(const std::filesystem::path& folder);

// system.txt: program, system, profile, modpack, game, Steam and pre-launch lines.
std::string system_report(size_t profile_count, const Profile& profile,
                          const std::optional<std::filesystem::path>& game_dir,
                          const std::optional<std::string>& game_dir_problem);
void append_report_line(std::string& report, std::string_view label, std::string_view value);

// mods.txt: the mods found in the folders and the modpack's list.
std::string mods_report(const Profile& profile);

// Writes the archive (logs/..., files.txt, mods.txt, config.json, system.txt)
// to target, or into target when it is a folder (as
// "vorda-diagnosztika-{time}.zip", or "-2", "-3", … before ".zip" when an
// archive of the same second is there); the path written.
Result<std::filesystem::path> write_diagnostics_zip(const AppConfig& config, const Profile& profile,
                                                    const std::filesystem::path& target,
                                                    const ProgressCallback& progress, const CancelFlag& cancel);

}  // namespace vorda
