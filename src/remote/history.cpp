// The published versions of a modpack: the commits of manifest.json, read
// page by page and cut into the page size the caller asked for, also from
// servers that use a page size of their own.
#include <map>

#include "remote/remote.hpp"
#include "remote/internal.hpp"
#include "lib/text.hpp"

namespace vorda {

using namespace forge_detail;

namespace {

// Reads the commits that touched manifest.json on a GitLab or Forgejo server and hands them out as
// history entries in pages of the caller's size. fetch_history_page drives the work: it gets
// server pages from fetch_manifest_history, which sends the request, reads the paging headers,
// parses the body and turns each commit into a HistoryEntry. The first server page is fetched on
// every call, because its length shows whether the server kept to the requested page size. If it
// did, at most one more request follows; otherwise the slice is put together from the server's own
// pages.
Result<std::optional<ForgejoPerson>> read_person(const ObjectReader& o, std::string_view key) {
    const JsonValue* v = o.get(key);
    if (!v) return std::optional<ForgejoPerson>();
    auto p = ObjectReader::open(*v);
    if (!p.ok()) return std::move(p).error();
    ForgejoPerson person;
    VORDA_TRY_ASSIGN(person.name, text_or(*p, "name"));
    VORDA_TRY_ASSIGN(person.date, text_or(*p, "date"));
    return std::optional<ForgejoPerson>(std::move(person));
}

// A header value that is plain visible text (or tabs), else none.
std::optional<std::string> visible_header(const HttpResponse& r, std::string_view name) {
    auto v = r.header(name);
    if (!v) return std::nullopt;
    for (unsigned char ch : *v)
        if (!(ch == '\t' || (ch >= 0x20 && ch <= 0x7E))) return std::nullopt;
    return v;
}

// Strict decimal reader for the total headers: one leading plus sign is allowed, so "+12" gives
// 12, while an empty text, a lone "+" or any other character gives none. The caller then treats
// the total as unknown.
std::optional<uint64_t> read_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t n = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(ch - '0');
        // Tests before multiplying, so n never wraps. With n = 1844674407370955161 a further digit
        // 5 still fits and gives UINT64_MAX, while a 6 lowers the bound to 1844674407370955160 and
        // the text is turned down.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

std::string ascii_trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Result<std::vector<ForgejoCommit>> parse_forgejo_commits_json(std::string_view body) {
    VORDA_TRY_ASSIGN(JsonValue doc, parse_body(body));
    if (!doc.is_array()) return json_invalid_type(doc, "a sequence");
    std::vector<ForgejoCommit> out;
    for (const auto& item : doc.items) {
        auto o = ObjectReader::open(item);
        // One entry that cannot be read fails the whole list; a skipped commit would shift the
        // positions that fetch_history_page counts by.
        if (!o.ok()) return std::move(o).error();
        ForgejoCommit c;
        VORDA_TRY_ASSIGN(c.sha, o->req_string("sha"));
        VORDA_TRY_ASSIGN(const JsonValue* inner_v, o->req("commit"));
        auto inner = ObjectReader::open(*inner_v);
        if (!inner.ok()) return std::move(inner).error();
        VORDA_TRY_ASSIGN(c.message, text_or(*inner, "message"));
        VORDA_TRY_ASSIGN(c.author, read_person(*inner, "author"));
        VORDA_TRY_ASSIGN(c.committer, read_person(*inner, "committer"));
        // This "author" sits beside "commit" and is the server account, unlike the git author
        // inside "commit" read above. When it is missing, account_login stays unset.
        if (const JsonValue* account = o->get("author")) {
            auto a = ObjectReader::open(*account);
            if (!a.ok()) return std::move(a).error();
            VORDA_TRY_ASSIGN(std::string login, text_or(*a, "login"));
            c.account_login = std::move(login);
        }
        out.push_back(std::move(c));
    }
    return out;
}

Result<std::vector<GitlabCommit>> parse_gitlab_commits_json(std::string_view body) {
    VORDA_TRY_ASSIGN(JsonValue doc, parse_body(body));
    if (!doc.is_array()) return json_invalid_type(doc, "a sequence");
    std::vector<GitlabCommit> out;
    for (const auto& item : doc.items) {
        auto o = ObjectReader::open(item);
        if (!o.ok()) return std::move(o).error();
        GitlabCommit c;
        VORDA_TRY_ASSIGN(c.id, text_or(*o, "id"));
        VORDA_TRY_ASSIGN(c.message, text_or(*o, "message"));
        VORDA_TRY_ASSIGN(c.author_name, text_or(*o, "author_name"));
        VORDA_TRY_ASSIGN(c.committed_date, text_or(*o, "committed_date"));
        VORDA_TRY_ASSIGN(c.created_at, text_or(*o, "created_at"));
        out.push_back(std::move(c));
    }
    return out;
}

HistoryEntry forgejo_commit_to_history(const ForgejoCommit& c) {
    HistoryEntry e;
    e.sha = c.sha;
    e.message = trimmed(c.message);
    // The committer's date wins, and the author's stands in when the committer is missing or has
    // an empty date. With neither person the date stays as HistoryEntry starts it.
    if (c.committer && !c.committer->date.empty()) e.date = c.committer->date;
    else if (c.author) e.date = c.author->date;
    // The account login is preferred to the free-text git name; an empty login counts as none.
    if (c.account_login && !c.account_login->empty()) e.author = *c.account_login;
    else if (c.author) e.author = c.author->name;
    return e;
}

HistoryEntry gitlab_commit_to_history(const GitlabCommit& c) {
    HistoryEntry e;
    e.sha = c.id;
    e.message = trimmed(c.message);
    e.date = c.committed_date.empty() ? c.created_at : c.committed_date;
    e.author = c.author_name;
    return e;
}

std::vector<HistoryEntry> collect_forgejo_history(const std::vector<ForgejoCommit>& list) {
    std::vector<HistoryEntry> out;
    out.reserve(list.size());
    for (const auto& c : list) out.push_back(forgejo_commit_to_history(c));
    return out;
}

std::vector<HistoryEntry> collect_gitlab_history(const std::vector<GitlabCommit>& list) {
    std::vector<HistoryEntry> out;
    out.reserve(list.size());
    for (const auto& c : list) out.push_back(gitlab_commit_to_history(c));
    return out;
}

Result<HistoryPage> fetch_manifest_history(const ForgeClient& c, uint32_t page, uint32_t page_size) {
    // The branch is percent-encoded because a name such as "feature/x" holds characters with a
    // meaning in a query. On Forgejo the three false switches leave out details of each commit
    // that the parser does not read.
    std::string url =
        c.is_gitlab()
            ? fmt::format("{}/repository/commits?path={}&ref_name={}&page={}&per_page={}", gitlab_project_url(c),
                          percent_encode_component("manifest.json"), percent_encode_component(c.remote.branch), page, page_size)
            : fmt::format("{}/commits?path={}&sha={}&stat=false&verification=false&files=false&page={}&limit={}",
                          forgejo_repo_url(c), "manifest.json", percent_encode_component(c.remote.branch), page, page_size);
    auto r = http_get(c, url);
    if (!r.ok()) return std::move(r).error();
    if (r->status == 200) {
        HistoryPage out;
        if (c.is_gitlab()) {
            auto next = visible_header(*r, "X-Next-Page");
            // GitLab names the next page here and leaves the value empty on the last one, so a
            // header that is present but empty still means the end.
            out.has_more = next && !next->empty();
            if (auto total = visible_header(*r, "X-Total")) out.total = read_count(*total);
        } else {
            if (auto more = visible_header(*r, "X-HasMore")) out.has_more = ascii_lower(ascii_trim(*more)) == "true";
            if (auto total = visible_header(*r, "X-Total-Count")) out.total = read_count(ascii_trim(*total));
        }
        std::string body = answer_text(*r);
        if (c.is_gitlab()) {
            auto list = parse_gitlab_commits_json(body);
            if (!list.ok()) return unexpected(std::move(list).error());
            out.entries = collect_gitlab_history(list.value());
        } else {
            auto list = parse_forgejo_commits_json(body);
            if (!list.ok()) return unexpected(std::move(list).error());
            out.entries = collect_forgejo_history(list.value());
        }
        return out;
    }
    if (r->status == 404) {
        // A readable repository without the file or branch has an empty history, not a failed one;
        // if the repository cannot be read either, that error is returned instead.
        VORDA_TRY(check_repo_readable(c));
        return HistoryPage{{}, false, 0};
    }
    // Forgejo answers 409 for a repository without commits, which is an empty history too. From
    // GitLab the same status stays an error.
    if (r->status == 409 && !c.is_gitlab()) return HistoryPage{{}, false, 0};
    return forge_api_error("Fetching history", *r);
}

// Pages count from 1, and page 0 is read as page 1. The size is held to 1 to 100, so 0 becomes 1
// and 250 becomes 100.
Result<HistorySlice> fetch_history_page(const ForgeClient& c, uint32_t page, uint32_t page_size) {
    uint32_t size = page_size == 0 ? 1 : page_size > 100 ? 100 : page_size;
    uint32_t wanted_page = page == 0 ? 1 : page;
    VORDA_TRY_ASSIGN(HistoryPage first, fetch_manifest_history(c, 1, size));
    uint64_t m = first.entries.size();
    bool kept;
    // With a known total, a server that kept the size returns exactly min(size, total) entries:
    // for size 50 and total 100, a first page of 30 proves a cap. Without a total a short page may
    // simply be the end, so only a page longer than asked counts as proof. An empty page is
    // accepted in both cases, which keeps m above zero for the divisions below.
    if (first.total) kept = m == 0 || m == std::min<uint64_t>(size, *first.total);
    else kept = m <= size;

    if (kept) {
        if (wanted_page == 1) return HistorySlice{std::move(first.entries), first.has_more};
        VORDA_TRY_ASSIGN(HistoryPage later, fetch_manifest_history(c, wanted_page, size));
        return HistorySlice{std::move(later.entries), later.has_more};
    }

    // The server pages by m entries whatever was asked: gather the wanted
    // global positions from its pages, each fetched at most once.
    std::map<uint64_t, std::vector<HistoryEntry>> pages;
    std::optional<uint64_t> total = first.total;
    pages.emplace(1, std::move(first.entries));
    HistorySlice slice;
    // Zero-based position in the whole history, widened to 64 bits before multiplying. For page 2
    // of size 50 and m = 30, p starts at 50, which is server page 2, offset 20. The loop then
    // takes 10, 30 and 10 entries from server pages 2, 3 and 4.
    uint64_t p = static_cast<uint64_t>(wanted_page - 1) * size;
    bool more_assumed = false;
    while (true) {
        uint64_t server_page = p / m + 1;
        uint64_t at = p % m;
        auto it = pages.find(server_page);
        if (it == pages.end()) {
            // The request takes a 32-bit page number; stopping here keeps the cast below from
            // wrapping round to an early page.
            if (server_page > UINT32_MAX) break;
            VORDA_TRY_ASSIGN(HistoryPage got, fetch_manifest_history(c, static_cast<uint32_t>(server_page), size));
            it = pages.emplace(server_page, std::move(got.entries)).first;
        }
        const auto& entries = it->second;
        if (at >= entries.size()) break;
        uint64_t take = std::min<uint64_t>(entries.size() - at, size - slice.entries.size());
        for (uint64_t i = 0; i < take; ++i) slice.entries.push_back(entries[at + i]);
        p += take;
        // A page shorter than m is the last one. This test must come before the size test: a slice
        // that fills up exactly at the end of the history would otherwise claim that more follows.
        if (entries.size() < m && at + take == entries.size()) break;
        if (slice.entries.size() >= size) {
            more_assumed = true;
            break;
        }
    }
    // p is now the position after the last entry taken, so a known total settles the question.
    // Without one, a full slice that did not end on a short page is assumed to have a successor.
    slice.has_more = total ? p < *total : more_assumed;
    return slice;
}

}  // namespace vorda
