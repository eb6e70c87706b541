// The modpack's generic package: content-addressed files stored under their
// SHA-256, in versions named by the hash's first two digits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "lib/content_range.hpp"
#include "lib/durable.hpp"
#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/unique_fd.hpp"
#include "remote/remote.hpp"
#include "remote/internal.hpp"
#include "lib/text.hpp"
#include "remote/throttle.hpp"
#include "lib/retry.hpp"

namespace vorda {

using namespace forge_detail;

namespace {

// Read size for hashing the bytes a partial file already holds; DownloadSink::begin allocates one
// buffer of this size for each resumed answer.
constexpr size_t kRehashChunk = 1048576;
// Upper bound on the piece that DownloadSink::chunk hashes, writes, reports and throttles in one
// step. A 600000-byte block from the agent becomes pieces of 262144, 262144 and 75712 bytes.
constexpr size_t kBodyChunk = 262144;
// GitLab pages hold at most 100 items; this bounds a runaway listing.
constexpr int kMaxListPages = 1000;

// The download's part file made durable; "Cannot write: {}" with its path.
Status sync_part(int fd, const std::filesystem::path& part) {
    // sync_fd returns an errno value, with zero for success, so the number goes straight into the
    // error.
    if (int err = sync_fd(fd)) return Error::from_errno(err).context(fmt::format("Cannot write: {}", path_display(part)));
    return {};
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

}  // namespace

// Accepts exactly 64 lower-case hex digits. Upper case is refused because hashes are compared as
// text elsewhere, and package_file_url relies on this check before it cuts the version off the
// front and puts the hash into an address unescaped.
Status check_pack_hash(std::string_view hash) {
    bool ok = hash.size() == 64;
    for (char ch : hash) ok = ok && ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'));
    // The rejected text can be of any length, so the message quotes 80 characters of it at the
    // most.
    if (!ok) return format_error("Invalid file hash: \"{}\"", truncate_chars(hash, 80));
    return {};
}

// Builds the one address under which a file is uploaded and fetched. A hash starting with "ab12"
// lands in version "ab". Only the owner and package names are percent-encoded, since the hash and
// its version can hold nothing but hex digits once the check has passed.
Result<std::string> package_file_url(const ForgeClient& c, std::string_view hash) {
    VORDA_TRY(check_pack_hash(hash));
    std::string version(hash.substr(0, 2));
    if (c.is_gitlab())
        return fmt::format("{}/packages/generic/{}/{}/{}", gitlab_project_url(c), percent_encode_component(c.remote.package),
                           version, hash);
    return fmt::format("{}/api/packages/{}/generic/{}/{}/{}", c.server(), percent_encode_component(c.remote.owner),
                       percent_encode_component(c.remote.package), version, hash);
}

namespace {

// A listed number or checksum that is missing or not of its kind stays
// unknown: the file is then judged by what is known of it.
std::optional<uint64_t> listed_number(const ObjectReader& r, std::string_view key) {
    const JsonValue* v = r.get(key);
    if (!v) return std::nullopt;
    auto n = json_as_u64(*v);
    return n.ok() ? std::optional<uint64_t>(n.value()) : std::nullopt;
}

// An empty text counts as unknown too. The result is lower-cased because stored_copy_is_whole
// compares it character by character with a lower-case hash.
std::optional<std::string> listed_sha256(const ObjectReader& r, std::string_view key) {
    const JsonValue* v = r.get(key);
    if (!v) return std::nullopt;
    auto text = json_as_string(*v);
    if (!text.ok() || text->empty()) return std::nullopt;
    return ascii_lower(text.value());
}

// One file of a listing answer (the id only on GitLab).
struct ListedFile {
    std::string name;
    // Stays 0 when the listing gives no usable id.
    uint64_t id = 0;
    StoredFile facts;
};

// Turns one listing page into ListedFile entries. An item that is no object, or whose name cannot
// be read, fails the whole page, while an unusable size or checksum only leaves that fact unknown.
Result<std::vector<ListedFile>> read_stored_files(std::string_view body, bool gitlab) {
    auto doc = parse_body(body);
    if (!doc.ok()) return std::move(doc).error();
    if (!doc->is_array()) return json_invalid_type(*doc, "a sequence");
    std::vector<ListedFile> out;
    for (const auto& item : doc->items) {
        auto r = ObjectReader::open(item);
        if (!r.ok()) return std::move(r).error();
        ListedFile f;
        if (gitlab) {
            auto name = text_or(*r, "file_name");
            if (!name.ok()) return std::move(name).error();
            f.name = std::move(name).value();
            f.id = listed_number(*r, "id").value_or(0);
            f.facts.size = listed_number(*r, "size");
            f.facts.sha256 = listed_sha256(*r, "file_sha256");
        } else {
            auto name = r->req_string("name");
            if (!name.ok()) return std::move(name).error();
            f.name = std::move(name).value();
            // This key has a capital letter, unlike the "size" read from GitLab's answer.
            f.facts.size = listed_number(*r, "Size");
            f.facts.sha256 = listed_sha256(*r, "sha256");
        }
        out.push_back(std::move(f));
    }
    return out;
}

struct GlPackage {
    uint64_t id = 0;
    std::string name;
    std::string version;
};

// Reads one page of GitLab's package list without filtering; list_gitlab_package_files picks the
// entries that match the name and version.
Result<std::vector<GlPackage>> read_gitlab_packages(std::string_view body) {
    auto doc = parse_body(body);
    if (!doc.ok()) return std::move(doc).error();
    if (!doc->is_array()) return json_invalid_type(*doc, "a sequence");
    std::vector<GlPackage> out;
    for (const auto& item : doc->items) {
        auto r = ObjectReader::open(item);
        if (!r.ok()) return std::move(r).error();
        GlPackage p;
        // An error from opt_u64 ends the read here, unlike the file ids above, where listed_number
        // drops the error and leaves the id at 0.
        auto id = r->opt_u64("id");
        if (!id.ok()) return std::move(id).error();
        p.id = id.value().value_or(0);
        auto name = text_or(*r, "name");
        if (!name.ok()) return std::move(name).error();
        p.name = std::move(name).value();
        auto version = text_or(*r, "version");
        if (!version.ok()) return std::move(version).error();
        p.version = std::move(version).value();
        out.push_back(std::move(p));
    }
    return out;
}

// A next page announced by GitLab's "X-Next-Page".
bool has_next_page(const HttpResponse& r) {
    // The header may be present but blank on the last page, so its mere presence does not count as
    // a next page.
    auto next = r.header("X-Next-Page");
    return next && !trimmed(*next).empty();
}

// Works in two passes: the first collects the ids of the packages with our name and version, the
// second lists the files of each and merges them by file name. An entry's gitlab_copies holds
// every copy found, while its size and sha256 describe only the newest one.
Result<StoredFiles> list_gitlab_package_files(const ForgeClient& c, std::string_view version) {
    StoredFiles files;
    std::vector<uint64_t> ids;
    // package_name is a substring match and the list is paged: read every
    // page and keep only the package whose name is exactly ours.
    for (int page = 1; page <= kMaxListPages; ++page) {
        auto r = http_get(c, fmt::format("{}/packages?package_name={}&package_type=generic&page={}&per_page=100",
                                         gitlab_project_url(c), percent_encode_component(c.remote.package), page));
        if (!r.ok()) return std::move(r).error();
        // A refused listing gives an empty map, not an error, so callers see a package with no
        // files.
        if (r->status == 403) return files;
        if (r->status != 200 && r->status != 404) return forge_api_error("Fetching package list", *r);
        auto list = read_gitlab_packages(answer_text(*r));
        if (!list.ok()) return std::move(list).error();
        for (const auto& p : list.value())
            if (p.name == c.remote.package && p.version == version) ids.push_back(p.id);
        // The check for an empty page ends the loop even if the server goes on announcing a next
        // page.
        if (r->status != 200 || !has_next_page(*r) || list->empty()) break;
    }
    // The newest copy of a name (the highest file id) is the one served.
    std::map<std::string, uint64_t> newest;
    for (uint64_t id : ids) {
        for (int page = 1; page <= kMaxListPages; ++page) {
            auto r = http_get(c, fmt::format("{}/packages/{}/package_files?page={}&per_page=100", gitlab_project_url(c), id, page));
            if (!r.ok()) return std::move(r).error();
            // Ends the listing of this package only: files gathered so far are kept and the next
            // package id is tried.
            if (r->status != 200) break;
            auto listed = read_stored_files(answer_text(*r), true);
            if (!listed.ok()) return std::move(listed).error();
            for (auto& f : listed.value()) {
                StoredFile& slot = files[f.name];
                // Older copies are recorded as well, because delete_stored_file has to remove each
                // one by its own pair of package id and file id.
                slot.gitlab_copies.emplace_back(id, f.id);
                auto [at, fresh] = newest.try_emplace(f.name, f.id);
                // With file ids arriving as 7, 9, 8 for one name, 7 is taken as the first, 9
                // replaces it and 8 is passed over, so the facts are those of 9. On equal ids,
                // such as two unknown ones at 0, the later entry wins.
                if (fresh || f.id >= at->second) {
                    at->second = f.id;
                    slot.size = f.facts.size;
                    slot.sha256 = std::move(f.facts.sha256);
                }
            }
            if (!has_next_page(*r) || listed->empty()) break;
        }
    }
    return files;
}

}  // namespace

// Gives the files of one version keyed by name, which for this package is the hash. Outside GitLab
// a single request is made, without paging, and gitlab_copies stays empty.
Result<StoredFiles> list_package_files(const ForgeClient& c, std::string_view version) {
    if (c.is_gitlab()) return list_gitlab_package_files(c, version);
    auto r = http_get(c, fmt::format("{}/api/v1/packages/{}/generic/{}/{}/files", c.server(),
                                     percent_encode_component(c.remote.owner), percent_encode_component(c.remote.package),
                                     percent_encode_component(version)));
    if (!r.ok()) return std::move(r).error();
    StoredFiles files;
    // These answers give an empty map as well, so a version that does not exist yet reads as one
    // without files.
    if (r->status == 401 || r->status == 403 || r->status == 404) return files;
    if (r->status != 200) return forge_api_error("Fetching package list", *r);
    auto list = read_stored_files(answer_text(*r), false);
    if (!list.ok()) return std::move(list).error();
    // If a name is listed twice, the last entry replaces the earlier one.
    for (auto& f : list.value()) files.insert_or_assign(std::move(f.name), std::move(f.facts));
    return files;
}

// Only a known fact that differs makes a copy damaged. A stored size of 500 against 800 gives
// false; an unknown size with an equal checksum gives true, and so does a copy of which nothing is
// known. A caller that needs positive evidence must check for the facts itself, as upload_file
// does with the size.
bool stored_copy_is_whole(const StoredFile& stored, std::string_view sha256, uint64_t size) {
    if (stored.size && *stored.size != size) return false;
    if (stored.sha256 && *stored.sha256 != sha256) return false;
    return true;
}

// Sends one DELETE per address, in order, and stops at the first failure, leaving earlier copies
// removed. Calling it again with the same `stored` is fine, since a copy that is gone counts as
// removed. On GitLab an entry without copies sends nothing and succeeds.
Status delete_stored_file(const ForgeClient& c, std::string_view hash, const StoredFile& stored) {
    // Called on GitLab too, where the address goes unused, because it also validates the hash.
    VORDA_TRY_ASSIGN(std::string file_url, package_file_url(c, hash));
    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    if (!auth.value()) return Error(kLoginRequired);
    // GitLab has no delete on the file's own address; its copies go one by one.
    std::vector<std::string> urls;
    if (c.is_gitlab()) {
        for (const auto& [package, file] : stored.gitlab_copies)
            urls.push_back(fmt::format("{}/packages/{}/package_files/{}", gitlab_project_url(c), package, file));
    } else {
        urls.push_back(file_url);
    }
    const std::string context = fmt::format("Removing the damaged copy ({})", hash);
    // On GitLab the index also picks the entry of stored.gitlab_copies that belongs to this
    // address, so both lists must keep the same order.
    for (size_t i = 0; i < urls.size(); ++i) {
        HttpRequest req = make_request(c, "DELETE", urls[i]);
        req.headers.emplace_back("Authorization", *auth.value());
        SentWrite sent = send_write(c, std::move(req), context);
        // The outcome of this write is not known, so settle_write gets a check that reads the
        // listing back instead of trusting the answer.
        if (sent.unsettled) {
            // Removed when the package no longer lists this copy.
            auto gone = [&]() -> Result<bool> {
                VORDA_TRY_ASSIGN(StoredFiles now, list_package_files(c, hash.substr(0, 2)));
                auto at = now.find(std::string(hash));
                if (at == now.end()) return true;
                // Outside GitLab a name has a single copy, so a name that is still listed means
                // the file is still there.
                if (!c.is_gitlab()) return false;
                // On GitLab the name can stay listed through other copies. After (5, 7) is
                // deleted, (5, 9) may still hold the name, so the exact pair is looked for.
                const auto& copies = at->second.gitlab_copies;
                return std::find(copies.begin(), copies.end(), stored.gitlab_copies[i]) == copies.end();
            };
            VORDA_TRY(settle_write(c, std::move(*sent.unsettled), gone,
                                   WriteReadBackTexts{"the removal of a damaged copy", {}, {}, {}, {}}));
            continue;
        }
        if (!sent.answer.ok()) {
            // A cancellation is passed on unchanged so that callers can still recognise it; other
            // failures are put in terms of the server that gave no answer.
            if (sent.answer.error().is_cancelled()) return std::move(sent.answer).error();
            return context_no_answer(std::move(sent.answer).error(), c.remote.server);
        }
        const HttpResponse& r = sent.answer.value();
        // A copy that is already gone is removed as well.
        if ((r.status >= 200 && r.status <= 299) || r.status == 404) continue;
        // The delete is not repeated after a renewal: the call ends with the error from
        // renewal_after_write_401 if there is one, otherwise with the general API error.
        if (is_renewable_401(c, r))
            if (auto e = renewal_after_write_401(c)) return std::move(*e);
        return forge_api_error(context, r);
    }
    return {};
}

// Streams the file from disk and hashes the same bytes on the way out, so the check against `hash`
// needs no second read. Each retry first asks the listing whether the file has arrived already,
// and otherwise sends it again from the first byte.
Status upload_file(const ForgeClient& c, std::string_view hash, const std::filesystem::path& file,
                   const ByteProgress& progress, const CancelFlag& cancel, const RetryListener& on_retry) {
    VORDA_TRY_ASSIGN(std::string url, package_file_url(c, hash));
    auto auth = authorization_header(c);
    if (!auth.ok()) return std::move(auth).error();
    if (!auth.value()) return Error(kLoginRequired);

    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io_error("Cannot read: {}", file, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::from_errno(errno);
    // Measured once and used for the declared length of every try and for judging a stored copy,
    // so all tries describe the same file.
    auto size = static_cast<uint64_t>(st.st_size);

    // Optional so that each try can replace it with a fresh hasher; bytes of a broken try must not
    // count toward the final hash.
    std::optional<Sha256Hasher> hasher;
    // Borrowed from `fd`, which keeps ownership and outlives every call of the lambda below.
    int raw_fd = fd.get();
    // Bytes of this try, and the most any try told `progress` of.
    uint64_t sent_now = 0;
    uint64_t reported = 0;
    // Tells the blank response that one_try returns for a file already in place apart from a real
    // answer.
    bool already_stored = false;
    auto one_try = [&](unsigned attempt) -> Result<HttpResponse> {
        if (attempt > 0) {
            // An earlier try may have stored the file before its answer was
            // lost: it is not sent again, and its copy is no conflict.
            auto listed = list_package_files(c, hash.substr(0, 2));
            // A failed listing is not an error of the upload; the file is simply sent again.
            if (listed.ok()) {
                auto at = listed->find(std::string(hash));
                // The size must be known here, because stored_copy_is_whole also accepts a copy of
                // which nothing is known, and that would skip a needed upload.
                if (at != listed->end() && at->second.size && stored_copy_is_whole(at->second, hash, size)) {
                    already_stored = true;
                    return HttpResponse{};
                }
            }
        }
        // The previous try left the descriptor wherever its reading stopped, so the offset, the
        // hasher and the byte count all go back to the start together.
        if (::lseek(raw_fd, 0, SEEK_SET) != 0) return Error::from_errno(errno);
        hasher.emplace();
        sent_now = 0;
        HttpRequest req = make_transfer_request(c, "PUT", url);
        req.answer_wait_s = forge_time_limits().upload_answer_s;
        if (cancel) req.cancel = cancel;
        req.headers.emplace_back("Authorization", *auth.value());
        req.headers.emplace_back("Content-Type", "application/octet-stream");
        req.headers.emplace_back("Content-Length", std::to_string(size));
        req.body_size = size;
        req.body_reader = [&](char* buf, size_t n) -> Result<size_t> {
            for (;;) {
                ssize_t got = ::read(raw_fd, buf, n);
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return Error::from_errno(errno);
                }
                hasher->update(buf, static_cast<size_t>(got));
                sent_now += static_cast<uint64_t>(got);
                // Progress only moves forward. If the first try reported 300 bytes and failed, the
                // next one is silent up to 300, and on reaching 500 it has reported 200 more.
                if (sent_now > reported) {
                    if (progress) progress(sent_now - reported);
                    reported = sent_now;
                }
                return static_cast<size_t>(got);
            }
        };
        return c.agent->send(req);
    };
    auto sent = send_with_retries(one_try, cancel, on_retry);
    // Has to come before the status is looked at, since the blank response carries no server
    // answer.
    if (already_stored) return {};
    if (!sent.ok()) {
        if (sent.error().is_cancelled()) return std::move(sent).error();
        // The copy may have arrived whole: the next push's check of the
        // stored size and checksum keeps it or sends it again.
        if (auto late = late_answer_of(sent.error()); late && late->after_upload) {
            std::string text = fill_placeholder(tr("The server did not answer the upload of {file} in {n} s"), "{file}",
                                                path_display(file));
            return Error(fill_placeholder(text, "{n}", std::to_string(late->seconds)));
        }
        return std::move(sent).error().context(fmt::format("Upload failed: {}", path_display(file)));
    }
    // Done before anything below builds an error message from the answer.
    scrub_token(sent.value(), *auth.value());
    const HttpResponse& r = sent.value();
    if (r.status == 200 || r.status == 201) {
        // The hash covers the bytes read during this last try, so a file edited after `hash` was
        // computed is noticed here, and the upload fails although the server accepted it.
        if (to_hex(hasher->finish()) == hash) return {};
        HttpRequest del = make_request(c, "DELETE", url);
        del.headers.emplace_back("Authorization", *auth.value());
        (void)c.agent->send(del);
        return format_error("The file changed during upload, try again: {}", path_display(file));
    }
    if (r.status == 409) return {};
    // Status 400 also stands for real faults in the request, so only the two known duplicate texts
    // count as success and the rest falls through to the error.
    if (c.is_gitlab() && r.status == 400) {
        // "already" is the older duplicate text; a namespace that refuses
        // duplicates answers "Duplicate package is not allowed" for a file
        // name it already holds, which under content addressing is the same file.
        std::string text = answer_text(r);
        if (contains(text, "already") || contains(text, "Duplicate package")) return {};
    }
    if (is_renewable_401(c, r))
        if (auto e = renewal_after_write_401(c)) return std::move(*e);
    return forge_api_error(fmt::format("Upload ({})", path_display(file)), r);
}

namespace {

// One download attempt's state, shared with the streaming callbacks. The
// partial file is opened once the answer's status is known: a 206 to a ranged
// request for the right range continues it, every other 2xx answer starts it
// over.
struct DownloadSink {
    std::filesystem::path part;
    // Used only in the message about an oversized download.
    std::string hash_text;
    uint64_t resume_from = 0;  // the offset the range asked for
    // Size of the whole file, not of the part still missing; both the total in Content-Range and
    // `offset` are held against it.
    uint64_t expected = 0;
    // Must be set before the first callback, because advance() dereferences it unchecked; the
    // function it points to may be empty.
    const ByteProgress* progress = nullptr;
    // The furthest offset told to `progress` by any try of this download, so
    // that bytes a retry fetches again are not counted twice.
    uint64_t* reported = nullptr;

    UniqueFd fd;
    // Set as soon as begin() runs, even if opening the file then fails, so it means that an answer
    // was accepted, not that `fd` is valid.
    bool opened = false;
    bool resumed = false;
    // Tells download_pack_file to drop the partial file and ask again without a range.
    bool range_refused = false;
    uint64_t offset = 0;  // bytes in the partial file
    // Covers the file from its first byte, including the bytes that came from an earlier try.
    std::unique_ptr<Sha256Hasher> hash;
    // The real reason for a stop, which takes precedence over the error returned by the agent.
    std::optional<Error> failure;

    // If an earlier try got to 700 and this one starts over, nothing is told until 700 is passed;
    // at 900 the listener hears 200. When a new call resumes a file, `reported` is 0 and the bytes
    // on disk are told at once.
    void advance() {
        if (offset <= *reported) return;
        if (*progress) (*progress)(offset - *reported);
        *reported = offset;
    }

    Status begin(long status) {
        opened = true;
        hash = std::make_unique<Sha256Hasher>();
        if (resume_from > 0 && status == 206) {
            // The hasher of the earlier try is gone, and the final check needs the hash of the
            // entire file, so the bytes on disk are read again before new ones are added.
            UniqueFd in(::open(part.c_str(), O_RDONLY | O_CLOEXEC));
            if (!in.valid()) return Error::from_errno(errno);
            std::string buf(kRehashChunk, '\0');
            for (;;) {
                ssize_t got = ::read(in.get(), buf.data(), buf.size());
                if (got < 0) {
                    if (errno == EINTR) continue;
                    return Error::from_errno(errno);
                }
                if (got == 0) break;
                hash->update(buf.data(), static_cast<size_t>(got));
            }
            // Opened without O_TRUNC, and with O_APPEND so that new bytes land behind those just
            // hashed.
            fd = UniqueFd(::open(part.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
            if (!fd.valid()) return io_error("Cannot write: {}", part, errno);
            resumed = true;
            offset = resume_from;
            advance();
        } else {
            // O_TRUNC discards old bytes, which matters when a server ignores the range and sends
            // the whole file with status 200.
            fd = UniqueFd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
            if (!fd.valid()) return io_error("Cannot write: {}", part, errno);
            offset = 0;
        }
        return {};
    }

    void remove_part() {
        fd.reset();
        // The error_code overload does not throw when the removal fails, and the result is
        // ignored.
        std::error_code ec;
        std::filesystem::remove(part, ec);
    }

    // Records why the transfer stops; the agent's own error is only a signal.
    Status stop(Error e) {
        failure = std::move(e);
        return Error("stopped");
    }

    // Checks a partial answer before any byte is written. With 400 bytes on disk of 1000, it needs
    // "bytes 400-999/1000", that is a first byte of 400 and a total of 1000; any other or missing
    // range would join the wrong bytes together.
    Status on_response(long status, const HttpHeaders& headers) {
        if (resume_from > 0 && status == 206) {
            std::optional<std::string> range;
            for (const auto& [k, v] : headers)
                if (ascii_lower(k) == "content-range") range = v;
            auto got = range ? parse_content_range(*range) : std::nullopt;
            if (!got || got->first != resume_from || got->total != expected) {
                range_refused = true;
                // Returned without stop(), so `failure` stays empty and the caller repeats the
                // request instead of giving up.
                return Error("another range");
            }
        }
        Status st = begin(status);
        if (!st.ok()) return stop(std::move(st).error());
        return {};
    }

    Status chunk(std::string_view data) {
        if (!opened) return stop(Error("The answer's body came before its status"));
        while (!data.empty()) {
            std::string_view piece = data.substr(0, kBodyChunk);
            data.remove_prefix(piece.size());
            offset += piece.size();
            // Checked before the write, so no byte past the expected size reaches the disk: with
            // 900 of 1000 bytes present, a piece of 150 makes 1050 and is refused. The partial
            // file is removed because it cannot be part of a good download.
            if (offset > expected) {
                remove_part();
                return stop(Error(fmt::format("Corrupt download (larger than expected): {}", hash_text)));
            }
            hash->update(piece.data(), piece.size());
            if (int err = write_all(fd.get(), piece))
                return stop(Error::from_errno(err).context(fmt::format("Cannot write: {}", path_display(part))));
            // Comes after the write, so progress counts only bytes that were handed to the file.
            advance();
            throttle_download(piece.size());
        }
        return {};
    }
};

// Bytes a partial file already holds toward a file of `expected` bytes (0
// when it holds none, or as many or more).
uint64_t part_bytes(const std::filesystem::path& part_file, uint64_t expected) {
    struct stat st {};
    // A file of full length gives 0 as well: with 1000 expected, 999 bytes resume at 999, but 1000
    // bytes start over, since a range from 1000 would ask for nothing.
    if (::stat(part_file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) < expected)
        return static_cast<uint64_t>(st.st_size);
    return 0;
}

}  // namespace

// Three loops are nested here. The innermost repeats a request whose range was refused,
// send_with_retries repeats failed tries, and the outer one starts over after a renewed login or a
// bad hash on a resumed file. On success the verified bytes stay in `part_file`; moving them into
// place is left to the caller.
Status download_pack_file(const ForgeClient& c, std::string_view hash, const std::filesystem::path& part_file,
                          uint64_t expected_size, const ByteProgress& progress, const CancelFlag& cancel,
                          FileSync sync, const RetryListener& on_retry) {
    VORDA_TRY_ASSIGN(std::string url, package_file_url(c, hash));
    // Lives outside all the loops, so progress is not counted twice on any kind of repeat.
    uint64_t reported = 0;
    // Allows one renewal per call; otherwise a server that keeps answering 401 would keep the loop
    // going forever.
    bool renewed_once = false;
    // A resumed file that fails the hash check is fetched once more, whole.
    bool whole_again = false;
    for (;;) {
        // Declared outside the lambda because the open file and the hash of the last try are still
        // needed after the transfer.
        std::optional<DownloadSink> sink;
        bool resumed_any = false;
        std::optional<std::string> authorization;
        auto one_try = [&](unsigned) -> Result<HttpResponse> {
            for (;;) {
                // Replacing the sink closes the file of the previous try before its length is
                // measured again, so each try continues from what is really on disk.
                sink.emplace();
                sink->part = part_file;
                sink->hash_text = std::string(hash);
                sink->resume_from = part_bytes(part_file, expected_size);
                sink->expected = expected_size;
                sink->progress = &progress;
                sink->reported = &reported;

                HttpRequest req = make_transfer_request(c, "GET", url);
                if (cancel) req.cancel = cancel;
                req.max_body_bytes = 0;
                // Servers that keep packages in object storage answer with a redirect
                // to a signed address there; the agent sends no credentials to
                // another origin and refuses a step down from https to http.
                req.follow_redirects = true;
                if (sink->resume_from != 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", sink->resume_from));
                // Asked for on every try, so that a repeat after a renewal uses the current
                // credentials. Without any, the request still goes out, unlike an upload or a
                // delete.
                auto auth = authorization_header(c);
                if (!auth.ok()) return std::move(auth).error();
                authorization = auth.value();
                if (authorization) req.headers.emplace_back("Authorization", *authorization);
                // The callbacks keep a plain pointer, which holds because the sink is replaced
                // only after send() has returned.
                DownloadSink* s = &*sink;
                req.on_response = [s](long status, const HttpHeaders& headers) { return s->on_response(status, headers); };
                req.on_data = [s](std::string_view data) { return s->chunk(data); };
                auto sent = c.agent->send(req);
                // A server that does not continue the bytes on disk sends the file whole.
                if (sink->range_refused) {
                    // With the partial file gone, the next request carries no range, so it cannot
                    // be refused for one again.
                    sink->remove_part();
                    continue;
                }
                if (sink->resumed) resumed_any = true;
                return sent;
            }
        };
        auto sent = send_with_retries(one_try, cancel, on_retry,
                                      [&] { return part_bytes(part_file, expected_size); });
        if (!sent.ok()) {
            // Checked first, because the agent's error for a stop made by the sink says no more
            // than "stopped".
            if (sink && sink->failure) return std::move(*sink->failure);
            if (sent.error().is_cancelled() || is_cancelled(cancel)) {
                // The partial file is kept and made durable whatever `sync` says, so a later call
                // can resume from it. If that fails, its error is returned in place of "Paused".
                if (sink && sink->fd.valid()) VORDA_TRY(sync_part(sink->fd.get(), sink->part));
                return Error("Paused");
            }
            if (!sink || !sink->opened) return context_no_answer(std::move(sent).error(), c.remote.server);
            return std::move(sent).error().context("The download was interrupted");
        }
        if (authorization) scrub_token(sent.value(), *authorization);
        const HttpResponse& r = sent.value();
        if (r.status == 401 && authorization && c.auth.is_provider() && !renewed_once) {
            renewed_once = true;
            const auto& p = std::get<ForgeAuth::Provider>(c.auth.v);
            auto renewed = (*p.renewal_hook)();
            if (!renewed.ok()) return std::move(renewed).error();
            // A false result means the renewal brought nothing new to try with, and the 401 is
            // then reported as an API error below.
            if (renewed.value()) continue;
        }
        if (r.status < 200 || r.status > 299) return forge_api_error(fmt::format("Download ({})", hash), r);
        // An empty body never reached the callbacks.
        if (!sink->opened) VORDA_TRY(sink->begin(r.status));

        // Both branches need the open descriptor, so they come before it is closed.
        if (sync == FileSync::Now)
            VORDA_TRY(sync_part(sink->fd.get(), sink->part));
        else start_writeback(sink->fd.get());
        sink->fd.reset();
        // This also catches a body that ended early, since chunk() only refuses too many bytes,
        // not too few.
        if (to_hex(sink->hash->finish()) != hash) {
            sink->remove_part();
            // Bad bytes may have come from the older part on disk, so a resumed file gets one
            // fresh start. A file fetched in one go, or a second mismatch, is reported at once.
            if (resumed_any && !whole_again) {
                whole_again = true;
                continue;
            }
            return format_error("Corrupt download (hash mismatch): {}", hash);
        }
        return {};
    }
}

}  // namespace vorda
