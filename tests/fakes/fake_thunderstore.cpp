/*
 * Serves a small in-memory package site over HTTP on the loopback address, with listings, package
 * details, archives, icons and stored profiles. The setters and loaders fill Impl, and start()
 * binds the port and fixes the base address used in generated links. Each GET or POST goes through
 * answer(), which counts and delays it, and then handle(), which records it and tries the forced
 * failures, the raw answers and last route(). Faults and pacing are applied after route() has made
 * the answer. The package data, overrides and request log are shared between the test and the
 * server threads under one mutex.
 */
#include "fakes/fake_thunderstore.hpp"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "support/zip_builder.hpp"

namespace vorda::testing {

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kCommunity = "lethal-company";
// With 45 hits the listing has pages of 20, 20 and 5.
constexpr size_t kPageSize = 20;

// A valid 1x1 PNG.
const unsigned char kTinyPngBytes[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00,
    0x00, 0x00, 0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0x0F, 0x00, 0x00, 0x01, 0x01, 0x00,
    0x05, 0x18, 0xD8, 0x4E, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
// The length is given explicitly because the bytes contain zeros, at which a plain C string
// conversion would stop.
const std::string kTinyPng(reinterpret_cast<const char*>(kTinyPngBytes), sizeof kTinyPngBytes);

// Drops empty segments, so "/a//b/" gives "a" and "b". The trailing slash is lost this way, which
// is why route() looks at the raw path for it.
std::vector<std::string> split_path(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream ss(path);
    std::string part;
    while (std::getline(ss, part, '/'))
        if (!part.empty()) out.push_back(part);
    return out;
}

// The cast to unsigned char is needed because tolower() is undefined for negative values, which
// bytes above 127 would be where char is signed.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A forced answer for every path that starts with prefix. A positive times counts down and the
// entry is removed when it reaches zero; zero or less keeps it until clear_overrides().
struct Failure {
    std::string prefix;
    int status;
    int times;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
};

// A fixed answer for one exact path, given in place of the routed one.
struct Raw {
    int status;
    std::string body;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
};

}  // namespace

// The helpers below take no lock themselves: handle() holds mu while it calls them, and the public
// methods take it before they touch the data. The atomics stand outside mu because they are used
// before handle() locks it or while it is held elsewhere.
struct FakeThunderstore::Impl {
    httplib::Server server;
    std::thread thread;
    mutable std::mutex mu;
    std::vector<FakePackage> packages;
    std::vector<json> categories;
    std::vector<json> sections;
    std::map<std::string, std::pair<std::string, std::string>> icons;  // full name -> bytes, type
    std::vector<Failure> failures;
    std::vector<std::pair<std::string, fakes::FaultRule>> faults;  // path prefix, rule
    // Passed to the functions that send or break a body, and set before the server is told to
    // stop.
    std::atomic<bool> stopping{false};
    std::map<std::string, Raw> raws;
    // Three cases: no entry sends the archive normally, an entry without a value sends it chunked
    // with no length, and an entry with a number announces that number as the length.
    std::map<std::string, std::optional<uint64_t>> zip_framing;  // full name -> announced length
    std::vector<FakeRequest> requests;
    bool serve_inactive = false;
    std::string base;
    std::atomic<long> delay_ms{0};
    std::atomic<uint64_t> rate_cap{0};
    std::atomic<int> in_flight{0};
    // The archive the answer being made carries (set under mu by the route).
    struct Archive {
        fakes::BodyBytes bytes;
        uint64_t from = 0, count = 0;
    };
    std::optional<Archive> archive;
    std::atomic<int> max_in_flight{0};
    std::map<std::string, std::string> profile_codes;                 // key -> stored text
    // Oldest first, since entries are only appended; the front one decides how long a throttled
    // caller is told to wait.
    std::vector<std::chrono::steady_clock::time_point> code_creations;  // within the last minute

    // Counts the request as under way for the time of the answer's delay and
    // its making.
    void answer(const httplib::Request& req, httplib::Response& res) {
        // fetch_add returns the count before this request, so one is added to include it. The loop
        // then raises the stored peak: a failed exchange reloads seen, and the loop ends once the
        // peak is at least now.
        int now = in_flight.fetch_add(1) + 1;
        int seen = max_in_flight.load();
        while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
        }
        // The wait comes before handle() takes mu, so delayed requests overlap and show up
        // together in the peak instead of queueing on the lock.
        if (long d = delay_ms.load()) std::this_thread::sleep_for(std::chrono::milliseconds(d));
        handle(req, res);
        in_flight.fetch_sub(1);
    }

    // The pointer leads into the packages vector, so it is valid only while mu is held and no
    // package is added. Both parts must match exactly, including case.
    FakePackage* find(const std::string& ns, const std::string& name) {
        for (auto& p : packages)
            if (p.namespace_ == ns && p.name == name) return &p;
        return nullptr;
    }

    static const FakeVersion* latest_active(const FakePackage& p) {
        // Newest by numeric version among the active ones; ties by order added.
        const FakeVersion* best = nullptr;
        // Compares by number and not by text: "1.10.0" becomes {1, 10, 0}, which is above {1, 9,
        // 0}, though as text it would sort below. A part without leading digits counts as 0, and a
        // shorter list is below a longer one that starts the same.
        auto nums = [](const std::string& v) {
            std::vector<long long> n;
            std::stringstream ss(v);
            std::string part;
            while (std::getline(ss, part, '.')) n.push_back(std::atoll(part.c_str()));
            return n;
        };
        for (const auto& v : p.versions) {
            if (!v.is_active) continue;
            // With >= the version added last wins a tie. The result is null when no version is
            // active, so callers have to check it.
            if (!best || nums(v.version_number) >= nums(best->version_number)) best = &v;
        }
        return best;
    }

    // An id that was never registered still gets a record, with the id doubling as name and slug,
    // so a package can name categories without add_category().
    json category_json(const std::string& id) const {
        for (const auto& c : categories)
            if (c["id"] == id) return c;
        return json{{"id", id}, {"name", id}, {"slug", id}};
    }

    // The link names the public CDN host and not this server. route() answers the same path, so a
    // client has to be directed here to fetch the icon.
    std::string icon_url(const FakePackage& p, const FakeVersion& v) const {
        return "https://gcdn.thunderstore.io/live/repository/icons/" + p.namespace_ + "-" + p.name + "-" +
               v.version_number + ".png";
    }

    json list_item(const FakePackage& p) const {
        const FakeVersion* v = latest_active(p);
        json cats = json::array();
        for (const auto& id : p.categories) cats.push_back(category_json(id));
        // The total covers all versions, inactive ones too, while description, icon and size come
        // from the newest active version.
        uint64_t downloads = 0;
        for (const auto& x : p.versions) downloads += x.download_count;
        return json{{"categories", cats},
                    {"community_identifier", kCommunity},
                    {"description", v ? v->description : p.description},
                    {"download_count", downloads},
                    {"icon_url", v ? json(icon_url(p, *v)) : json(nullptr)},
                    {"is_deprecated", p.is_deprecated},
                    {"is_nsfw", p.is_nsfw},
                    {"is_pinned", p.is_pinned},
                    {"last_updated", p.last_updated},
                    {"name", p.name},
                    {"namespace", p.namespace_},
                    {"rating_count", p.rating_count},
                    {"size", v ? v->zip.size() : 0},
                    {"datetime_created", p.versions.empty() ? "" : p.versions.front().datetime_created}};
    }

    // Unlike the listing entry, the download count here is that of the one version. The download
    // link is built on base, which is set by start().
    json version_record(const FakePackage& p, const FakeVersion& v) const {
        std::string full = p.namespace_ + "-" + p.name + "-" + v.version_number;
        return json{{"namespace", p.namespace_},
                    {"name", p.name},
                    {"version_number", v.version_number},
                    {"full_name", full},
                    {"description", v.description},
                    {"icon", icon_url(p, v)},
                    {"dependencies", v.dependencies},
                    {"download_url", base + "/package/download/" + p.namespace_ + "/" + p.name + "/" +
                                         v.version_number + "/"},
                    {"downloads", v.download_count},
                    {"date_created", v.datetime_created},
                    {"website_url", p.website_url},
                    {"is_active", v.is_active}};
    }

    // dump() throws on text that is not valid UTF-8, so strings put into packages have to be UTF-8
    // even though archives may hold any bytes.
    static void send_json(httplib::Response& res, int status, const json& j) {
        res.status = status;
        res.set_content(j.dump(), "application/json");
    }

    static void not_found(httplib::Response& res) { send_json(res, 404, json{{"detail", "Not found."}}); }

    void handle(const httplib::Request& req, httplib::Response& res) {
        // Ranges are served by the archive route alone, as the CDN does
        // (206 with Content-Range); the library would cut every answer.
        const_cast<httplib::Request&>(req).ranges.clear();
        // Held until the answer is made, so the package pointers used by the routes stay valid and
        // requests are recorded and routed one at a time.
        std::lock_guard<std::mutex> lock(mu);
        // Recorded before any override is tried, so requests that are made to fail are counted as
        // well. Header names are lowered for lookup, and of a repeated header only the last value
        // stays.
        FakeRequest rec;
        rec.method = req.method;
        rec.path = req.path;
        rec.target = req.target;
        for (const auto& [k, v] : req.headers) rec.headers[lower(k)] = v;
        requests.push_back(std::move(rec));

        for (auto it = failures.begin(); it != failures.end(); ++it) {
            // rfind() with position 0 tests only the start of the path, so this means "starts
            // with". An empty prefix matches every path.
            if (req.path.rfind(it->prefix, 0) != 0) continue;
            res.status = it->status;
            for (const auto& [k, v] : it->headers) res.set_header(k, v);
            // Only the first character of the body decides the type: a body starting with "{" goes
            // out as JSON, anything else as HTML.
            res.set_content(it->body, it->body.rfind("{", 0) == 0 ? "application/json" : "text/html");
            // With times at 2, the first match leaves 1 and the second reaches 0 and removes the
            // entry. Erasing invalidates the iterator, so the return has to follow.
            if (it->times > 0 && --it->times == 0) failures.erase(it);
            return;
        }
        // Looked up by the path without its query string. Such an answer skips route() and with it
        // the faults below.
        if (auto r = raws.find(req.path); r != raws.end()) {
            res.status = r->second.status;
            for (const auto& [k, v] : r->second.headers) res.set_header(k, v);
            res.set_content(r->second.body, r->second.content_type);
            return;
        }
        // Cleared for each request; otherwise an archive left from an earlier answer would be sent
        // in place of this one.
        archive.reset();
        route(req, res);
        std::optional<fakes::FaultRule> fault;
        for (auto& [prefix, rule] : faults) {
            // The prefix is tested first, so take() is asked only for rules that match the path.
            // The rule is bound by reference, so whatever take() changes in it stays in the list.
            // The first rule that agrees is used and later ones are not asked.
            if (req.path.rfind(prefix, 0) != 0 || !rule.take()) continue;
            fault = rule;
            break;
        }
        if (archive) {
            fakes::BodyPace pace;
            pace.rate_cap = rate_cap.load();
            if (fault) {
                pace.fault = fault->kind;
                // The cut is worked out from the number of bytes this answer carries. For a range
                // request that is the length of the range and not of the whole archive.
                pace.fault_after = fault->cut_at(archive->count);
            }
            fakes::send_body(res, req, std::move(archive->bytes), archive->from, archive->count, "application/zip", pace,
                             stopping);
        } else if (fault) {
            // For the other answers the body already stands in res, so the cut is measured against
            // its size. The rate cap does not apply to them.
            fakes::break_answer_after(req, res, fault->kind, fault->cut_at(res.body.size()), stopping);
        }
    }

    // Picks the route by the number of path segments and their fixed words; the first match wins.
    // It either fills res or leaves the archive for handle() to send.
    void route(const httplib::Request& req, httplib::Response& res) {
        const std::string& path = req.path;
        auto parts = split_path(path);
        bool slash = !path.empty() && path.back() == '/';
        bool is_api = path.rfind("/api/", 0) == 0 || path.rfind("/package/", 0) == 0;
        // Applies to every method and comes before the routes, so a path under /api/ or /package/
        // is served only with its trailing slash. The /cdn/ and /live/ paths need none.
        if (is_api && !slash) {
            res.status = 301;
            res.set_header("Location", path + "/");
            return;
        }
        // Has to come before the check for GET below, because profiles are created with POST.
        if (parts.size() >= 3 && parts[0] == "api" && parts[1] == "experimental" && parts[2] == "legacyprofile")
            return legacy_profile(req, res, parts);
        // The storage end of the profile redirect. Any stored key is served here, whether or not
        // it has the form of a UUID.
        if (parts.size() == 3 && parts[0] == "live" && parts[1] == "legacyprofile") {
            auto it = profile_codes.find(parts[2]);
            if (it == profile_codes.end()) {
                res.status = 404;
                res.set_content("<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code></Error>", "application/xml");
                return;
            }
            res.status = 200;
            res.set_content(it->second, "application/octet-stream");
            return;
        }
        if (req.method != "GET") return send_json(res, 405, json{{"detail", "Method \"" + req.method + "\" not allowed."}});
        // /api/cyberstorm/listing/{c}/
        if (parts.size() == 4 && parts[0] == "api" && parts[1] == "cyberstorm" && parts[2] == "listing")
            return listing(req, res, parts[3]);
        if (parts.size() == 6 && parts[0] == "api" && parts[1] == "cyberstorm" && parts[2] == "listing") {
            if (parts[3] != kCommunity) return not_found(res);
            return detail(res, parts[4], parts[5]);
        }
        if (parts.size() == 6 && parts[0] == "api" && parts[1] == "cyberstorm" && parts[2] == "package" &&
            parts[5] == "versions")
            return versions(res, parts[3], parts[4]);
        if (parts.size() == 5 && parts[0] == "api" && parts[1] == "cyberstorm" && parts[2] == "community" &&
            parts[4] == "filters") {
            if (parts[3] != kCommunity) return not_found(res);
            json cats = json::array();
            for (const auto& c : categories) cats.push_back(c);
            json secs = json::array();
            for (const auto& s : sections) secs.push_back(s);
            return send_json(res, 200, json{{"package_categories", cats}, {"sections", secs}});
        }
        if (parts.size() >= 5 && parts[0] == "api" && parts[1] == "experimental" && parts[2] == "package")
            return experimental(res, parts);
        // Answers with a redirect to the /cdn/ path, so one download makes two recorded requests.
        // There is no check for is_active: withdrawn versions can still be downloaded.
        if (parts.size() == 5 && parts[0] == "package" && parts[1] == "download") {
            FakePackage* p = find(parts[2], parts[3]);
            if (p)
                for (const auto& v : p->versions)
                    if (v.version_number == parts[4]) {
                        res.status = 302;
                        res.set_header("Location", base + "/cdn/" + parts[2] + "-" + parts[3] + "-" + parts[4] + ".zip");
                        return;
                    }
            res.status = 404;
            res.set_content("<html><body><h1>Not Found</h1></body></html>", "text/html");
            return;
        }
        if (parts.size() == 2 && parts[0] == "cdn") {
            for (const auto& p : packages)
                for (const auto& v : p.versions)
                    if (p.namespace_ + "-" + p.name + "-" + v.version_number + ".zip" == parts[1]) {
                        res.status = 200;
                        auto framing = zip_framing.find(p.namespace_ + "-" + p.name + "-" + v.version_number);
                        if (framing == zip_framing.end()) {
                            // Sent once the answer's faults and pace are known.
                            uint64_t from = 0, count = 0;
                            // On false the route ends with no archive set, and res goes out as
                            // take_range() left it.
                            if (!fakes::take_range(req, res, v.zip.size(), from, count)) return;
                            archive = Archive{fakes::held_bytes(v.zip), from, count};
                        } else if (!framing->second) {
                            // The provider runs after handle() has released mu, when set_zip() may
                            // already have replaced the archive, so it works on its own copy.
                            std::string data = v.zip;
                            res.set_chunked_content_provider(
                                "application/zip", [data](size_t offset, httplib::DataSink& sink) {
                                    // The library calls the provider again and again with the
                                    // number of bytes sent so far. Each call writes at most 64
                                    // KiB, and done() closes the chunked body at the end.
                                    if (offset >= data.size()) {
                                        sink.done();
                                        return true;
                                    }
                                    return sink.write(data.data() + offset, std::min<size_t>(data.size() - offset, 65536));
                                });
                        } else {
                            std::string data = v.zip;
                            res.set_content_provider(
                                static_cast<size_t>(*framing->second), "application/zip",
                                [data](size_t offset, size_t length, httplib::DataSink& sink) {
                                    // Ends the connection after about 4 MiB, so a huge length can
                                    // be announced without sending that much. A 1000-byte archive
                                    // announced as 10 MiB sends its 1000 bytes and then zeros in
                                    // 64 KiB pieces; after 64 of them the offset is 4195304, past
                                    // the limit of 4194304, and the next call returns false.
                                    constexpr size_t kCutOff = 4u << 20;
                                    if (offset >= kCutOff) return false;
                                    // length is what remains of the announced size, so an
                                    // announcement shorter than the archive cuts the archive off
                                    // there.
                                    size_t n = std::min<size_t>(length, 65536);
                                    std::string chunk;
                                    // The last real piece may be shorter than n, as substr() stops
                                    // at the end of the data; the next call then starts with the
                                    // zeros.
                                    if (offset < data.size()) chunk = data.substr(offset, n);
                                    else chunk.assign(n, '\0');
                                    return sink.write(chunk.data(), chunk.size());
                                });
                        }
                        return;
                    }
            res.status = 404;
            res.set_content("<html>Not Found</html>", "text/html");
            return;
        }
        if (parts.size() == 4 && parts[0] == "live" && parts[1] == "repository" && parts[2] == "icons") {
            std::string full = parts[3];
            // Removes a four-character ending such as ".png" without looking at what it is. The
            // size test keeps the subtraction from going below zero.
            if (full.size() > 4) full.resize(full.size() - 4);
            // An icon given by set_icon() comes first and needs no package of that name. Known
            // versions without one get the tiny PNG.
            if (auto it = icons.find(full); it != icons.end()) {
                res.status = 200;
                res.set_content(it->second.first, it->second.second);
                return;
            }
            for (const auto& p : packages)
                for (const auto& v : p.versions)
                    if (p.namespace_ + "-" + p.name + "-" + v.version_number == full) {
                        res.status = 200;
                        res.set_content(kTinyPng, "image/png");
                        return;
                    }
            res.status = 404;
            res.set_content("Not Found", "text/plain");
            return;
        }
        not_found(res);
    }

    void listing(const httplib::Request& req, httplib::Response& res, const std::string& community) {
        if (community != kCommunity) return not_found(res);
        long page = 1;
        if (req.has_param("page")) {
            const std::string v = req.get_param_value("page");
            char* end = nullptr;
            // strtol() leaves end at the first character it cannot use, so "2x" is refused by
            // *end. An empty value leaves end on the terminator, which is why it has its own test.
            page = std::strtol(v.c_str(), &end, 10);
            if (v.empty() || *end || page < 1)
                return send_json(res, 400, json{{"page", json::array({"A valid integer is required."})}});
        }
        std::vector<std::string> words;
        if (req.has_param("q")) {
            std::string q = req.get_param_value("q");
            std::stringstream ss(q);
            std::string w;
            while (ss >> w) words.push_back(lower(w));
            // A q that is present but blank is an error, while a missing q means no text filter.
            if (words.empty()) return send_json(res, 400, json{{"q", json::array({"This field may not be blank."})}});
        }
        std::vector<std::string> cats;
        // The parameter may be repeated, and a package passes if it has at least one of the named
        // categories. For the search words it is the other way round: all of them must be found.
        for (size_t i = 0, n = req.get_param_value_count("included_categories"); i < n; ++i)
            cats.push_back(req.get_param_value("included_categories", i));
        bool nsfw = req.get_param_value("nsfw") == "true";
        bool deprecated = req.get_param_value("deprecated") == "true";

        std::vector<const FakePackage*> hits;
        for (const auto& p : packages) {
            // A package with no active version is not listed at all, so v below is not null.
            if (!latest_active(p)) continue;
            if (p.is_nsfw && !nsfw) continue;
            if (p.is_deprecated && !deprecated) continue;
            const FakeVersion* v = latest_active(p);
            // The fields are joined with spaces. Search words contain no whitespace, so a word can
            // match only inside one field and never across two.
            std::string hay = lower(p.name + " " + p.namespace_ + " " + (v ? v->description : ""));
            bool all = std::all_of(words.begin(), words.end(),
                                   [&](const std::string& w) { return hay.find(w) != std::string::npos; });
            if (!all) continue;
            if (!cats.empty()) {
                bool any = std::any_of(cats.begin(), cats.end(), [&](const std::string& c) {
                    return std::find(p.categories.begin(), p.categories.end(), c) != p.categories.end();
                });
                if (!any) continue;
            }
            hits.push_back(&p);
        }
        // Ranks pinned packages first, then normal ones, then deprecated ones; a package both
        // pinned and deprecated counts as pinned. The stable sort keeps the order of adding within
        // a rank, so pages do not shift between requests.
        std::stable_sort(hits.begin(), hits.end(), [](const FakePackage* a, const FakePackage* b) {
            int ra = a->is_pinned ? 0 : (a->is_deprecated ? 2 : 1);
            int rb = b->is_pinned ? 0 : (b->is_deprecated ? 2 : 1);
            return ra < rb;
        });
        size_t start = static_cast<size_t>(page - 1) * kPageSize;
        // With 45 hits, page 3 starts at 40 and shows five entries, while page 4 starts at 60 and
        // gets 404. Page 1 is exempt, so a search with no hits answers 200 with an empty list.
        if (start > 0 && start >= hits.size()) return send_json(res, 404, json{{"detail", "Invalid page."}});
        json results = json::array();
        for (size_t i = start; i < hits.size() && i < start + kPageSize; ++i) results.push_back(list_item(*hits[i]));
        auto page_url = [&](long n) {
            std::string t = req.target;
            // The separator is part of the match, so a parameter whose name merely ends in "page"
            // is left alone; $1 puts it back.
            std::regex re("([?&])page=[^&]*");
            std::string replaced = std::regex_replace(t, re, "$1page=" + std::to_string(n));
            // Nothing was replaced, so the request had no page parameter: "?q=a" becomes
            // "?q=a&page=2", and a target without a query gets "?page=2". The other filters stay
            // in the link.
            if (replaced == t) replaced += (t.find('?') == std::string::npos ? "?" : "&") + std::string("page=") + std::to_string(n);
            return base + replaced;
        };
        // With exactly 40 hits, page 2 gives 20 + 20 = 40, which is not below 40, so there is no
        // next page.
        json next = start + kPageSize < hits.size() ? json(page_url(page + 1)) : json(nullptr);
        json prev = page > 1 ? json(page_url(page - 1)) : json(nullptr);
        send_json(res, 200, json{{"count", hits.size()}, {"next", next}, {"previous", prev}, {"results", results}});
    }

    void detail(httplib::Response& res, const std::string& ns, const std::string& name) {
        FakePackage* p = find(ns, name);
        const FakeVersion* v = p ? latest_active(*p) : nullptr;
        // A package whose versions are all inactive looks the same as one that does not exist.
        // Past this point the version list is not empty, which the front() call below relies on.
        if (!p || !v) return not_found(res);
        json item = list_item(*p);
        json deps = json::array();
        // Lists at most the first four dependencies, each as its full string under "name";
        // dependency_count still gives the full number.
        for (size_t i = 0; i < v->dependencies.size() && i < 4; ++i) deps.push_back(json{{"name", v->dependencies[i]}});
        json d{{"categories", item["categories"]},
               {"community_identifier", kCommunity},
               {"community_name", "Lethal Company"},
               {"dependant_count", 0},
               {"dependencies", deps},
               {"dependency_count", v->dependencies.size()},
               {"description", v->description},
               {"download_count", item["download_count"]},
               {"download_url", base + "/package/download/" + ns + "/" + name + "/" + v->version_number + "/"},
               {"full_version_name", ns + "-" + name + "-" + v->version_number},
               {"has_changelog", v->changelog.has_value()},
               {"icon_url", icon_url(*p, *v)},
               {"install_url", "thunderstore://install/" + ns + "/" + name + "/" + v->version_number + "/"},
               {"is_deprecated", p->is_deprecated},
               {"is_nsfw", p->is_nsfw},
               {"is_pinned", p->is_pinned},
               {"latest_version_number", v->version_number},
               {"name", name},
               {"namespace", ns},
               {"package_created", p->versions.front().datetime_created},
               {"rating_count", p->rating_count},
               {"size", v->zip.size()},
               {"team", json{{"name", ns}, {"members", json::array()}}},
               {"version_count", p->versions.size()},
               {"version_created", v->datetime_created},
               {"website_url", p->website_url.empty() ? json(nullptr) : json(p->website_url)}};
        send_json(res, 200, d);
    }

    // Lists the active versions in the order they were added, not by number. A known package with
    // no active version gives 200 and an empty array, where detail() gives 404.
    void versions(httplib::Response& res, const std::string& ns, const std::string& name) {
        FakePackage* p = find(ns, name);
        if (!p) return not_found(res);
        json arr = json::array();
        for (const auto& v : p->versions) {
            if (!v.is_active) continue;
            arr.push_back(json{{"version_number", v.version_number},
                               {"datetime_created", v.datetime_created},
                               {"download_count", v.download_count},
                               {"download_url", base + "/package/download/" + ns + "/" + name + "/" + v.version_number + "/"},
                               {"install_url", "thunderstore://install/" + ns + "/" + name + "/" +
                                                   v.version_number + "/"}});
        }
        send_json(res, 200, arr);
    }

    static bool is_uuid(const std::string& s) {
        // Accepts lower-case hex digits only. The pattern is static, so it is compiled once.
        static const std::regex pattern("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
        return std::regex_match(s, pattern);
    }

    // A random (version 4) UUID, as the service gives its keys.
    static std::string new_uuid() {
        // The generator is shared by all server threads and has no lock of its own; it relies on
        // mu, which is held when create calls this.
        static std::mt19937_64 rng{std::random_device{}()};
        uint64_t a = rng(), b = rng();
        char buf[40];
        // The literal 4 is the version digit. The fourth group is 0x8000 with 14 random bits, so
        // it runs from 8000 to bfff: random bits 0x1234 give "9234". The text has 36 characters,
        // which fit the buffer with the terminator.
        std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                      static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                      static_cast<unsigned>(0x8000 | (b & 0x3fff)),
                      static_cast<unsigned long long>((b >> 16) & 0xffffffffffffULL));
        return buf;
    }

    // The stored profiles of the other mod managers: created with the file as
    // the body (6 a minute, as the service allows), fetched by key through a
    // redirect to the storage.
    void legacy_profile(const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& parts) {
        if (parts.size() == 4 && parts[3] == "create") {
            if (req.method != "POST")
                return send_json(res, 405, json{{"detail", "Method \"" + req.method + "\" not allowed."}});
            auto now = std::chrono::steady_clock::now();
            // A sliding window: creations 60 seconds old or older no longer count.
            std::erase_if(code_creations, [&](auto t) { return now - t >= std::chrono::seconds(60); });
            if (code_creations.size() >= 6) {
                // If the oldest creation was 12.5 seconds ago, 47.5 seconds remain; the cast cuts
                // this to 47 and the 1 makes it 48, so a caller that waits as told is not early.
                auto wait = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::seconds(60) - (now - code_creations.front())).count() + 1;
                res.set_header("Retry-After", std::to_string(wait));
                return send_json(res, 429, json{{"detail", "Request was throttled. Expected available in " +
                                                               std::to_string(wait) + " seconds."}});
            }
            std::string type = req.get_header_value("Content-Type");
            // Compares only the start, so a type with parameters after it is accepted.
            if (type.rfind("application/octet-stream", 0) != 0)
                return send_json(res, 415, json{{"detail", "Unsupported media type \"" + type + "\" in request."}});
            if (req.body.empty()) return send_json(res, 400, json{{"detail", "Request body was empty"}});
            // Counted only here, after the checks, so refused uploads do not use up the limit. The
            // limit itself is tested first, so over it even a bad upload gets 429.
            code_creations.push_back(now);
            std::string key = new_uuid();
            profile_codes[key] = req.body;
            return send_json(res, 200, json{{"key", key}});
        }
        if (parts.size() == 5 && parts[3] == "get" && req.method == "GET") {
            // The key must have the form of a UUID as well as be stored, so a profile set under
            // another kind of key is reachable only through its storage path.
            if (!is_uuid(parts[4]) || !profile_codes.count(parts[4])) return not_found(res);
            res.status = 302;
            res.set_header("Location", base + "/live/legacyprofile/" + parts[4]);
            return;
        }
        not_found(res);
    }

    // Serves the package record with five segments, a version record with six, and a version's
    // readme or changelog with seven. route() guarantees at least five, so parts[3] and parts[4]
    // exist.
    void experimental(httplib::Response& res, const std::vector<std::string>& parts) {
        FakePackage* p = find(parts[3], parts[4]);
        if (!p) return not_found(res);
        if (parts.size() == 5) {
            const FakeVersion* v = latest_active(*p);
            if (!v) return not_found(res);
            uint64_t downloads = 0;
            for (const auto& x : p->versions) downloads += x.download_count;
            json j{{"namespace", p->namespace_},
                   {"name", p->name},
                   {"full_name", p->namespace_ + "-" + p->name},
                   {"owner", p->namespace_},
                   {"package_url", base + "/c/lethal-company/p/" + p->namespace_ + "/" + p->name + "/"},
                   {"date_created", p->versions.front().datetime_created},
                   {"date_updated", v->datetime_created},
                   {"rating_score", p->rating_count},
                   {"is_pinned", p->is_pinned},
                   {"is_deprecated", p->is_deprecated},
                   {"total_downloads", downloads},
                   {"latest", version_record(*p, *v)},
                   {"community_listings", json::array({json{{"has_nsfw_content", p->is_nsfw},
                                                            {"categories", json::array()},
                                                            {"community", kCommunity},
                                                            {"review_status", "unreviewed"}}})}};
            return send_json(res, 200, j);
        }
        // The five-segment case has returned by now, so a sixth segment is present.
        const std::string& ver = parts[5];
        const FakeVersion* v = nullptr;
        // There is no break, so if a version number was added twice the last one is used.
        for (const auto& x : p->versions)
            if (x.version_number == ver) v = &x;
        // An inactive version answers like a missing one unless set_serve_inactive() is on.
        if (!v || (!v->is_active && !serve_inactive)) return not_found(res);
        if (parts.size() == 6) return send_json(res, 200, version_record(*p, *v));
        // A missing readme gives 200 with a null markdown, but a missing changelog gives 404.
        if (parts.size() == 7 && parts[6] == "readme")
            return send_json(res, 200, json{{"markdown", v->readme ? json(*v->readme) : json(nullptr)}});
        if (parts.size() == 7 && parts[6] == "changelog") {
            if (!v->changelog) return not_found(res);
            return send_json(res, 200, json{{"markdown", *v->changelog}});
        }
        not_found(res);
    }
};

FakeThunderstore::FakeThunderstore() : impl_(std::make_unique<Impl>()) {
    // Small answers go out at once, and stop() does not wait for idle
    // keep-alive connections.
    impl_->server.set_tcp_nodelay(true);
    impl_->server.set_keep_alive_max_count(1);
    // The pattern matches every path, so unknown paths too are recorded and get the 404 made by
    // route() and not the library's own.
    impl_->server.Get(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); });
    impl_->server.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { impl_->answer(req, res); });
}

// The server thread uses impl_, and destroying a joinable std::thread would end the process, so it
// is joined first.
FakeThunderstore::~FakeThunderstore() { stop(); }

void FakeThunderstore::start(int port) {
    // Port 0 lets the system choose a free port. Binding happens on the caller's thread, so a
    // failure is thrown to the caller and port_ is known before any request arrives.
    if (port == 0) {
        port_ = impl_->server.bind_to_any_port("127.0.0.1");
    } else {
        if (!impl_->server.bind_to_port("127.0.0.1", port)) throw std::runtime_error("cannot bind");
        port_ = port;
    }
    if (port_ <= 0) throw std::runtime_error("cannot bind");
    {
        // base is set before the server thread starts, so the first answer already has complete
        // links.
        std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->base = base_url();
    }
    // start() returns only once the server reports that it is running, so a test can connect at
    // once.
    impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
    while (!impl_->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void FakeThunderstore::stop() {
    // A second call, or one without start(), finds no joinable thread and does nothing. stopping
    // is set first, so body senders that watch it can give up before the join waits for the server
    // thread.
    if (impl_->thread.joinable()) {
        impl_->stopping = true;
        impl_->server.stop();
        impl_->thread.join();
    }
}

void FakeThunderstore::set_answer_delay(std::chrono::milliseconds delay) { impl_->delay_ms.store(delay.count()); }

// Read anew for each archive answer, so a change applies to later answers.
void FakeThunderstore::set_rate_cap(uint64_t bytes_per_s) { impl_->rate_cap.store(bytes_per_s); }

// The highest number since construction; clear_requests() does not reset it.
int FakeThunderstore::max_concurrent_requests() const { return impl_->max_in_flight.load(); }

std::string FakeThunderstore::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeThunderstore::add_package(FakePackage p) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // For a package already present only the versions are taken over. The flags, description and
    // categories of the new value are dropped, so the first call decides them.
    if (FakePackage* existing = impl_->find(p.namespace_, p.name)) {
        for (auto& v : p.versions) existing->versions.push_back(std::move(v));
        return;
    }
    impl_->packages.push_back(std::move(p));
}

// Builds a package with one version and a generated archive. Calling it again with another version
// number adds that version to the same package.
void FakeThunderstore::add_simple(const std::string& ns, const std::string& name, const std::string& version,
                                  std::vector<std::string> deps, bool active) {
    FakePackage p;
    p.namespace_ = ns;
    p.name = name;
    FakeVersion v;
    v.version_number = version;
    v.dependencies = deps;
    v.is_active = active;
    v.description = name + " description";
    v.zip = make_package_zip(name, version, deps);
    p.versions.push_back(std::move(v));
    add_package(std::move(p));
}

void FakeThunderstore::add_category(std::string id, std::string name, std::string slug) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->categories.push_back(json{{"id", id}, {"name", name}, {"slug", slug}});
}

void FakeThunderstore::add_section(std::string uuid, std::string name, std::string slug) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->sections.push_back(json{{"uuid", uuid}, {"name", name}, {"slug", slug}, {"priority", 0}});
}

void FakeThunderstore::set_zip(const std::string& ns, const std::string& name, const std::string& version,
                               std::string bytes) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Replaces the archive of every version with that number; an unknown package or version is
    // ignored silently.
    if (FakePackage* p = impl_->find(ns, name))
        for (auto& v : p->versions)
            if (v.version_number == version) v.zip = bytes;
}

// The key is the name with the version, such as "Ns-Mod-1.0.0", without the file ending.
void FakeThunderstore::set_icon(const std::string& full_name, std::string bytes, std::string content_type) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->icons[full_name] = {std::move(bytes), std::move(content_type)};
}

void FakeThunderstore::announce_zip_length(const std::string& full_name, std::optional<uint64_t> length) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->zip_framing[full_name] = length;
}

// Entries are tried in the order they were added, so of two matching prefixes the earlier one
// answers until it is used up.
void FakeThunderstore::fail_path(const std::string& prefix, int status, int times, std::string body) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->failures.push_back(Failure{prefix, status, times, std::move(body), {}});
}

void FakeThunderstore::fault_path(const std::string& prefix, fakes::FaultRule rule) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->faults.emplace_back(prefix, rule);
}

void FakeThunderstore::throttle_path(const std::string& prefix, int times, int retry_after_seconds) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // The wait appears in the body text as well as in the Retry-After header, the same form the
    // profile limit uses.
    std::string detail =
        json{{"detail", "Request was throttled. Expected available in " + std::to_string(retry_after_seconds) +
                            " seconds."}}
            .dump();
    impl_->failures.push_back(
        Failure{prefix, 429, times, std::move(detail), {{"Retry-After", std::to_string(retry_after_seconds)}}});
}

void FakeThunderstore::set_raw(const std::string& path, int status, std::string body, std::string content_type,
                               std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->raws[path] = Raw{status, std::move(body), std::move(content_type), std::move(headers)};
}

// Removes forced failures, faults, raw answers and archive framing. Packages, icons, the request
// log, the delay, the rate cap and the serving of inactive versions stay as they are.
void FakeThunderstore::clear_overrides() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->failures.clear();
    impl_->faults.clear();
    impl_->raws.clear();
    impl_->zip_framing.clear();
}

void FakeThunderstore::set_serve_inactive(bool on) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->serve_inactive = on;
}

std::vector<FakeRequest> FakeThunderstore::requests() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->requests;
}

// Compares the path without the query. Each hop of a redirect counts as a request of its own.
size_t FakeThunderstore::count_requests(const std::string& prefix) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return static_cast<size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                             [&](const FakeRequest& r) { return r.path.rfind(prefix, 0) == 0; }));
}

// Stores the text directly, without the limit per minute or the checks that an upload goes
// through.
void FakeThunderstore::set_profile_code(const std::string& key, std::string text) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->profile_codes[key] = std::move(text);
}

std::optional<std::string> FakeThunderstore::profile_code(const std::string& key) const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    auto it = impl_->profile_codes.find(key);
    if (it == impl_->profile_codes.end()) return std::nullopt;
    return it->second;
}

void FakeThunderstore::clear_requests() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->requests.clear();
}

std::string FakeThunderstore::make_package_zip(const std::string& name, const std::string& version,
                                               const std::vector<std::string>& deps,
                                               const std::map<std::string, std::string>& extra_files) {
    json manifest{{"name", name},
                  {"version_number", version},
                  {"website_url", ""},
                  {"description", name + " description"},
                  {"dependencies", deps}};
    std::vector<ZipItem> items{zfile("manifest.json", manifest.dump(2)), zfile("icon.png", kTinyPng),
                               zfile(name + ".dll", "dll of " + name + " " + version)};
    for (const auto& [k, v] : extra_files) items.push_back(zfile(k, v));
    return build_zip(items);
}

namespace {

// Returns an empty string when the archive cannot be opened, has no manifest or cannot be read, so
// the caller needs only one check.
std::string read_manifest_from_zip(const std::string& zip_path) {
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
    if (!z) return {};
    std::string out;
    zip_stat_t st;
    if (zip_stat(z, "manifest.json", 0, &st) == 0) {
        if (zip_file_t* f = zip_fopen(z, "manifest.json", 0)) {
            // The string is sized for the whole entry first and then cut to the bytes actually
            // read, with a read error counting as none.
            out.resize(st.size);
            zip_int64_t n = zip_fread(f, out.data(), st.size);
            out.resize(n < 0 ? 0 : static_cast<size_t>(n));
            zip_fclose(f);
        }
    }
    // Closes the archive without writing anything back, which suits one opened only for reading.
    zip_discard(z);
    return out;
}

}  // namespace

void FakeThunderstore::load_folder(const std::filesystem::path& dir) {
    // The parts may not contain a dash, so "Ns-Mod-1.2.3.zip" splits in just one way. Files with
    // more or fewer dashes are skipped.
    std::regex re(R"(^([A-Za-z0-9_.]+)-([A-Za-z0-9_.]+)-([A-Za-z0-9_.]+)\.zip$)");
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::string file = entry.path().filename().string();
        std::smatch m;
        if (!std::regex_match(file, m, re)) continue;
        FakePackage p;
        p.namespace_ = m[1];
        p.name = m[2];
        FakeVersion v;
        v.version_number = m[3];
        v.zip = read_all_bytes(entry.path());
        std::string manifest = read_manifest_from_zip(entry.path().string());
        // Removes a UTF-8 byte order mark, which is three bytes long. Testing the first byte is
        // enough, since no valid JSON text starts with 0xEF.
        if (!manifest.empty() && static_cast<unsigned char>(manifest[0]) == 0xEF) manifest.erase(0, 3);
        // With exceptions turned off, a broken or empty manifest gives a value that is not an
        // object. The package is then loaded with only what the file name says.
        json mj = json::parse(manifest, nullptr, false);
        if (mj.is_object()) {
            if (mj.contains("description") && mj["description"].is_string()) v.description = mj["description"];
            if (mj.contains("website_url") && mj["website_url"].is_string()) p.website_url = mj["website_url"];
            if (mj.contains("dependencies") && mj["dependencies"].is_array())
                for (const auto& d : mj["dependencies"])
                    if (d.is_string()) v.dependencies.push_back(d);
        }
        p.description = v.description;
        p.versions.push_back(std::move(v));
        // Several files of one package merge here. The directory order is unspecified, so with
        // differing manifests the package's own description and website come from whichever file
        // was read first.
        add_package(std::move(p));
    }
}

// Malformed text or a missing required key, such as a package's namespace, throws. Entries are
// added as they are read, so those before the error stay.
void FakeThunderstore::load_json(const std::string& text, const std::filesystem::path& relative_to) {
    json j = json::parse(text);
    for (const auto& c : j.value("categories", json::array()))
        add_category(c.at("id").get<std::string>(), c.value("name", ""), c.value("slug", ""));
    for (const auto& s : j.value("sections", json::array()))
        add_section(s.at("uuid").get<std::string>(), s.value("name", ""), s.value("slug", ""));
    for (const auto& pj : j.value("packages", json::array())) {
        FakePackage p;
        p.namespace_ = pj.at("namespace").get<std::string>();
        p.name = pj.at("name").get<std::string>();
        p.description = pj.value("description", "");
        p.website_url = pj.value("website_url", "");
        p.is_deprecated = pj.value("is_deprecated", false);
        p.is_nsfw = pj.value("is_nsfw", false);
        p.is_pinned = pj.value("is_pinned", false);
        for (const auto& c : pj.value("categories", json::array())) p.categories.push_back(c.get<std::string>());
        for (const auto& vj : pj.value("versions", json::array())) {
            FakeVersion v;
            v.version_number = vj.at("version_number").get<std::string>();
            for (const auto& d : vj.value("dependencies", json::array())) v.dependencies.push_back(d.get<std::string>());
            v.is_active = vj.value("is_active", true);
            // A version without its own description takes the package's, which is why the package
            // fields are read first.
            v.description = vj.value("description", p.description);
            v.datetime_created = vj.value("datetime_created", v.datetime_created);
            v.download_count = vj.value("download_count", uint64_t{0});
            if (vj.contains("readme")) v.readme = vj["readme"].get<std::string>();
            if (vj.contains("changelog")) v.changelog = vj["changelog"].get<std::string>();
            // The archive comes from a file on disk if "zip" is given, else from the listed
            // "files", else it is generated. When both keys are present, "zip" wins.
            if (vj.contains("zip")) {
                std::filesystem::path zp = vj["zip"].get<std::string>();
                // Relative archive paths are resolved against relative_to. If that is empty they
                // are left relative to the working directory.
                if (zp.is_relative() && !relative_to.empty()) zp = relative_to / zp;
                v.zip = read_all_bytes(zp);
            } else if (vj.contains("files")) {
                std::vector<ZipItem> items;
                for (const auto& [k, val] : vj["files"].items()) items.push_back(zfile(k, val.get<std::string>()));
                v.zip = build_zip(items);
            } else {
                v.zip = make_package_zip(p.name, v.version_number, v.dependencies);
            }
            p.versions.push_back(std::move(v));
        }
        add_package(std::move(p));
    }
}

}  // namespace vorda::testing
