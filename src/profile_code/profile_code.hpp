// Profile codes and profile files, the form in which players of the game
// hand a mod list with its settings from one mod manager to another.
//
// A profile file (".r2z") is a zip holding "export.r2x", a YAML document
// (profileName, and mods with name, version {major, minor, patch} and
// enabled), beside the profile's configuration files under their
// profile-relative paths. A profile code is the key Thunderstore stores such
// a file under, as the text "#r2modman", a line feed and the zip in Base64.
//
// Everything read from outside is checked whole before any of it is used:
// entries that could leave the profile, absolute paths and links refuse the
// whole file, and so does a file that unpacks to more than
// kMaxProfileArchiveUnpacked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/modref.hpp"
#include "lib/error.hpp"
#include "lib/progress.hpp"
#include "ts/client.hpp"

namespace vorda {

// What a profile file may unpack to, all entries together (declared and
// read sizes both count), and how many entries it may have.
inline constexpr uint64_t kMaxProfileArchiveUnpacked = 67108864;  // 64 MiB
inline constexpr uint64_t kMaxProfileArchiveEntries = 10000;
// The largest profile file taken in or made, and the largest stored text
// (Base64 of that, with its first line) fetched for a code.
inline constexpr uint64_t kMaxProfileArchiveBytes = 67108864;  // 64 MiB
inline constexpr uint64_t kMaxProfileCodeTextBytes = 89478500;   // "#r2modman\n" + Base64 of 64 MiB
inline constexpr const char* kProfileCodeHeader = "#r2modman";
inline constexpr const char* kProfileListEntry = "export.r2x";
// The folder whose files travel with a profile.
inline constexpr const char* kSharedConfigFolder = "BepInEx/config/";

// Messages of the refusals (English keys of the translation table).
inline constexpr const char* kNotAProfileCode = "This is not a profile code";
inline constexpr const char* kUnknownProfileCode = "Thunderstore does not know this profile code";
inline constexpr const char* kProfileCodeRateLimited =
    "Thunderstore takes at most 6 profile codes a minute: wait a minute and try again";
inline constexpr const char* kNotProfileCodeText = "The stored profile does not start with #r2modman";
inline constexpr const char* kProfileCodeNotBase64 = "The stored profile is not Base64";
inline constexpr const char* kNotAProfileFile = "This is not a profile file (not a zip)";
inline constexpr const char* kNoProfileList = "The profile file has no export.r2x";
inline constexpr const char* kNotAModList = "export.r2x is not a mod list";
inline constexpr const char* kBadModNameInList = "Not a Namespace-Name mod name in export.r2x";
inline constexpr const char* kEntryLeavesProfile = "Refused: an entry of the profile file could leave the profile";
inline constexpr const char* kEntryIsLink = "Refused: the profile file holds a link";
inline constexpr const char* kArchiveTooLarge = "Refused: the profile file unpacks to more than 64 MiB";
inline constexpr const char* kTooManyEntries = "Refused: the profile file has more than 10000 entries";

// A shared profile as the file has it.
struct SharedProfile {
    std::string name;          // profileName, as written (may be empty)
    std::vector<ModRef> mods;  // in the file's order, each key once
    // Files under BepInEx/config, "/"-separated relative paths with their bytes, sorted by path.
    std::vector<std::pair<std::string, std::string>> config_files;
    // Entries outside BepInEx/config that are left out (paths as in the file).
    std::vector<std::string> left_out;
    // Written from a profile: its local mods (installed from a zip), which
    // Thunderstore does not have, so the list does not name them.
    std::vector<ModRef> local_mods;
};

// The key of a code: a UUID (8-4-4-4-12 hex digits), blanks around it
// ignored, in lower case; none for anything else.
std::optional<std::string> parse_profile_code(std::string_view text);

// The YAML of export.r2x, from its bytes in any encoding decode_outside_text
// reads. Mods in any order, extra keys, CRLF, quoted values.
Result<SharedProfile> parse_profile_list_yaml(std::string_view bytes);
std::string write_profile_list_yaml(const SharedProfile& profile);

// A profile file's bytes read and checked; the refusals above.
Result<SharedProfile> read_profile_archive_file(const std::filesystem::path& file);
Result<SharedProfile> read_profile_archive_bytes(std::string_view bytes);
// The stored text of a code: its first line and the Base64 of a profile
// file, in any encoding decode_outside_text reads (a text saved by an editor).
Result<SharedProfile> read_profile_code_text(std::string_view text);

// A profile file with export.r2x first and then the configuration files.
Result<std::string> build_profile_archive(const SharedProfile& profile);
std::string profile_code_text(std::string_view archive);

// GET {base}/api/experimental/legacyprofile/get/{key}/, the redirect
// followed: the stored text.
Result<std::string> fetch_profile_code_text(const TsClient& client, std::string_view key, const CancelFlag& cancel = {});
// POST {base}/api/experimental/legacyprofile/create/ with the text as an
// application/octet-stream body: the key Thunderstore gives it. Not retried
// on 429 (the service counts every attempt).
Result<std::string> upload_profile_code_text(const TsClient& client, std::string_view text,
                                             const CancelFlag& cancel = {});

}  // namespace vorda
