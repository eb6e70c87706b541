// The check for a newer release of the desktop program itself. It only asks a
// forge's release API and reports; the program never downloads or replaces
// itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/config.hpp"
#include "lib/error.hpp"

namespace vorda {

// Where to look for releases: a forge address without trailing "/", owner, repository.
struct UpdateSource {
    std::string server;
    std::string owner;
    std::string repo;
    bool operator==(const UpdateSource&) const = default;
};

// A release newer than the running program.
struct ReleaseNotice {
    std::string version;  // canonical semantic version ("v1.3.0" gives "1.3.0")
    std::string name;     // the release's title, cleaned; empty when none
    std::string url;      // the release's web page
    bool operator==(const ReleaseNotice&) const = default;
};

struct SelfUpdateUpToDate {
    std::string latest;  // the latest release's tag without leading "v"s
    bool operator==(const SelfUpdateUpToDate&) const = default;
};
struct SelfUpdateNoRelease {
    bool operator==(const SelfUpdateNoRelease&) const = default;
};
using SelfUpdateOutcome = std::variant<SelfUpdateUpToDate, ReleaseNotice, SelfUpdateNoRelease>;

struct SelfUpdateFailed {
    std::string message;
    bool operator==(const SelfUpdateFailed&) const = default;
};
// The Settings page's record of the last check: none yet, failed, or an outcome.
using SelfUpdateStatus =
    std::variant<std::monostate, SelfUpdateFailed, SelfUpdateUpToDate, ReleaseNotice, SelfUpdateNoRelease>;

SelfUpdateStatus status_of(const SelfUpdateOutcome& outcome);

// Release titles come from the forge: longer ones are cut to this many characters.
inline constexpr size_t kMaxReleaseNameChars = 120;

// Not empty and only ASCII letters, digits, ".", "_" and "-".
bool is_valid_repo_part(std::string_view text);

// The source named by the update repository setting (absent or blank: the
// built-in default). A short "owner/repo" takes the server of the first
// profile linked to a modpack.
Result<UpdateSource> update_source_from_setting(const std::optional<std::string>& update_repo,
                                                const std::vector<Profile>& profiles);

// The release's canonical version when it is newer than `current`, nothing
// when it is not (a pre-release is never offered to a stable version), an
// error when the tag is not a semantic version (after trimming and dropping
// leading "v"/"V").
Result<std::optional<std::string>> parse_release_version(std::string_view tag, std::string_view current);

// A release title as shown: control characters removed, white space trimmed,
// at most kMaxReleaseNameChars characters.
std::string clean_release_name(std::string_view name);

// True when the repository setting names a plain-http server (other than
// loopback), which gets the same warning as a login to such a server.
bool is_insecure_update_repo(std::string_view update_repo_text);
extern const char* const kInsecureConnectionWarning;

// Asks the forge for its newest stable release (one request, 20 s, at most
// 1 MiB read, no credentials; a second one to the repository when the first
// is answered 404, which tells a missing repository from one without a
// release).
Result<SelfUpdateOutcome> check_self_update(const UpdateSource& source, std::string_view current);

}  // namespace vorda
