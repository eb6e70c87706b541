/*
 * Asks the Thunderstore API for package data and turns the JSON answers into records, and
 * downloads package icons into a cache folder. The JSON lookups share one path: names are checked
 * before they enter an address, ts_json_request sends it, special statuses such as 404 are sorted
 * out before the general status check, and the body is parsed last. Icons take another route,
 * streamed through ts_get with a size limit, with redirects followed by hand and the bytes checked
 * before they reach the cache. The cache on disk is the one thing kept between calls.
 */
#include "ts/fetch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/fsutil.hpp"
#include "lib/text.hpp"
#include "ts/version_order.hpp"

namespace vorda {

namespace {

// The names go into URL paths without encoding, so characters with a meaning there, such as '/',
// '?', '#' and '%', are refused, and so is '-'. "Lamp_2.0" passes, while "my-lamp", an empty name
// or one of 129 characters fails.
bool valid_name_part(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// Stops at the first bad part and names it in the error; the callers return that error before any
// request is sent.
Status check_names(std::initializer_list<std::string_view> parts) {
    for (std::string_view p : parts)
        if (!valid_name_part(p)) return Error(fmt::format("Invalid Thunderstore name: {}", p));
    return {};
}

// Just 200 counts: another 2xx, such as 204, is reported as an HTTP error because the parsers need
// a body.
bool is_http_success(long status) { return status == 200; }

}  // namespace

const char* list_ordering_text(ListOrdering o) {
    switch (o) {
        case ListOrdering::LastUpdated: return "last-updated";
        case ListOrdering::MostDownloaded: return "most-downloaded";
        case ListOrdering::Newest: return "newest";
        case ListOrdering::TopRated: return "top-rated";
    }
    // Reached when the value matches no enumerator, for example after a cast from a stored number;
    // the default ordering is used then.
    return "last-updated";
}

// A query for page 2, ordering Newest and search " lamp " gives
// "?ordering=newest&page=2&q=lamp&nsfw=false&deprecated=false" after the listing path. Free text
// and ids are URL-encoded; the two flags are sent even when false.
std::string list_packages_url(const TsClient& client, const ListQuery& q) {
    std::string url = fmt::format("{}/api/cyberstorm/listing/{}/?ordering={}&page={}", client.base_url, kTsCommunity,
                                  list_ordering_text(q.ordering), q.page == 0 ? 1u : q.page);
    // Trimmed first, so a search of nothing but blanks leaves out the q parameter instead of
    // searching for spaces.
    std::string_view search = trim_unicode(q.search);
    if (!search.empty()) url += "&q=" + ts_url_encode(search);
    // The parameter is repeated for each category rather than joined into one value.
    for (const auto& id : q.included_categories) url += "&included_categories=" + ts_url_encode(id);
    if (q.section && !q.section->empty()) url += "&section=" + ts_url_encode(*q.section);
    url += fmt::format("&nsfw={}&deprecated={}", q.nsfw ? "true" : "false", q.deprecated ? "true" : "false");
    return url;
}

Result<ListPage> list_packages(const TsClient& client, const ListQuery& query) {
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, list_packages_url(client, query)));
    // A 404 that says "Invalid page" becomes an empty page with has_more false, so a caller that
    // pages onward stops without an error. It must be tested before the status check below, which
    // turns any other 404 into an error.
    if (answer.status == 404 && answer.body->find("Invalid page") != std::string::npos) return ListPage{};
    if (!is_http_success(answer.status)) return thunderstore_http_error("search", answer.status, *answer.body);
    auto raw = parse_raw_list_json(*answer.body);
    if (!raw.ok()) return std::move(raw).error().context(unexpected_response_error("search").message());
    ListPage page;
    page.items = std::move(raw->results);
    page.count = raw->count;
    // The next link serves just as a yes or no; the following page is asked for by number through
    // ListQuery::page.
    page.has_more = raw->next && !raw->next->empty();
    return page;
}

Result<PackageDetail> fetch_package_detail(const TsClient& client, std::string_view ns, std::string_view name) {
    VORDA_TRY(check_names({ns, name}));
    std::string url = fmt::format("{}/api/cyberstorm/listing/{}/{}/{}/", client.base_url, kTsCommunity, ns, name);
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, url));
    // Unlike the version lookups below, an unknown package is an error here, so the caller never
    // gets an empty detail record.
    if (answer.status == 404) return Error(fmt::format("Not found on Thunderstore: {}-{}", ns, name));
    if (!is_http_success(answer.status)) return thunderstore_http_error("package details", answer.status, *answer.body);
    auto d = parse_package_detail_json(*answer.body);
    if (!d.ok()) return std::move(d).error().context(unexpected_response_error("package details").message());
    return d;
}

// Three answers give none rather than an error: a 404, a package without a latest record, and a
// latest record whose version number is blank after trimming.
Result<std::optional<std::string>> fetch_latest_version(const TsClient& client, std::string_view ns,
                                                        std::string_view name) {
    VORDA_TRY(check_names({ns, name}));
    std::string url = fmt::format("{}/api/experimental/package/{}/{}/", client.base_url, ns, name);
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, url));
    if (answer.status == 404) return std::optional<std::string>{};
    if (!is_http_success(answer.status)) return thunderstore_http_error("latest version", answer.status, *answer.body);
    auto p = parse_raw_package_json(*answer.body);
    if (!p.ok()) return std::move(p).error().context(unexpected_response_error("latest version").message());
    if (!p->latest) return std::optional<std::string>{};
    std::string v(trim_unicode(p->latest->version_number));
    if (v.empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(v));
}

// Looks up one version record. The fields of `rate_limit` are written only on a 429 and are not
// reset otherwise, so a caller that reuses one object for several lookups must clear it itself.
Result<std::optional<VersionMeta>> fetch_version_meta(const TsClient& client, std::string_view ns,
                                                      std::string_view name, std::string_view version,
                                                      TsRateLimit* rate_limit, const CancelFlag& cancel) {
    VORDA_TRY(check_names({ns, name, version}));
    std::string url = fmt::format("{}/api/experimental/package/{}/{}/{}/", client.base_url, ns, name, version);
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, url, cancel));
    if (answer.status == 404) return std::optional<VersionMeta>{};
    // Noted before the status check below, which returns an error for 429 too; the caller could
    // not tell it apart afterwards. The current time is passed along because a Retry-After header
    // may hold a date instead of a number of seconds. Without the header the wait is left
    // untouched.
    if (answer.status == 429 && rate_limit) {
        rate_limit->limited = true;
        if (answer.retry_after) rate_limit->retry_after = parse_retry_after(*answer.retry_after, wall_now());
    }
    if (!is_http_success(answer.status)) return thunderstore_http_error("dependencies", answer.status, *answer.body);
    auto m = parse_version_meta_json(*answer.body);
    if (!m.ok()) return std::move(m).error().context("Thunderstore: unexpected response (dependencies)");
    return std::optional<VersionMeta>(std::move(m).value());
}

// A 404 and a record without markdown both come back as an empty string, so the caller cannot tell
// a missing README from an empty one.
Result<std::string> fetch_readme(const TsClient& client, std::string_view ns, std::string_view name,
                                 std::string_view version) {
    VORDA_TRY(check_names({ns, name, version}));
    std::string url = fmt::format("{}/api/experimental/package/{}/{}/{}/readme/", client.base_url, ns, name, version);
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, url));
    if (answer.status == 404) return std::string();
    if (!is_http_success(answer.status)) return thunderstore_http_error("description", answer.status, *answer.body);
    auto m = parse_raw_markdown_json(*answer.body);
    if (!m.ok()) return std::move(m).error().context(unexpected_response_error("description").message());
    return m->markdown.value_or(std::string());
}

Result<std::optional<std::string>> fetch_changelog(const TsClient& client, std::string_view ns, std::string_view name,
                                                   std::string_view version) {
    VORDA_TRY(check_names({ns, name, version}));
    std::string url = fmt::format("{}/api/experimental/package/{}/{}/{}/changelog/", client.base_url, ns, name, version);
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, url));
    if (answer.status == 404) return std::optional<std::string>{};
    if (!is_http_success(answer.status)) return thunderstore_http_error("changelog", answer.status, *answer.body);
    auto m = parse_raw_markdown_json(*answer.body);
    if (!m.ok()) return std::move(m).error().context(unexpected_response_error("changelog").message());
    // Trimming is only for the test: text of nothing but blanks counts as no changelog, while real
    // text is returned with its outer blanks kept.
    if (!m->markdown || trim_unicode(*m->markdown).empty()) return std::optional<std::string>{};
    return std::optional<std::string>(std::move(*m->markdown));
}

// No status gets special treatment here: a 404 would mean the community itself is unknown, and it
// is reported like other failures.
Result<RawFilters> fetch_filters(const TsClient& client) {
    std::string url = fmt::format("{}/api/cyberstorm/community/{}/filters/", client.base_url, kTsCommunity);
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, url));
    if (!is_http_success(answer.status)) return thunderstore_http_error("categories", answer.status, *answer.body);
    auto f = parse_raw_filters_json(*answer.body);
    if (!f.ok()) return std::move(f).error().context(unexpected_response_error_untranslated("categories").message());
    return f;
}

Result<std::vector<VersionInfo>> fetch_versions(const TsClient& client, std::string_view ns, std::string_view name) {
    VORDA_TRY(check_names({ns, name}));
    std::string url = fmt::format("{}/api/cyberstorm/package/{}/{}/versions/", client.base_url, ns, name);
    VORDA_TRY_ASSIGN(auto answer, ts_json_request(client, url));
    if (!is_http_success(answer.status)) return thunderstore_http_error("versions", answer.status, *answer.body);
    auto list = parse_ts_versions_json(*answer.body);
    if (!list.ok()) return std::move(list).error().context(unexpected_response_error_untranslated("versions").message());
    // The order of the answer is not relied on. A stable sort keeps entries that compare equal in
    // the order Thunderstore sent them, so the list doesn't change between calls for the same
    // answer.
    std::stable_sort(list->begin(), list->end(), [](const VersionInfo& a, const VersionInfo& b) {
        return version_sort_less(a.version_number, b.version_number);
    });
    return list;
}

// Composes the address without asking the API, so a result doesn't prove that the icon exists. The
// name is checked first because it becomes part of the path.
std::optional<std::string> package_icon_url(const ModRef& m) {
    if (!is_valid_ts_name(m)) return std::nullopt;
    return fmt::format("https://{}/live/repository/icons/{}.png", kTsIconHost, m.full_name());
}

// The file name is the first 16 hex digits, 64 bits, of the SHA-256 of the whole address, so a
// changed address gets a new file. The name ends in ".png" even when the content is a JPEG.
std::filesystem::path icon_cache_path(const TsClient& client, std::string_view icon_url) {
    std::string hex = to_hex(sha256_digest(icon_url));
    return ts_cache_dir(client) / "icons" / (hex.substr(0, 16) + ".png");
}

namespace {

// 2 MiB (2 * 1024 * 1024), applied to the chunks as they arrive and again to the finished data.
constexpr uint64_t kMaxIconBytes = 2097152;

std::string scheme_of(std::string_view url) {
    size_t p = url.find("://");
    return std::string(p == std::string_view::npos ? std::string_view("https") : url.substr(0, p));
}

std::string origin_of(std::string_view url) {
    size_t p = url.find("://");
    size_t start = p == std::string_view::npos ? 0 : p + 3;
    size_t end = url.find_first_of("/?#", start);
    return std::string(url.substr(0, end));
}

// The address the request actually goes to (the test seam may send it elsewhere).
std::string icon_transport_url(const TsClient& client, const std::string& url) {
    // Only the origin is swapped; path and query stay. The caller keeps the real address in
    // `current`, so redirects are resolved and checked against that and not against the
    // replacement.
    if (!client.icon_origin) return url;
    std::string origin = origin_of(url);
    return *client.icon_origin + url.substr(origin.size());
}

// Accepts tab and 0x20 to 0x7e. The loop uses unsigned char because a plain char may be negative
// for bytes from 0x80 up.
bool visible_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return false;
    return true;
}

}  // namespace

// Returns the cached file if there is one; otherwise it follows at most three redirects, checks
// size and image type, and stores the bytes. An error leaves no new cache file behind.
Result<std::filesystem::path> fetch_package_icon(const TsClient& client, const std::string& icon_url) {
    if (!is_thunderstore_url(icon_url))
        return Error(fmt::format("Icons can only be downloaded from Thunderstore: {}", icon_url));
    std::filesystem::path target = icon_cache_path(client, icon_url);
    std::error_code ec;
    // A cached file is returned without a request or another look at its content. A failing lookup
    // sets ec and counts as not cached, so the download is tried.
    if (std::filesystem::is_regular_file(target, ec)) return target;

    std::string current = icon_url;
    int redirects = 0;
    std::string data;
    bool body_started = false;
    for (;;) {
        // Each hop starts empty, so the body of a redirect answer is not mixed into the image.
        data.clear();
        auto sink = [&](std::string_view chunk) -> Status {
            body_started = true;
            // Compared by subtraction, which cannot wrap because data never grows past the limit.
            // With 2097000 bytes held, a chunk of 152 still fits and one of 153 ends the download.
            if (chunk.size() > kMaxIconBytes - data.size())
                return Error(fmt::format("the icon is larger than {} bytes", kMaxIconBytes));
            data.append(chunk);
            return {};
        };
        // The retry callback drops what a broken attempt had delivered; otherwise the next attempt
        // would append a second copy behind it.
        auto res = ts_get(client, icon_transport_url(client, current), TsRequestKind::Icon, sink, {}, {},
                          [&](const RetryNotice&) { data.clear(); });
        if (!res.ok()) {
            // Once body bytes have arrived, the inner cause is put under a download message; an
            // error before that already describes the failed request and is passed on as it is.
            if (body_started && res.error().cause())
                return Error(fmt::format("Failed to download the icon: {}", res.error().cause()->full()));
            return std::move(res).error();
        }
        HttpResponse& answer = res.value();
        if (answer.status >= 300 && answer.status <= 399) {
            std::string value;
            // A Location header with other bytes than tab or visible ASCII is treated like a
            // missing one, which ends in the error below.
            if (auto loc = answer.header("location"); loc && visible_ascii(*loc)) value = std::string(trim_unicode(*loc));
            std::string next;
            if (value.rfind("https://", 0) == 0 || value.rfind("http://", 0) == 0) next = value;
            else if (value.rfind("//", 0) == 0) next = scheme_of(current) + "://" + value.substr(2);
            else if (value.rfind("/", 0) == 0) next = origin_of(current) + value;
            // Tested on every hop before the new address is requested, not only on the first one.
            // Three redirects are followed; a fourth ends here with the same message.
            if (value.empty() || next.empty() || redirects >= 3 || !is_thunderstore_url(next))
                return Error(fmt::format("The icon redirects to a non-Thunderstore URL: {} -> {}", icon_url, value));
            ++redirects;
            current = next;
            continue;
        }
        if (answer.status == 200) {
            // When the sink collected nothing, the body held in the response is used instead.
            // Those bytes did not pass the sink's limit, hence the second size check after the
            // loop.
            if (data.empty()) data = std::move(answer.body);
            break;
        }
        return thunderstore_http_error("icon", answer.status, "");
    }
    if (data.size() > kMaxIconBytes)
        return Error(fmt::format("Failed to download the icon: the icon is larger than {} bytes", kMaxIconBytes));
    // The length 8 is given explicitly to leave out the terminating zero of the literal. The JPEG
    // test below casts to unsigned char, as a signed char would hold 0xFF as -1 and never match.
    static const char png_sig[] = "\x89PNG\r\n\x1a\n";
    bool is_png = data.size() >= 8 && data.compare(0, 8, png_sig, 8) == 0;
    bool is_jpeg = data.size() >= 3 && static_cast<unsigned char>(data[0]) == 0xFF &&
                   static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF;
    if (!is_png && !is_jpeg) return Error(fmt::format("The icon is not an image: {}", icon_url));
    // Comes after all checks, because a file at this path is returned unchecked by later calls.
    VORDA_TRY(write_atomic(target, data, false));
    return target;
}

// For namespace "Team" and name "Lamp", an address ending in "/Team-Lamp-1.2.0.png" gives "1.2.0".
// None when the file name doesn't start that way or nothing follows the prefix.
std::optional<std::string> version_from_icon_name(const ListItem& item) {
    std::string_view url = item.icon_url;
    size_t slash = url.rfind('/');
    std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
    if (last.size() >= 4 && last.substr(last.size() - 4) == ".png") last.remove_suffix(4);
    // The closing hyphen belongs to the prefix, so "Lamp" doesn't match the icon of "LampPlus".
    std::string prefix = item.namespace_ + "-" + item.name + "-";
    if (last.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = last.substr(prefix.size());
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

std::optional<std::pair<std::string, std::string>> parse_github_repo_url(std::string_view text) {
    std::string_view t = trim_unicode(text);
    if (size_t p = t.find("://"); p != std::string_view::npos) t = t.substr(p + 3);
    if (t.substr(0, 4) == "www.") t = t.substr(4);
    // With the slash included, a longer host that merely begins with the GitHub name doesn't
    // match.
    std::string host = std::string(kGithubHost) + "/";
    if (t.substr(0, host.size()) != host) return std::nullopt;
    t = t.substr(host.size());
    std::vector<std::string_view> pieces;
    size_t start = 0;
    for (size_t i = 0; i <= t.size(); ++i) {
        // The end of the text acts as a last separator and is tested first, so t[i] is not read
        // past the end. Empty pieces are dropped, which makes doubled slashes harmless to the
        // count.
        if (i == t.size() || t[i] == '/' || t[i] == '?' || t[i] == '#') {
            if (i > start) pieces.push_back(t.substr(start, i - start));
            start = i + 1;
        }
    }
    if (pieces.size() < 2) return std::nullopt;
    std::string owner(pieces[0]);
    std::string repo(pieces[1]);
    // A repository called just ".git" becomes empty here and is then refused by is_github_name.
    if (repo.size() >= 4 && repo.compare(repo.size() - 4, 4, ".git") == 0) repo.resize(repo.size() - 4);
    auto is_github_name = [](const std::string& s) {
        if (s.empty()) return false;
        for (char c : s) {
            bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
            if (!ok) return false;
        }
        return true;
    };
    if (!is_github_name(owner) || !is_github_name(repo)) return std::nullopt;
    return std::make_pair(owner, repo);
}

}  // namespace vorda
