#include "ts/download.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/content_range.hpp"
#include "lib/fsutil.hpp"
#include "lib/unique_fd.hpp"
#include "lib/text.hpp"
#include "remote/throttle.hpp"
#include "ts/zip_read.hpp"

namespace vorda {

namespace {

constexpr size_t kChunk = 65536;
// A download in progress touches its ".part" file at least once a minute
// (the transfer fails after 60 seconds without data), so one untouched for
// this long was left by a process that died.
constexpr std::chrono::seconds kStalePartAge{900};

class PartFile {
public:
    PartFile(UniqueFd fd, std::filesystem::path p) : fd_(std::move(fd)), path_(std::move(p)) {}
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() {
        close();
        if (!kept_) ::unlink(path_.c_str());
    }
    int fd() const { return fd_.get(); }
    const std::filesystem::path& path() const { return path_; }
    void close() { fd_.reset(); }
    void keep() { kept_ = true; }

private:
    UniqueFd fd_;
    std::filesystem::path path_;
    bool kept_ = false;
};

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Removes ".part" files that no live download writes to any more.
void remove_stale_parts(const std::filesystem::path& folder) {
    std::error_code ec;
    auto now = std::filesystem::file_time_type::clock::now();
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!ends_with(name, ".part")) continue;
        std::error_code ec2;
        if (!it->is_regular_file(ec2) || ec2) continue;
        auto t = std::filesystem::last_write_time(it->path(), ec2);
        if (ec2) continue;
        if (now - t > kStalePartAge) std::filesystem::remove(it->path(), ec2);
    }
}

// Case-insensitive lookup of the last header of that name.
std::optional<std::string> last_header(const HttpHeaders& headers, std::string_view name) {
    std::optional<std::string> found;
    for (const auto& [k, v] : headers)
        if (ascii_lower(k) == name) found = v;
    return found;
}

std::optional<uint64_t> parse_length(const std::optional<std::string>& v) {
    if (!v || v->empty()) return std::nullopt;
    uint64_t n = 0;
    auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
    if (ec != std::errc() || p != v->data() + v->size()) return std::nullopt;
    return n;
}

// The archives being downloaded in this process right now. A second
// download of the same archive waits for the first and then finds it in the
// cache, instead of fetching it again beside it.
class ArchivesUnderWay {
public:
    // Holds the archive's slot for its scope; waits while another holds it.
    class Slot {
    public:
        Slot(ArchivesUnderWay& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot() {
            std::lock_guard<std::mutex> lock(owner_.mu_);
            owner_.names_.erase(name_);
            owner_.cv_.notify_all();
        }

    private:
        ArchivesUnderWay& owner_;
        std::string name_;
    };

    Result<std::unique_ptr<Slot>> hold(const std::string& name, const CancelFlag& cancel) {
        std::unique_lock<std::mutex> lock(mu_);
        while (names_.count(name)) {
            if (is_cancelled(cancel)) return cancelled_error();
            // The cancel flag has no signal of its own: it is looked at now and then.
            cv_.wait_for(lock, std::chrono::milliseconds(100));
        }
        names_.insert(name);
        return std::make_unique<Slot>(*this, name);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> names_;
};

ArchivesUnderWay& archives_under_way() {
    static ArchivesUnderWay* under_way = new ArchivesUnderWay();
    return *under_way;
}

}  // namespace

std::filesystem::path package_zip_path(const TsClient& client, const ModRef& m) {
    return package_zip_dir(ts_cache_dir(client)) / (m.full_name() + ".zip");
}

std::filesystem::path package_zip_dir(const std::filesystem::path& ts_cache) { return ts_cache / "zips"; }

Result<std::filesystem::path> download_package_zip(const TsClient& client, const ModRef& m,
                                                   const DownloadProgress& progress, const CancelFlag& cancel,
                                                   const RetryListener& on_retry) {
    const std::string full = m.full_name();
    if (!is_valid_ts_name(m)) return Error(fmt::format("Invalid mod id: {}", full));
    std::filesystem::path target = package_zip_path(client, m);
    VORDA_TRY_ASSIGN(auto slot, archives_under_way().hold(target.string(), cancel));
    std::error_code ec;
    if (std::filesystem::is_regular_file(target, ec)) {
        if (is_readable_zip(target)) return target;
        std::filesystem::remove(target, ec);
    }
    std::filesystem::path folder = target.parent_path();
    std::filesystem::create_directories(folder, ec);
    if (ec) return io_error("Cannot create: {}", folder, ec);
    remove_stale_parts(folder);

    // One part file for every try: a try after a broken one continues it.
    std::optional<PartFile> part;
    auto open_part = [&]() -> Status {
        if (part) return {};
        std::filesystem::path p;
        UniqueFd fd;
        for (int tries = 0; tries < 16 && !fd.valid(); ++tries) {
            p = folder / (full + "." + random_alnum(6) + ".part");
            fd.reset(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
            if (!fd.valid() && errno != EEXIST) break;
        }
        if (!fd.valid()) return io_error("Cannot write: {}", folder, errno);
        part.emplace(std::move(fd), p);
        return {};
    };
    auto empty_part = [&]() -> Status {
        if (::ftruncate(part->fd(), 0) != 0 || ::lseek(part->fd(), 0, SEEK_SET) != 0)
            return io_error("Cannot write: {}", part->path(), errno);
        return {};
    };

    uint64_t total = 0;  // bytes in the part file
    std::optional<uint64_t> announced;  // the whole archive's length
    long status = 0;         // of the final answer, once its headers arrived
    std::string other_body;  // start of a 2xx answer other than the one asked for
    bool other_body_full = false;
    bool range_refused = false;  // a 206 for another range than the one asked for
    uint64_t asked_from = 0;
    // A failure of the callbacks below: it is the download's error as it
    // stands, not one of the transport.
    std::optional<Error> own;
    auto stop = [&](Error e) -> Status {
        own = std::move(e);
        return Error("The download was stopped");
    };

    auto on_headers = [&](long st, const HttpHeaders& headers) -> Status {
        status = st;
        if (st == 206 && asked_from > 0) {
            auto header = last_header(headers, "content-range");
            auto range = header ? parse_content_range(*header) : std::nullopt;
            // The bytes on disk belong to the archive only when the server's
            // still has the length it had.
            if (!range || range->first != asked_from || (announced && range->total != *announced)) {
                range_refused = true;
                return Error("The server sent another range");
            }
            announced = range->total;
        } else if (st == 200) {
            if (auto opened = open_part(); !opened.ok()) return stop(opened.take_error());
            if (auto emptied = empty_part(); !emptied.ok()) return stop(emptied.take_error());
            total = 0;
            announced = parse_length(last_header(headers, "content-length"));
        } else {
            return {};
        }
        if (announced && *announced > kMaxPackageBytes)
            return stop(Error(fmt::format("Download too large ({}): {}", format_size(*announced), full)));
        return {};
    };
    auto continues = [&] { return status == 200 || (status == 206 && asked_from > 0); };
    auto sink = [&](std::string_view chunk) -> Status {
        if (!continues()) {
            // Only the start of such an answer is kept, for the error text.
            other_body.append(chunk.substr(0, kChunk - other_body.size()));
            if (other_body.size() < kChunk) return {};
            other_body_full = true;
            return Error("The answer's start was read");
        }
        // The agent reads in pieces of its own; each is handled in 64 KiB steps.
        while (!chunk.empty()) {
            if (is_cancelled(cancel)) return stop(cancelled_error());
            std::string_view piece = chunk.substr(0, kChunk);
            chunk.remove_prefix(piece.size());
            if (piece.size() > kMaxPackageBytes - total)
                return stop(Error(fmt::format("Download too large: {}", full)));
            total += piece.size();
            if (int err = write_all(part->fd(), piece))
                return stop(io_error("Cannot write: {}", part->path(), err));
            if (progress) progress(total, announced);
            throttle_download(piece.size());
        }
        return {};
    };

    const std::string url =
        fmt::format("{}/package/download/{}/{}/{}/", client.base_url, m.namespace_, m.name, m.version);
    const std::string label = fmt::format("download: {}", full);
    // One try: from the bytes already on disk when there are some, and again
    // whole when the server does not continue them.
    auto one_try = [&](unsigned) -> Result<HttpResponse> {
        for (;;) {
            status = 0;
            other_body.clear();
            other_body_full = false;
            range_refused = false;
            asked_from = total;
            HttpRequest req = ts_request(url, TsRequestKind::Download);
            req.on_data = sink;
            req.on_response = on_headers;
            req.cancel = cancel;
            if (asked_from > 0) req.headers.emplace_back("Range", fmt::format("bytes={}-", asked_from));
            auto res = client.agent->send(req);
            const bool past_end = res.ok() && res->status == 416 && asked_from > 0;
            // A range past the end of what was announced: the bytes on disk are all there is.
            if (past_end && announced && total == *announced) {
                status = 200;
                res->status = 200;
                return res;
            }
            if (range_refused || past_end) {
                if (auto emptied = empty_part(); !emptied.ok()) return emptied.take_error();
                total = 0;
                continue;
            }
            return res;
        }
    };
    // A resumed archive that fails the check is fetched once more, whole.
    for (bool whole_again = false;; whole_again = true) {
        bool resumed = false;
        auto res = send_with_retries(
            [&](unsigned attempt) {
                if (attempt > 0 && total > 0) resumed = true;
                return one_try(attempt);
            },
            cancel, on_retry, [&] { return total; });
        if (!res.ok()) {
            if (own) return std::move(*own);
            if (other_body_full) return thunderstore_http_error(label, status, other_body);
            Error e = std::move(res).error();
            if (e.is_cancelled()) return e;
            e = std::move(e).context("Cannot reach Thunderstore");
            const Error* inner = e.cause();
            // Once the archive's headers are in, a failure is one of reading its body.
            if (continues() && inner)
                return context_download_interrupted(Error(inner->full()), m.namespace_, m.name, m.version);
            return e;
        }
        HttpResponse& answer = res.value();
        if (answer.status == 404) return Error(fmt::format("Not found on Thunderstore: {}", full));
        if (!continues()) {
            std::string body = other_body.empty() ? answer.body.substr(0, kChunk) : other_body;
            return thunderstore_http_error(label, answer.status, body);
        }
        // An empty body never reached the callbacks: still a file, which then
        // fails the archive test.
        VORDA_TRY(open_part());
        bool whole = !announced || total == *announced;
        // A full disk may only show here: the download is not kept unless it is on disk.
        if (int err = sync_fd(part->fd())) return io_error("Cannot write: {}", part->path(), err);
        bool not_a_zip = false;
        bool readable = false;
        if (whole) {
            auto zip = ZipArchive::open(part->path(), &not_a_zip);
            if (!zip.ok() && !not_a_zip) return std::move(zip).error();
            readable = zip.ok();
        }
        if (!readable) {
            if (resumed && !whole_again) {
                VORDA_TRY(empty_part());
                total = 0;
                announced.reset();
                continue;
            }
            if (!whole) return Error(fmt::format("Corrupt download (size mismatch): {}", full));
            return Error(fmt::format("Corrupt download (not a zip): {}", full));
        }
        part->close();
        if (::rename(part->path().c_str(), target.c_str()) != 0) return io_error("Cannot write: {}", target, errno);
        part->keep();
        return target;
    }
}

}  // namespace vorda
