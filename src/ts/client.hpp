// The Thunderstore client: base address, caches, the one GET with its retry
// policy, the JSON request with its short-lived answer cache, and the error
// texts shared by every Thunderstore operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/error.hpp"
#include "lib/http.hpp"
#include "lib/json.hpp"
#include "lib/retry.hpp"
#include "ts/records.hpp"

namespace vorda {

// The community every listing, detail and filter address names.
inline constexpr const char* kTsCommunity = "lethal-company";
// The Thunderstore service: API base, the host the address test accepts and
// the icon CDN host.
inline constexpr const char* kTsDefaultBaseUrl = "https://thunderstore.io";
inline constexpr const char* kTsHost = "thunderstore.io";
inline constexpr const char* kTsIconHost = "gcdn.thunderstore.io";

inline constexpr size_t kTsAnswerCacheMax = 256;
inline constexpr std::chrono::seconds kTsAnswerCacheTtl{60};
inline constexpr uint64_t kTsMaxJsonBody = 33554432;  // 32 MiB
inline constexpr size_t kTsBodyPiece = 1048576;      // JSON bodies are gathered in pieces of 1 MiB

struct TsAnswerCache {
    std::mutex mutex;
    // address -> (time of storing, body); a stored body is never changed, so
    // the answers served from it share it rather than copy it.
    std::map<std::string, std::pair<std::chrono::steady_clock::time_point, std::shared_ptr<const std::string>>> entries;
};

struct TsClient {
    std::string base_url;  // no trailing "/"
    std::optional<std::filesystem::path> cache_folder;
    std::shared_ptr<HttpAgent> agent;
    std::unique_ptr<TsAnswerCache> answers = std::make_unique<TsAnswerCache>();
    // Test seam: when set, icon requests for "https://{host}{path}" go to
    // "{icon_origin}{path}" (the address checks still see the real address).
    std::optional<std::string> icon_origin;
};

enum class TsRequestKind { Json, Icon, Download };

// VORDA_TS_BASE trimmed, without trailing "/", or the built-in base.
std::string ts_base_url();
TsClient new_http_agent(std::string base_url, std::optional<std::filesystem::path> cache_folder);
std::filesystem::path ts_cache_dir(const TsClient& client);
// The cache folder of a client made without one: the programs' own.
std::filesystem::path default_ts_cache_dir();

// Streaming receiver for 2xx bodies (download): when given, the body is not
// collected in the answer.
using TsBodySink = std::function<Status(std::string_view chunk)>;
// Sees the status and headers of a streamed 2xx answer before its first
// chunk; an error stops the transfer.
using TsHeadersHook = std::function<Status(long status, const HttpHeaders& headers)>;

// The one way a Thunderstore request is sent, with the transfer retries of
// lib/retry.hpp (told to `on_retry`, which also drops what a sink gathered:
// the next try's body starts again). Any status is an answer.
Result<HttpResponse> ts_get(const TsClient& client, const std::string& url, TsRequestKind kind,
                            TsBodySink sink = {}, const CancelFlag& cancel = {}, TsHeadersHook on_headers = {},
                            const RetryListener& on_retry = {});
// The request every Thunderstore GET of that kind starts from.
HttpRequest ts_request(const std::string& url, TsRequestKind kind);
// The same for a request of the caller's making.
Result<HttpResponse> ts_send(const TsClient& client, const HttpRequest& req, const RetryListener& on_retry = {});

struct TsJsonAnswer {
    std::shared_ptr<const std::string> body;  // never null; shared with the answer cache
    long status = 0;
    std::optional<std::string> retry_after;  // the answer's Retry-After header
};
// A set `cancel` stops the request, also in its retry waits, with "Cancelled".
Result<TsJsonAnswer> ts_json_request(const TsClient& client, const std::string& url, const CancelFlag& cancel = {});


// "Thunderstore: unexpected response ({label})", translated.
Error unexpected_response_error(std::string_view label);
// The same text, untranslated.
Error unexpected_response_error_untranslated(std::string_view label);
// "Thunderstore error ({label}): HTTP {status}: {body start}", translated.
Error thunderstore_http_error(std::string_view label, long status, std::string_view body);

bool is_thunderstore_url(std::string_view text);
std::string ts_url_encode(std::string_view text);

// ---- Answer envelopes ----
struct RawList {
    uint64_t count = 0;
    std::vector<ListItem> results;
    std::optional<std::string> next;
};
struct RawLatest {
    std::string version_number;
};
struct RawPackage {
    std::optional<RawLatest> latest;
};
struct RawMarkdown {
    std::optional<std::string> markdown;
};
struct RawFilters {
    std::vector<Category> package_categories;
    std::vector<Section> sections;
};

// Streams the packages of "results" into the record; the same record and the
// same errors as read_raw_list over the whole document's tree.
Result<RawList> parse_raw_list_json(std::string_view body);
Result<RawList> read_raw_list(const JsonValue& v);
Result<RawPackage> parse_raw_package_json(std::string_view body);
Result<RawMarkdown> parse_raw_markdown_json(std::string_view body);
Result<RawFilters> parse_raw_filters_json(std::string_view body);

}  // namespace vorda
