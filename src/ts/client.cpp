#include "ts/client.hpp"
#include "lib/http.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "lib/clock.hpp"
#include "lib/i18n.hpp"
#include "lib/localtime.hpp"
#include "lib/paths.hpp"
#include "lib/text.hpp"

namespace vorda {

std::string ts_base_url() {
    if (const char* raw = std::getenv("VORDA_TS_BASE")) {
        std::string_view v(raw);
        if (is_valid_utf8(v)) {
            std::string_view t = trim_unicode(v);
            if (!t.empty()) {
                while (!t.empty() && t.back() == '/') t.remove_suffix(1);
                return std::string(t);
            }
        }
    }
    return kTsDefaultBaseUrl;
}

TsClient new_http_agent(std::string base_url, std::optional<std::filesystem::path> cache_folder) {
    TsClient c;
    c.base_url = std::move(base_url);
    c.cache_folder = std::move(cache_folder);
    c.agent = shared_http_agent();
    return c;
}

std::filesystem::path ts_cache_dir(const TsClient& client) {
    if (client.cache_folder) return *client.cache_folder;
    return default_ts_cache_dir();
}

std::filesystem::path default_ts_cache_dir() { return cache_dir() / "ts"; }

namespace {

// One piece of a JSON body on its way in, in pages of its own rather than
// from the heap: releasing it hands the memory back at once, so joining the
// pieces holds little more than the body, and the freed room does not linger
// as a hole in the heap while the answer's records are built.
class BodyPiece {
public:
    BodyPiece() = default;
    BodyPiece(BodyPiece&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
    BodyPiece(const BodyPiece&) = delete;
    BodyPiece& operator=(const BodyPiece&) = delete;
    BodyPiece& operator=(BodyPiece&&) = delete;
    ~BodyPiece() { release(); }

    bool map() {
        void* p = ::mmap(nullptr, kTsBodyPiece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return false;
        data_ = static_cast<char*>(p);
        return true;
    }
    bool full() const { return size_ == kTsBodyPiece; }
    // Copies what fits of s; returns how many bytes that was.
    size_t append(std::string_view s) {
        size_t n = std::min(s.size(), kTsBodyPiece - size_);
        std::memcpy(data_ + size_, s.data(), n);
        size_ += n;
        return n;
    }
    std::string_view view() const { return {data_, size_}; }
    void release() {
        if (data_) ::munmap(data_, kTsBodyPiece);
        data_ = nullptr;
        size_ = 0;
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace

HttpRequest ts_request(const std::string& url, TsRequestKind kind) {
    HttpRequest req;
    req.method = "GET";
    req.url = url;
    req.connect_timeout_ms = 20000;
    req.idle_timeout_s = 60;
    req.max_redirects = 10;
    // Thunderstore answers must stay on TLS once they started there.
    req.allow_https_to_http = false;
    switch (kind) {
        case TsRequestKind::Json:
            req.headers.emplace_back("Accept", "application/json");
            req.timeout_ms = 60000;
            req.follow_redirects = true;
            break;
        case TsRequestKind::Icon:
            req.timeout_ms = 30000;
            req.follow_redirects = false;
            break;
        case TsRequestKind::Download:
            req.timeout_ms = 0;
            req.follow_redirects = true;
            break;
    }
    return req;
}

Result<HttpResponse> ts_send(const TsClient& client, const HttpRequest& req, const RetryListener& on_retry) {
    return send_with_retries([&](unsigned) { return client.agent->send(req); }, req.cancel, on_retry);
}

Result<HttpResponse> ts_get(const TsClient& client, const std::string& url, TsRequestKind kind, TsBodySink sink,
                            const CancelFlag& cancel, TsHeadersHook on_headers, const RetryListener& on_retry) {
    HttpRequest req = ts_request(url, kind);
    req.on_data = std::move(sink);
    req.on_response = std::move(on_headers);
    req.cancel = cancel;
    auto res = ts_send(client, req, on_retry);
    if (!res.ok()) {
        Error e = std::move(res).error();
        if (e.is_cancelled()) return e;
        return std::move(e).context("Cannot reach Thunderstore");
    }
    return res;
}

Result<TsJsonAnswer> ts_json_request(const TsClient& client, const std::string& url, const CancelFlag& cancel) {
    TsAnswerCache& cache = *client.answers;
    {
        std::lock_guard<std::mutex> lock(cache.mutex);
        auto now = monotonic_now();
        for (auto it = cache.entries.begin(); it != cache.entries.end();) {
            if (now - it->second.first >= kTsAnswerCacheTtl) it = cache.entries.erase(it);
            else ++it;
        }
        auto hit = cache.entries.find(url);
        if (hit != cache.entries.end()) return TsJsonAnswer{hit->second.second, 200, std::nullopt};
    }

    // The body is gathered here rather than by the agent so that a failure
    // while reading it can be told apart from a server that never answered.
    // It arrives in pieces that are joined once it is whole: one string grown
    // chunk by chunk would leave its outgrown buffers in use, up to twice the
    // body (a compressed answer does not announce the length to reserve).
    std::vector<BodyPiece> pieces;
    uint64_t received = 0;
    bool body_started = false;
    HttpRequest req = ts_request(url, TsRequestKind::Json);
    req.max_body_bytes = kTsMaxJsonBody;
    req.cancel = cancel;
    req.on_data = [&](std::string_view chunk) -> Status {
        body_started = true;
        if (chunk.size() > kTsMaxJsonBody - received)
            return Error(fmt::format("the answer is larger than {} bytes", kTsMaxJsonBody));
        received += chunk.size();
        while (!chunk.empty()) {
            if (pieces.empty() || pieces.back().full()) {
                BodyPiece piece;
                if (!piece.map()) return Error("no memory left for the answer");
                pieces.push_back(std::move(piece));
            }
            chunk.remove_prefix(pieces.back().append(chunk));
        }
        return {};
    };
    // A retry gathers the body again from its start.
    auto res = ts_send(client, req, [&](const RetryNotice&) {
        pieces.clear();
        received = 0;
    });
    if (!res.ok()) {
        Error e = std::move(res).error();
        if (e.is_cancelled()) return e;
        if (body_started) return std::move(e).context("Failed to read the Thunderstore response");
        return std::move(e).context("Cannot reach Thunderstore");
    }
    long status = res->status;
    std::string body;
    if (pieces.empty()) {
        body = std::move(res->body);
    } else {
        // Each piece goes as soon as it is copied, so the join holds little more than the body.
        body.reserve(received);
        for (BodyPiece& piece : pieces) {
            body.append(piece.view());
            piece.release();
        }
    }
    if (body.size() > kTsMaxJsonBody)
        return Error(fmt::format("Failed to read the Thunderstore response: the answer is larger than {} bytes",
                                 kTsMaxJsonBody));
    auto shared = std::make_shared<const std::string>(std::move(body));
    if (status == 200) {
        std::lock_guard<std::mutex> lock(cache.mutex);
        if (cache.entries.find(url) == cache.entries.end() && cache.entries.size() >= kTsAnswerCacheMax) {
            auto oldest = cache.entries.begin();
            for (auto it = cache.entries.begin(); it != cache.entries.end(); ++it)
                if (it->second.first < oldest->second.first) oldest = it;
            cache.entries.erase(oldest);
        }
        cache.entries[url] = {monotonic_now(), shared};
    }
    return TsJsonAnswer{std::move(shared), status, res->header("Retry-After")};
}

Error unexpected_response_error(std::string_view label) {
    return Error(fmt::format("{} ({})", tr_owned("Thunderstore: unexpected response"), tr_owned(label)));
}

Error unexpected_response_error_untranslated(std::string_view label) {
    return Error(fmt::format("Thunderstore: unexpected response ({})", label));
}

Error thunderstore_http_error(std::string_view label, long status, std::string_view body) {
    std::string text = truncate_chars(trim_unicode(lossy_utf8_text(body)), 300);
    if (text.empty())
        return Error(fmt::format("{} ({}): HTTP {}", tr_owned("Thunderstore error"), tr_owned(label), status));
    return Error(fmt::format("{} ({}): HTTP {}: {}", tr_owned("Thunderstore error"), tr_owned(label), status, text));
}

bool is_thunderstore_url(std::string_view text) {
    constexpr std::string_view scheme = "https://";
    if (text.substr(0, scheme.size()) != scheme) return false;
    std::string_view rest = text.substr(scheme.size());
    size_t end = rest.find_first_of("/?#");
    std::string_view host = rest.substr(0, end);
    if (host.find_first_of(":@\\") != std::string_view::npos) return false;
    std::string_view ts = kTsHost;
    bool host_ok = ascii_iequals(host, ts) ||
                   (host.size() > ts.size() + 1 && host[host.size() - ts.size() - 1] == '.' &&
                    ascii_iequals(host.substr(host.size() - ts.size()), ts));
    if (!host_ok) return false;
    return end != std::string_view::npos;
}

std::string ts_url_encode(std::string_view text) { return percent_encode_query(text); }

// ---- Answer envelopes ----

namespace {

RecordField optional_text_field(std::string_view key, std::optional<std::string>& out) {
    return {key, false, [&out](const JsonValue* v) -> Status {
                if (!v || v->is_null()) {
                    out.reset();
                    return {};
                }
                auto s = json_as_string(*v);
                if (!s.ok()) return std::move(s).error();
                out = std::move(s).value();
                return {};
            }};
}

Result<RawLatest> read_raw_latest(const JsonValue& v) {
    RawLatest l;
    std::vector<RecordField> f{text_field("version_number", l.version_number, false)};
    VORDA_TRY(read_record(v, "RawLatest", f));
    return l;
}

}  // namespace

namespace {

// The envelope's fields in answer order; `results` reads the value of
// "results" when the answer has one.
Status read_raw_list_fields(const JsonValue& v, RawList& r, const std::function<Status(const JsonValue&)>& results) {
    std::vector<RecordField> f{
        {"count", false,
         [&r](const JsonValue* x) -> Status {
             if (!x) return {};
             auto n = json_as_u64(*x);
             if (!n.ok()) return std::move(n).error();
             r.count = *n;
             return {};
         }},
        {"results", false,
         [&results](const JsonValue* x) -> Status {
             if (!x) return {};
             return results(*x);
         }},
        optional_text_field("next", r.next)};
    return read_record(v, "RawList", f);
}

}  // namespace

Result<RawList> read_raw_list(const JsonValue& v) {
    RawList r;
    CategoryListPool pool;
    auto read_item = [&pool](const JsonValue& x) { return read_pooled_list_item(x, pool); };
    VORDA_TRY(read_raw_list_fields(v, r, [&](const JsonValue& x) -> Status {
        return read_record_list(x, r.results, read_item, false);
    }));
    return r;
}

Result<RawList> parse_raw_list_json(std::string_view body) {
    // The packages of "results" are read one at a time as the parser completes
    // them, so a listing never stands in memory as a tree. The answer reads as
    // the tree reader reads it: a JSON fault anywhere comes first; then the
    // envelope's fields in answer order, where "results" gives its first
    // package's error or its packages.
    std::vector<ListItem> items;
    std::optional<Error> item_error;
    CategoryListPool pool;
    auto read_item = [&pool](const JsonValue& x) { return read_pooled_list_item(x, pool); };
    JsonStreamHooks hooks;
    hooks.stream_array = [](JsonValue::Kind root, std::string_view key, size_t index) {
        // The object form names the list; the array form holds it second.
        return root == JsonValue::Kind::Object ? key == "results" : index == 1;
    };
    hooks.element = [&](JsonValue&& element) {
        if (item_error) return;
        auto item = read_item(element);
        if (!item.ok()) {
            item_error = std::move(item).error();
            return;
        }
        items.push_back(std::move(item).value());
    };
    auto doc = parse_json_document_streamed(body, hooks);
    if (!doc.ok()) return std::move(doc).error();
    RawList r;
    VORDA_TRY(read_raw_list_fields(doc.value(), r, [&](const JsonValue& x) -> Status {
        // Every array in the place of "results" was streamed.
        if (!x.is_array()) return read_record_list(x, r.results, read_item, false);
        if (item_error) return std::move(*item_error);
        r.results = std::move(items);
        return {};
    }));
    return r;
}

Result<RawPackage> parse_raw_package_json(std::string_view body) {
    return parse_whole_json<RawPackage>(body, [](const JsonValue& v) -> Result<RawPackage> {
        RawPackage p;
        std::vector<RecordField> f{{"latest", false, [&p](const JsonValue* x) -> Status {
                                        if (!x || x->is_null()) return {};
                                        auto l = read_raw_latest(*x);
                                        if (!l.ok()) return std::move(l).error();
                                        p.latest = std::move(l).value();
                                        return {};
                                    }}};
        VORDA_TRY(read_record(v, "RawPackage", f));
        return p;
    });
}

Result<RawMarkdown> parse_raw_markdown_json(std::string_view body) {
    return parse_whole_json<RawMarkdown>(body, [](const JsonValue& v) -> Result<RawMarkdown> {
        RawMarkdown m;
        std::vector<RecordField> f{optional_text_field("markdown", m.markdown)};
        VORDA_TRY(read_record(v, "RawMarkdown", f));
        return m;
    });
}

Result<RawFilters> parse_raw_filters_json(std::string_view body) {
    return parse_whole_json<RawFilters>(body, [](const JsonValue& v) -> Result<RawFilters> {
        RawFilters r;
        std::vector<RecordField> f{
            {"package_categories", false,
             [&r](const JsonValue* x) -> Status {
                 if (!x) return {};
                 return read_record_list(*x, r.package_categories, read_category, false);
             }},
            {"sections", false, [&r](const JsonValue* x) -> Status {
                 if (!x) return {};
                 return read_record_list(*x, r.sections, read_section, false);
             }}};
        VORDA_TRY(read_record(v, "RawFilters", f));
        return r;
    });
}

}  // namespace vorda
