/*
 * Turns the update setting into a server, owner and repository, asks that server for its releases
 * and reports whether one is newer than the running version. update_source_from_setting comes
 * first, since its UpdateSource is what check_self_update queries. Depending on the detected
 * server kind, the answer is a list or a single release; both are reduced to a ReleaseRecord,
 * whose tag parse_release_version compares with the running version. The outcome is a notice to
 * show, up to date, or no release, while network failures and unreadable answers come back as an
 * Error. Nothing is kept between calls.
 */
#include "gui/settings/self_update.hpp"

#include <fmt/format.h>

#include "auth/credentials.hpp"
#include "lib/http.hpp"
#include "lib/retry.hpp"
#include "lib/json.hpp"
#include "lib/semver.hpp"
#include "lib/text.hpp"
#include "profiles/profiles.hpp"
#include "remote/remote.hpp"

namespace vorda {

const char* const kInsecureConnectionWarning =
    "This server uses an unencrypted (http://) connection: the login, the tokens and the downloaded mods can be "
    "intercepted or replaced in transit. Use it only on a trusted network, or ask the server's host to set up https!";

namespace {

// An answer over this size is not an error in the HTTP layer; check_self_update empties its body,
// so it ends as an unexpected response.
constexpr uint64_t kMaxReleaseAnswerBytes = 1048576;
// Used both for connecting and for the request as a whole, 20 seconds each.
constexpr uint32_t kReleaseTimeoutMs = 20000;

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }
// The size test must come first: for a shorter text the subtraction would wrap around and substr
// would throw.
bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Repeated letters go too, so "vV1.2.0" gives "1.2.0". A leading blank stops the loop, which is
// why callers trim first. The result points into the argument and must not outlive it.
std::string_view strip_leading_v(std::string_view s) {
    while (!s.empty() && (s.front() == 'v' || s.front() == 'V')) s.remove_prefix(1);
    return s;
}

// The repository text with trailing "/" and then trailing ".git" removed.
std::string strip_repo_suffixes(std::string_view text) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    while (ends_with(text, ".git")) text.remove_suffix(4);
    return std::string(text);
}

// Rebuilds the text from the parsed parts, so a tag's prefix is gone: pre {"rc", "1"} and build
// {"7"} on 1.2.0 give "1.2.0-rc.1+7".
std::string semver_text(const SemVer& v) {
    std::string out = fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
    for (size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
    for (size_t i = 0; i < v.build.size(); ++i) out += (i == 0 ? "+" : ".") + v.build[i];
    return out;
}

// True for Unicode white space and control characters anywhere in the text.
bool has_blank_or_control(std::string_view s) {
    if (remove_control_chars(s).size() != s.size()) return true;
    return strip_whitespace(s).size() != s.size();
}

// Server values as received, neither trimmed nor checked; check_self_update cleans each one where
// it uses it. html_url is filled only when three fields are read.
struct ReleaseRecord {
    std::string tag_name;
    std::optional<std::string> name;
    std::optional<std::string> html_url;
};

Error unexpected_release_answer() { return format_error("Unexpected response from the server (release)"); }

// One release record: an object (other keys ignored) or an array of its values
// in key order, `fields` values long.
Result<ReleaseRecord> read_release_record(const JsonValue& v, size_t fields) {
    ReleaseRecord r;
    if (v.is_array()) {
        // Array values have no keys, so the position alone says what they are: tag_name, name,
        // html_url. Any other length is refused rather than guessed at.
        if (v.items.size() != fields) return unexpected_release_answer();
        auto tag = json_as_string(v.items[0]);
        if (!tag.ok()) return unexpected_release_answer();
        r.tag_name = std::move(tag).value();
        auto name = optional_string_from_value(v.items[1]);
        if (!name.ok()) return unexpected_release_answer();
        r.name = std::move(name).value();
        if (fields == 3) {
            auto url = optional_string_from_value(v.items[2]);
            if (!url.ok()) return unexpected_release_answer();
            r.html_url = std::move(url).value();
        }
        return r;
    }
    auto obj = ObjectReader::open(v);
    if (!obj.ok()) return unexpected_release_answer();
    // Only the tag is required, because without it there is no version to compare. A missing name
    // or html_url is covered later by an empty name and a built address.
    auto tag = obj->req_string("tag_name");
    if (!tag.ok()) return unexpected_release_answer();
    r.tag_name = std::move(tag).value();
    auto name = obj->opt_string("name");
    if (!name.ok()) return unexpected_release_answer();
    r.name = std::move(name).value();
    if (fields == 3) {
        auto url = obj->opt_string("html_url");
        if (!url.ok()) return unexpected_release_answer();
        r.html_url = std::move(url).value();
    }
    return r;
}

// A stable program is never offered a pre-release, so a release list is read
// from its newest stable release (the forge lists the newest first); a list
// of pre-releases only gives its newest, which then reads as up to date.
const ReleaseRecord& newest_offered_release(const std::vector<ReleaseRecord>& list, std::string_view current) {
    auto running = parse_semver(current);
    // A running pre-release may be offered another one, so it takes the newest entry whatever its
    // kind. The list must not be empty here; the caller checks that.
    if (!running || !running->pre.empty()) return list.front();
    for (const ReleaseRecord& r : list) {
        auto v = parse_semver(strip_leading_v(trim_unicode(r.tag_name)));
        // A tag that is no version also ends the search. parse_release_version then reports it as
        // an error instead of an older release being offered silently.
        if (!v || v->pre.empty()) return r;
    }
    return list.front();
}

// A release request's 404 comes for a missing repository as well as for one
// without a release: the repository itself is asked which it is.
Result<SelfUpdateOutcome> no_release_or_no_repository(HttpAgent& agent, const HttpRequest& release_request,
                                                      const std::string& repo_url, const UpdateSource& source,
                                                      const std::string& server) {
    // Copying the release request keeps its headers, timeouts and size limit; only the address
    // differs.
    HttpRequest req = release_request;
    req.url = repo_url;
    auto answer = send_with_retries([&](unsigned) { return agent.send(req); }, req.cancel, {});
    if (!answer.ok()) return format_error("The server is not reachable ({}): {}", server, answer.error().full());
    if (answer->status == 404)
        return format_error("No repository {}/{} on {} (or it is not public)", source.owner, source.repo, server);
    return SelfUpdateOutcome(SelfUpdateNoRelease{});
}

}  // namespace

// Each alternative of the outcome must convert to SelfUpdateStatus by itself; one that does not
// stops this from compiling.
SelfUpdateStatus status_of(const SelfUpdateOutcome& outcome) {
    return std::visit([](const auto& o) -> SelfUpdateStatus { return o; }, outcome);
}

// Letters, digits, ".", "_" and "-" only. The ranges are spelled out so the locale has no say, and
// bytes of non-ASCII characters are refused. "/" is refused as well, which the owner/repo parsing
// relies on.
bool is_valid_repo_part(std::string_view text) {
    if (text.empty()) return false;
    for (unsigned char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

Result<UpdateSource> update_source_from_setting(const std::optional<std::string>& update_repo,
                                                const std::vector<Profile>& profiles) {
    std::string text = update_repo ? std::string(trim_unicode(*update_repo)) : std::string();
    // An unset setting and one of blanks only both mean the default repository.
    if (text.empty()) text = kDefaultUpdateRepo;
    text = strip_repo_suffixes(text);

    if (starts_with(text, "http://") || starts_with(text, "https://")) {
        auto not_understood = [&] {
            return format_error("I don't understand this address: {} (https://server/owner/repo)", text);
        };
        // The address is split from its end, so a path before the owner stays part of the server.
        // For the form shown in the message, before is 14 and last is 20: the owner is the 5
        // characters from 15, the repository starts at 21.
        size_t last = text.rfind('/');
        if (last == std::string::npos || last == 0) return not_understood();
        size_t before = text.rfind('/', last - 1);
        if (before == std::string::npos) return not_understood();
        std::string_view repo = std::string_view(text).substr(last + 1);
        std::string_view owner = std::string_view(text).substr(before + 1, last - before - 1);
        std::string_view server = std::string_view(text).substr(0, before);
        size_t scheme = server.find("://");
        // Refuses an address with too few parts, where the split has cut into the scheme, and one
        // with nothing after "://".
        if (scheme == std::string_view::npos || scheme + 3 >= server.size()) return not_understood();
        if (!is_valid_repo_part(owner) || !is_valid_repo_part(repo)) return not_understood();
        return UpdateSource{normalize_server_address(server), std::string(owner), std::string(repo)};
    }

    // Split at the first slash: "a/b/c" leaves "b/c" as the repository, which is_valid_repo_part
    // refuses.
    size_t slash = text.find('/');
    std::string_view owner = slash == std::string::npos ? std::string_view() : std::string_view(text).substr(0, slash);
    std::string_view repo = slash == std::string::npos ? std::string_view() : std::string_view(text).substr(slash + 1);
    if (slash == std::string::npos || !is_valid_repo_part(owner) || !is_valid_repo_part(repo))
        return format_error("Use the owner/repo form (e.g. pelmark/vorda), not: {}", text);
    // The short form names no server, so the first linked profile with a usable address supplies
    // it; the order of the profiles decides.
    for (const auto& p : profiles) {
        if (!p.link) continue;
        std::string server = normalize_server_address(p.link->remote.server);
        if (!server.empty()) return UpdateSource{server, std::string(owner), std::string(repo)};
    }
    return format_error(
        "No profile is linked to a modpack yet, so I don't know which server to search. Use a full address: "
        "https://server/{}/{}",
        owner, repo);
}

// An empty optional means there is nothing to offer; an error means one of the two versions could
// not be read. With 1.9.2 running, "v1.10.0" gives "1.10.0", while "v2.0.0-beta" gives nothing
// because a stable program skips pre-releases.
Result<std::optional<std::string>> parse_release_version(std::string_view tag, std::string_view current) {
    std::string_view bare = strip_leading_v(trim_unicode(tag));
    auto release = parse_semver(bare);
    if (!release) return format_error("Unknown version number in the release: {}", tag);
    auto running = parse_semver(current);
    if (!running) return format_error("Unknown version number in the release: {}", current);
    if (!release->pre.empty() && running->pre.empty()) return std::optional<std::string>();
    if (compare_semver(*release, *running) > 0) return std::optional<std::string>(semver_text(*release));
    return std::optional<std::string>();
}

std::string clean_release_name(std::string_view name) {
    // Control characters go first, since one at the end would otherwise shield the blanks before
    // it from the trim.
    std::string cleaned = remove_control_chars(name);
    return truncate_chars(trim_unicode(cleaned), kMaxReleaseNameChars);
}

bool is_insecure_update_repo(std::string_view update_repo_text) { return is_insecure_http_address(update_repo_text); }

Result<SelfUpdateOutcome> check_self_update(const UpdateSource& source, std::string_view current) {
    HttpAgent agent;
    agent.user_agent = kForgeUserAgent;
    // Without trailing slashes the paths below can be appended directly, and the prefix test on
    // html_url can add exactly one.
    std::string server = trim_trailing_slashes(source.server);
    // Only a server known to be Forgejo/Gitea is asked in its forms; GitLab's
    // are the choice also when the kind cannot be determined.
    const bool forgejo = detect_server_kind(server) == ServerKind::Forgejo;

    HttpRequest req;
    req.method = "GET";
    req.headers.emplace_back("Accept", "application/json");
    std::string repo_url;
    if (!forgejo) {
        repo_url = fmt::format("{}/api/v4/projects/{}", server, gitlab_project_path(source.owner, source.repo));
        // A whole page is requested because the newest entries may be pre-releases that a stable
        // program has to skip.
        req.url = repo_url + "/releases?per_page=100";
    } else {
        repo_url = fmt::format("{}/api/v1/repos/{}/{}", server, percent_encode_segment(source.owner),
                               percent_encode_segment(source.repo));
        req.url = repo_url + "/releases/latest";
    }
    req.timeout_ms = kReleaseTimeoutMs;
    req.connect_timeout_ms = kReleaseTimeoutMs;
    req.max_body_bytes = kMaxReleaseAnswerBytes;
    req.oversize_is_error = false;

    auto answer = send_with_retries([&](unsigned) { return agent.send(req); }, req.cancel, {});
    if (!answer.ok()) return format_error("The server is not reachable ({}): {}", server, answer.error().full());
    // Must stand before the general status test, which would turn a repository without releases
    // into an error.
    if (answer->status == 404) return no_release_or_no_repository(agent, req, repo_url, source, server);
    if (answer->status != 200)
        return format_error("Checking for a new version: HTTP {} ({}/{})", answer->status, source.owner, source.repo);

    // An oversized or non-UTF-8 body is replaced by an empty one, which is not valid JSON, so both
    // end in the same error as a malformed answer.
    std::string body = answer->body_over_limit || !is_valid_utf8(answer->body) ? std::string() : answer->body;
    auto doc = parse_json_document(body);
    if (!doc.ok()) return unexpected_release_answer();

    ReleaseRecord release;
    if (!forgejo) {
        if (!doc->is_array()) return unexpected_release_answer();
        std::vector<ReleaseRecord> list;
        for (const auto& item : doc->items) {
            auto r = read_release_record(item, 2);
            // One malformed record fails the whole check, even if another release in the list
            // could be read.
            if (!r.ok()) return std::move(r).error();
            list.push_back(std::move(r).value());
        }
        if (list.empty()) return SelfUpdateOutcome(SelfUpdateNoRelease{});
        // The chosen record is copied out here, as the reference points into the list, which ends
        // with this block.
        release = newest_offered_release(list, current);
    } else {
        auto r = read_release_record(doc.value(), 3);
        if (!r.ok()) return std::move(r).error();
        release = std::move(r).value();
    }

    auto newer = parse_release_version(release.tag_name, current);
    if (!newer.ok()) return std::move(newer).error();
    std::string tag(trim_unicode(release.tag_name));
    // Carries the release's own tag without its "v", not the running version; the two can differ,
    // for instance when the release is older.
    if (!newer.value()) return SelfUpdateOutcome(SelfUpdateUpToDate{std::string(strip_leading_v(tag))});

    ReleaseNotice notice;
    notice.version = *newer.value();
    notice.name = clean_release_name(release.name.value_or(""));
    // The tag comes from the server: encoded, it cannot change which page the address names.
    std::string tag_segment = percent_encode_segment(tag);
    // The server's own page address is used only if it lies under the same server. The added "/"
    // matters: without it, a longer host name that merely begins with the same text would match.
    // Otherwise the address is built from the source and the encoded tag.
    if (!forgejo) {
        notice.url = fmt::format("{}/{}/{}/-/releases/{}", server, source.owner, source.repo, tag_segment);
    } else if (release.html_url && starts_with(*release.html_url, server + "/") &&
               !has_blank_or_control(*release.html_url)) {
        notice.url = *release.html_url;
    } else {
        notice.url = fmt::format("{}/{}/{}/releases/tag/{}", server, source.owner, source.repo, tag_segment);
    }
    return SelfUpdateOutcome(std::move(notice));
}

}  // namespace vorda
