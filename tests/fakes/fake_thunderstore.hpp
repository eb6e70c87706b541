// A fake Thunderstore web API on 127.0.0.1 for tests and end-to-end runs.
//
// It serves the paths the client uses, with the real services' JSON shapes:
//   GET /api/cyberstorm/listing/{community}/           listing and search, 20 per page,
//        ?ordering=&page=&q=&included_categories=&section=&nsfw=&deprecated=
//        (a page past the end is 404 {"detail":"Invalid page."}, page 0 is 400,
//        a search of blanks only is 400; pinned first, deprecated last)
//   GET /api/cyberstorm/listing/{community}/{ns}/{name}/   package details
//   GET /api/cyberstorm/package/{ns}/{name}/versions/      plain array of active versions
//   GET /api/cyberstorm/community/{community}/filters/     categories and sections
//   GET /api/experimental/package/{ns}/{name}/             package with "latest" (404 without active versions)
//   GET /api/experimental/package/{ns}/{name}/{version}/   version record (inactive ones 404, unless
//        serve_inactive is set, then they come with "is_active": false)
//   GET /api/experimental/package/{ns}/{name}/{version}/readme/   {"markdown": ...}
//   GET /api/experimental/package/{ns}/{name}/{version}/changelog/   {"markdown": ...}, or 404
//        {"detail":"Not found."} for a version without a changelog
//   GET /package/download/{ns}/{name}/{version}/           302 to /cdn/{full name}.zip on this server
//   GET /cdn/{full name}.zip                               the package archive (with its length, a Range
//        answered 206 with Content-Range or 416 past the end;
//        or as announce_zip_length says)
//   GET /live/repository/icons/{full name}.png             the package icon (a small PNG unless set)
//   POST /api/experimental/legacyprofile/create/           a stored profile: the body (application/octet-stream,
//        else 415; empty: 400) is kept under a new UUID key, answered {"key": …}; the 7th within a minute
//        is 429 with Retry-After and DRF's "Request was throttled" detail
//   GET /api/experimental/legacyprofile/get/{key}/         302 to /live/legacyprofile/{key} (404 JSON for an
//        unknown or malformed key), which serves the stored bytes
// A path without its trailing slash answers 301 to the slashed form; unknown
// packages answer 404 (HTML for downloads, {"detail":"Not found."} for JSON).
//
// Tests add packages in code, force statuses on paths (fail_path), set raw
// answers (set_raw), and read the requests it received (requests()).
//
// Loading for the standalone program (vorda-fake-thunderstore):
//   --packages DIR   every "{ns}-{name}-{version}.zip" in DIR becomes a package
//                    version; its manifest.json gives description, website_url
//                    and dependencies.
//   --json FILE      {"packages":[{"namespace","name","description","website_url",
//                    "is_deprecated","is_nsfw","is_pinned","categories":["id",...],
//                    "versions":[{"version_number","dependencies":[...],"is_active",
//                    "description","datetime_created","download_count","readme","changelog",
//                    "zip": "path/to/file.zip"  or  "files": {"name": "content"}}]}],
//                    "categories":[{"id","name","slug"}],"sections":[{"uuid","name","slug"}]}
//                    A version without "zip" gets an archive made of "files", or of a
//                    manifest.json and a plugin file when "files" is missing too.
//   --port N         port to listen on (0: any free port)
// It prints "http://127.0.0.1:{port}" on a line of its own once it listens,
// and runs until it gets SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_faults.hpp"

namespace vorda::testing {

struct FakeVersion {
    std::string version_number;
    std::vector<std::string> dependencies;
    bool is_active = true;
    std::string description;
    std::string datetime_created = "2024-01-01T00:00:00Z";
    uint64_t download_count = 0;
    std::string zip;  // archive bytes
    std::optional<std::string> readme;
    std::optional<std::string> changelog;  // none: the changelog address answers 404
};

struct FakePackage {
    std::string namespace_;
    std::string name;
    std::string description;
    std::string website_url;
    bool is_deprecated = false;
    bool is_nsfw = false;
    bool is_pinned = false;
    uint64_t rating_count = 0;
    std::vector<std::string> categories;  // category ids
    std::vector<FakeVersion> versions;    // in the order added
    std::string last_updated = "2024-01-01T00:00:00Z";
};

struct FakeRequest {
    std::string method;
    std::string path;
    std::string target;  // path with query
    std::map<std::string, std::string> headers;
};

class FakeThunderstore {
public:
    FakeThunderstore();
    ~FakeThunderstore();
    FakeThunderstore(const FakeThunderstore&) = delete;
    FakeThunderstore& operator=(const FakeThunderstore&) = delete;

    // Starts listening on 127.0.0.1 (port 0: any free port).
    void start(int port = 0);
    void stop();
    int port() const { return port_; }
    std::string base_url() const;

    void add_package(FakePackage p);
    // A package with one version per entry, each with the given dependencies
    // and an archive holding manifest.json and {name}.dll.
    void add_simple(const std::string& ns, const std::string& name, const std::string& version,
                    std::vector<std::string> deps = {}, bool active = true);
    void add_category(std::string id, std::string name, std::string slug);
    void add_section(std::string uuid, std::string name, std::string slug);
    void set_zip(const std::string& ns, const std::string& name, const std::string& version, std::string bytes);
    void set_icon(const std::string& full_name, std::string bytes, std::string content_type = "image/png");
    // How the archive of "{ns}-{name}-{version}" is framed: with a length of
    // its own instead of the true one, or (none) chunked without any length.
    // An announced length beyond the archive is filled with zero bytes, and
    // the answer is cut off after 4 MiB, so a client that does not stop by
    // itself sees a broken connection.
    void announce_zip_length(const std::string& full_name, std::optional<uint64_t> length);

    // The next `times` requests whose path starts with prefix get this status
    // and body (times < 0: always).
    void fail_path(const std::string& prefix, int status, int times = -1, std::string body = "");
    // The next `times` requests whose path starts with prefix are refused the
    // way Thunderstore refuses a client that asks too fast: 429, a JSON
    // "detail" and Retry-After with that many seconds.
    void throttle_path(const std::string& prefix, int times, int retry_after_seconds);
    // The answers to requests whose path starts with prefix break as the
    // rule says (cut, reset or stalled, after some bytes of the body). A
    // range asked for is served (206 with Content-Range), as the CDN does.
    void fault_path(const std::string& prefix, fakes::FaultRule rule);
    // A fixed answer for an exact path (any query).
    void set_raw(const std::string& path, int status, std::string body, std::string content_type = "application/json",
                 std::vector<std::pair<std::string, std::string>> headers = {});
    void clear_overrides();
    // When set, inactive versions are served with "is_active": false instead of 404.
    void set_serve_inactive(bool on);

    // Every answer waits this long before it is made, as a distant server's
    // round trip would (0: at once).
    void set_answer_delay(std::chrono::milliseconds delay);
    // Each package archive is sent at most this fast (bytes a second, per
    // answer; 0: as fast as it goes), as a CDN that caps one stream does.
    void set_rate_cap(uint64_t bytes_per_s);
    // The most requests that were being answered at one time.
    int max_concurrent_requests() const;

    // A stored profile under a key of the test's choosing, and what is stored under a key.
    void set_profile_code(const std::string& key, std::string text);
    std::optional<std::string> profile_code(const std::string& key) const;

    std::vector<FakeRequest> requests() const;
    size_t count_requests(const std::string& path_prefix) const;
    void clear_requests();

    void load_folder(const std::filesystem::path& dir);
    // Throws std::runtime_error on a malformed description.
    void load_json(const std::string& text, const std::filesystem::path& relative_to = {});

    // An archive holding manifest.json (name, version_number, dependencies) and {name}.dll.
    static std::string make_package_zip(const std::string& name, const std::string& version,
                                        const std::vector<std::string>& deps,
                                        const std::map<std::string, std::string>& extra_files = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace vorda::testing
