// Questions to the Thunderstore API: listing and search, package details,
// newest version, version records, READMEs and changelogs, filters and version lists; the
// package icons with their file cache; small address helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/error.hpp"
#include "config/modref.hpp"
#include "ts/client.hpp"
#include "ts/records.hpp"

namespace vorda {

enum class ListOrdering { LastUpdated, MostDownloaded, Newest, TopRated };
const char* list_ordering_text(ListOrdering o);

struct ListQuery {
    std::string search;
    std::vector<std::string> included_categories;
    std::optional<std::string> section;
    uint32_t page = 1;
    bool nsfw = false;
    bool deprecated = false;
    ListOrdering ordering = ListOrdering::LastUpdated;
};

struct ListPage {
    std::vector<ListItem> items;
    uint64_t count = 0;
    bool has_more = false;
};

// The listing address of a query (page 0 is sent as 1).
std::string list_packages_url(const TsClient& client, const ListQuery& query);

Result<ListPage> list_packages(const TsClient& client, const ListQuery& query);
Result<PackageDetail> fetch_package_detail(const TsClient& client, std::string_view ns, std::string_view name);
// None when the package is unknown or has no newest version.
Result<std::optional<std::string>> fetch_latest_version(const TsClient& client, std::string_view ns,
                                                        std::string_view name);
// What a lookup learned of Thunderstore's rate limit: `limited` when it still
// answered 429 after the request's own retries, with the wait it asked for.
struct TsRateLimit {
    bool limited = false;
    std::optional<std::chrono::seconds> retry_after;
};

// None when Thunderstore does not know the version. A 429 answer is an error
// as any other status; `rate_limit`, when given, tells it apart. A set
// `cancel` ends the lookup with "Cancelled".
Result<std::optional<VersionMeta>> fetch_version_meta(const TsClient& client, std::string_view ns,
                                                      std::string_view name, std::string_view version,
                                                      TsRateLimit* rate_limit = nullptr, const CancelFlag& cancel = {});
Result<std::string> fetch_readme(const TsClient& client, std::string_view ns, std::string_view name,
                                 std::string_view version);
// The version's changelog; none when Thunderstore has none (404, or no text).
Result<std::optional<std::string>> fetch_changelog(const TsClient& client, std::string_view ns, std::string_view name,
                                                   std::string_view version);
Result<RawFilters> fetch_filters(const TsClient& client);
// Newest first.
Result<std::vector<VersionInfo>> fetch_versions(const TsClient& client, std::string_view ns, std::string_view name);

// The icon CDN address of a package version; none for an invalid name.
std::optional<std::string> package_icon_url(const ModRef& m);
// Path of the cached icon file for the address, downloading it when missing.
Result<std::filesystem::path> fetch_package_icon(const TsClient& client, const std::string& icon_url);
// The icon file path an address is cached under.
std::filesystem::path icon_cache_path(const TsClient& client, std::string_view icon_url);

std::optional<std::string> version_from_icon_name(const ListItem& item);
// (owner, repository) of a GitHub repository address.
std::optional<std::pair<std::string, std::string>> parse_github_repo_url(std::string_view text);

inline constexpr const char* kGithubHost = "github.com";

}  // namespace vorda
