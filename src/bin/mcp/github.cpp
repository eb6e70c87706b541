/*
 * Fetches the issues of a GitHub repository and formats them as plain text. search_github_issues
 * checks the names, then takes one of two ways: with search words it cleans and encodes them for
 * GitHub's issue search, without them it lists the repository's issues and drops the pull
 * requests. Both ways fetch through github_get, which turns HTTP statuses into messages, and end
 * in the same GithubIssue records, from which format_issue_list makes the text. No state is kept
 * between calls; the API address and the token are read from the environment each time.
 */
#include "bin/mcp/github.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "lib/http.hpp"
#include "lib/json.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

bool is_loopback_base(std::string_view base) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (base.substr(0, scheme.size()) != scheme) continue;
        std::string_view rest = base.substr(scheme.size());
        for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
            if (rest.substr(0, host.size()) != host) continue;
            std::string_view after = rest.substr(host.size());
            // Only a port may follow the host: "127.0.0.1:1@elsewhere" names another host.
            if (!after.empty() && after.front() == ':') {
                after.remove_prefix(1);
                size_t digits = 0;
                while (digits < after.size() && after[digits] >= '0' && after[digits] <= '9') ++digits;
                if (digits == 0) return false;
                after.remove_prefix(digits);
            }
            if (after.empty() || after.front() == '/') return true;
        }
    }
    return false;
}

// Code points of a UTF-8 text with their byte ranges; an invalid sequence
// comes back as a negative code point.
template <typename F>
void for_each_code_point(std::string_view s, F&& f) {
    int32_t i = 0;
    const auto len = static_cast<int32_t>(s.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
    while (i < len) {
        int32_t start = i;
        UChar32 c = 0;
        // Moves i by at least one byte even on an invalid sequence, so the loop ends and the
        // ranges cover the text without gaps.
        U8_NEXT(bytes, i, len, c);
        f(c, s.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
}

bool is_letter_or_number(UChar32 c) {
    if (c < 0) return false;
    // Alphabetic leaves out digits, so the number categories below add them: "7" and "²" pass, "+"
    // does not.
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
    }
}

// Pieces of the text between runs of Unicode white space.
std::vector<std::string> split_white_space(std::string_view s) {
    std::vector<std::string> out;
    std::string cur;
    bool in_word = false;
    for_each_code_point(s, [&](UChar32 c, std::string_view bytes) {
        if (c >= 0 && u_isUWhiteSpace(c)) {
            if (in_word) out.push_back(std::move(cur));
            // A moved-from string has an unspecified value, so it is emptied before the next word.
            cur.clear();
            in_word = false;
        } else {
            cur.append(bytes);
            in_word = true;
        }
    });
    if (in_word) out.push_back(std::move(cur));
    return out;
}

std::string join(const std::vector<std::string>& parts, size_t count, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size() && i < count; ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

bool visible_ascii_or_tab(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c < 0x7F);
    });
}

// A bearer token goes into a header line: control characters would end it.
bool usable_token(std::string_view s) {
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

// A missing number, title, state or html_url fails the issue, and with it the whole list in
// read_issue_array. A missing comment count becomes 0 and a missing date stays empty.
Result<GithubIssue> read_issue(const JsonValue& v) {
    VORDA_TRY_ASSIGN(ObjectReader r, ObjectReader::open(v));
    GithubIssue issue;
    VORDA_TRY_ASSIGN(issue.number, r.req_u64("number"));
    VORDA_TRY_ASSIGN(issue.title, r.req_string("title"));
    VORDA_TRY_ASSIGN(issue.state, r.req_string("state"));
    VORDA_TRY_ASSIGN(issue.html_url, r.req_string("html_url"));
    VORDA_TRY_ASSIGN(std::optional<uint64_t> comments, r.opt_u64("comments"));
    issue.comments = comments.value_or(0);
    VORDA_TRY_ASSIGN(std::optional<std::string> updated, r.opt_string("updated_at"));
    issue.updated_at = updated.value_or("");
    VORDA_TRY_ASSIGN(issue.body, r.opt_string("body"));
    if (const JsonValue* labels = r.get("labels")) {
        if (!labels->is_array()) return json_invalid_type(*labels, "a sequence");
        for (const JsonValue& item : labels->items) {
            VORDA_TRY_ASSIGN(ObjectReader lr, ObjectReader::open(item));
            GithubLabel label;
            VORDA_TRY_ASSIGN(label.name, lr.req_string("name"));
            issue.labels.push_back(std::move(label));
        }
    }
    // GitHub's issue list also returns pull requests; the presence of this member tells them apart
    // for collect_issues.
    issue.pull_request = r.get("pull_request") != nullptr;
    return issue;
}

Result<std::vector<GithubIssue>> read_issue_array(const JsonValue& v) {
    if (!v.is_array()) return json_invalid_type(v, "a sequence");
    std::vector<GithubIssue> out;
    out.reserve(v.items.size());
    for (const JsonValue& item : v.items) {
        VORDA_TRY_ASSIGN(GithubIssue issue, read_issue(item));
        out.push_back(std::move(issue));
    }
    return out;
}

// "2024-05-01T12:00:00Z" becomes "2024-05-01". If byte 10 is a UTF-8 continuation byte, the cut
// would split a character, so the text is returned whole.
std::string date_part(const std::string& updated_at) {
    if (updated_at.size() <= 10) return updated_at;
    if ((static_cast<unsigned char>(updated_at[10]) & 0xC0) == 0x80) return updated_at;
    return updated_at.substr(0, 10);
}

}  // namespace

// VORDA_GITHUB_API can only point at a loopback address; another value is ignored without a
// message. Trailing slashes go because the callers append paths that begin with one.
std::string github_api_base() {
    if (const char* v = std::getenv("VORDA_GITHUB_API")) {
        std::string base(trim_unicode(v));
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (is_valid_utf8(base) && is_loopback_base(base)) return base;
    }
    return kGithubApiBase;
}

// The name goes unescaped into the URL path, where a slash or question mark would change what the
// request asks for.
bool is_valid_github_owner(std::string_view owner) {
    if (owner.empty() || owner.size() > 39 || owner.front() == '-') return false;
    return std::all_of(owner.begin(), owner.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// "." and ".." consist of allowed characters but would act as path steps in
// /repos/owner/../issues, so they are refused by name.
bool is_valid_github_repo(std::string_view repo) {
    if (repo.empty() || repo.size() > 100 || repo == "." || repo == "..") return false;
    return std::all_of(repo.begin(), repo.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
               c == '.';
    });
}

Result<std::string> github_get(const std::string& url) {
    HttpAgent agent;
    HttpRequest req;
    req.url = url;
    req.headers.emplace_back("Accept", "application/vnd.github+json");
    req.headers.emplace_back("X-GitHub-Api-Version", "2022-11-28");
    if (const char* raw = std::getenv("GITHUB_TOKEN"); raw && is_valid_utf8(raw)) {
        // Trimmed before the check, so a line break at the end of the variable does not reject the
        // token. Without a usable token the request goes out with no Authorization header.
        std::string_view token = trim_unicode(raw);
        if (usable_token(token)) req.headers.emplace_back("Authorization", fmt::format("Bearer {}", token));
    }
    req.timeout_ms = 30000;
    // The agent drops Authorization when a redirect leaves the API's origin.
    req.follow_redirects = true;
    req.max_redirects = 10;
    req.max_body_bytes = kGithubMaxBody;
    req.oversize_is_error = false;

    auto sent = agent.send(req);
    if (!sent.ok()) return std::move(sent).error().context("GitHub is not reachable");
    HttpResponse& resp = sent.value();

    std::optional<std::string> remaining = resp.header("x-ratelimit-remaining");
    if (remaining && !visible_ascii_or_tab(*remaining)) remaining.reset();
    std::string body;
    // An oversized answer still arrives as a response, so its status can be judged. Its body, like
    // one that is not UTF-8, counts as empty, which the JSON parsers then reject after a 200.
    if (!resp.body_over_limit && is_valid_utf8(resp.body)) body = std::move(resp.body);

    switch (resp.status) {
    case 200: return body;
    case 403:
    case 429:
        // GitHub uses 403 for other refusals too, so the rate limit text needs a sign of it: no
        // requests remaining, or a body that speaks of the limit.
        if ((remaining && *remaining == "0") || body.find("rate limit") != std::string::npos)
            return Error(kGithubRateLimitText);
        return format_error("GitHub answered HTTP {}", resp.status);
    case 404: return Error("GitHub repo not found (or private)");
    case 422: return Error("GitHub rejected the search query");
    default: return format_error("GitHub answered HTTP {}", resp.status);
    }
}

Result<std::vector<GithubIssue>> parse_github_issue_list(std::string_view body) {
    auto doc = parse_json_document(body);
    if (!doc.ok()) return std::move(doc).error();
    return read_issue_array(doc.value());
}

// The search wraps its results in an object under "items", while the issue list is a bare array.
Result<std::vector<GithubIssue>> parse_github_search(std::string_view body) {
    auto doc = parse_json_document(body);
    if (!doc.ok()) return std::move(doc).error();
    VORDA_TRY_ASSIGN(ObjectReader r, ObjectReader::open(doc.value()));
    VORDA_TRY_ASSIGN(const JsonValue* items, r.req("items"));
    return read_issue_array(*items);
}

Result<std::vector<GithubIssue>> search_github_issues(std::string_view owner, std::string_view repo,
                                                      std::string_view query, std::string_view state_in,
                                                      uint64_t limit) {
    // Owner and repository come from a mod's website address.
    if (!is_valid_github_owner(owner) || !is_valid_github_repo(repo))
        return format_error("Not a GitHub repository: {}/{}", owner, repo);
    limit = std::clamp<uint64_t>(limit, 1, 30);
    // An empty or unknown state counts as open.
    std::string state = (state_in == "all" || state_in == "closed") ? std::string(state_in) : "open";
    std::string_view q = trim_unicode(query);
    const std::string base = github_api_base();

    if (!q.empty()) {
        // "is:issue" keeps pull requests out on GitHub's side, so this way needs no collect_issues
        // and asks for exactly limit results.
        std::string text = fmt::format("repo:{}/{} is:issue", owner, repo);
        if (state != "all") text += fmt::format(" is:{}", state);
        text += ' ';
        // Cleaning comes before splitting because it makes new blanks. "NullReferenceException:
        // Foo.Bar()" ends as "NullReferenceException Foo.Bar"; words after the twelfth are
        // dropped.
        text += join(split_white_space(clean_search_query(q)), 12, " ");
        std::string url =
            fmt::format("{}/search/issues?q={}&sort=updated&per_page={}", base, form_urlencode(text), limit);
        VORDA_TRY_ASSIGN(std::string body, github_get(url));
        auto found = parse_github_search(body);
        if (!found.ok()) return std::move(found).error().context("Unexpected answer from GitHub");
        return std::move(found).value();
    }

    // Asks for twice the limit, 20 for 10, because the pull requests in the answer are dropped
    // afterwards.
    std::string url = fmt::format("{}/repos/{}/{}/issues?state={}&sort=updated&per_page={}", base, owner, repo, state,
                                  limit * 2);
    VORDA_TRY_ASSIGN(std::string body, github_get(url));
    auto listed = parse_github_issue_list(body);
    if (!listed.ok()) return std::move(listed).error().context("Unexpected answer from GitHub");
    return collect_issues(std::move(listed).value(), limit);
}

// Other characters, invalid bytes included, become a blank instead of vanishing, so "foo/bar"
// stays two words. The colon goes too: "is:closed" turns into plain words and cannot act as a
// search qualifier.
std::string clean_search_query(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for_each_code_point(text, [&](UChar32 c, std::string_view bytes) {
        if (c == ' ' || c == '.' || c == '-' || c == '_' || is_letter_or_number(c)) out.append(bytes);
        else out.push_back(' ');
    });
    return out;
}

// The search's form encoding: the strict query encoding, with a blank as "+".
std::string form_urlencode_char(unsigned char b) {
    if (b == ' ') return "+";
    return percent_encode_query(std::string_view(reinterpret_cast<const char*>(&b), 1));
}

// "a b" gives "a+b". When no blank is left, substr with npos takes the rest and the loop stops.
std::string form_urlencode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (true) {
        size_t blank = text.find(' ');
        out += percent_encode_query(text.substr(0, blank));
        if (blank == std::string_view::npos) break;
        out.push_back('+');
        text.remove_prefix(blank + 1);
    }
    return out;
}

// Keeps the order: with limit 2, a list of one pull request and then issues A, B, C gives A and B.
std::vector<GithubIssue> collect_issues(std::vector<GithubIssue> issues, uint64_t limit) {
    std::vector<GithubIssue> out;
    for (GithubIssue& issue : issues) {
        if (out.size() >= limit) break;
        if (issue.pull_request) continue;
        out.push_back(std::move(issue));
    }
    return out;
}

std::string format_issue_list(std::string_view owner, std::string_view repo, const std::vector<GithubIssue>& issues,
                              std::string_view query) {
    std::string_view q = trim_unicode(query);
    // Counts the issues passed in, not the matches on GitHub.
    std::string out = fmt::format("{} issue(s) of {}/{}/{}", issues.size(), kGithubWebHost, owner, repo);
    if (!q.empty()) out += fmt::format(" matching \"{}\":", q);
    else out += " (most recently updated first):";
    out += '\n';
    if (issues.empty()) {
        out += "  (none)\n";
        return out;
    }
    for (const GithubIssue& issue : issues) {
        std::string labels;
        if (!issue.labels.empty()) {
            std::vector<std::string> names;
            for (const auto& l : issue.labels) names.push_back(l.name);
            labels = fmt::format(" ({})", join(names, names.size(), ", "));
        }
        out += fmt::format("\n#{} [{}] {}{}\n  updated {}, {} comment(s) \u00b7 {}\n", issue.number, issue.state,
                           trim_unicode(issue.title), labels, date_part(issue.updated_at), issue.comments,
                           issue.html_url);
        if (!issue.body) continue;
        std::string_view body = trim_unicode(*issue.body);
        if (body.empty()) continue;
        std::string joined = join(split_white_space(body), SIZE_MAX, " ");
        // Line breaks were joined into blanks above, so the excerpt stays on one line. A text of
        // 280 characters gets no ellipsis, one of 281 does.
        out += fmt::format("  {}{}\n", truncate_chars(joined, 280), char_count(joined) > 280 ? "\u2026" : "");
    }
    return out;
}

}  // namespace vorda
