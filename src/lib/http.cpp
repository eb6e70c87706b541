#include "lib/http.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include <curl/curl.h>

#include "lib/i18n.hpp"
#include "lib/text.hpp"

namespace vorda {

namespace {

using Clock = std::chrono::steady_clock;

// How a request that was reached ended without its answer: nothing came,
// nothing came after its body was sent, or the answer came too slowly.
enum class Late { Silent, AfterUpload, Slow };
Error late_answer_error(std::string text, uint32_t seconds, Late kind);

// Bodies kept when the caller only wants an excerpt: error answers of a
// streamed download and the bodies of redirects that are followed.
constexpr uint64_t kCappedBodyBytes = 1 << 20;

// Redirects are followed here, not by curl, so that every hop can be checked
// (no downgrade to http, credentials only to the first origin).
bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

bool ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool has_header(const HttpHeaders& h, std::string_view name) {
    return std::any_of(h.begin(), h.end(), [&](const auto& kv) { return ieq(kv.first, name); });
}

void remove_header(HttpHeaders& h, std::string_view name) {
    h.erase(std::remove_if(h.begin(), h.end(), [&](const auto& kv) { return ieq(kv.first, name); }), h.end());
}

bool is_credential_header(std::string_view name) {
    return ieq(name, "Authorization") || ieq(name, "Cookie") || ieq(name, "Proxy-Authorization");
}

// Header names are tokens; values may not break the header block. The
// value is never quoted in the error because it may be a credential.
Status check_headers(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        bool good = !name.empty();
        for (unsigned char c : name)
            if (c <= 32 || c >= 127 || c == ':') good = false;
        for (unsigned char c : value)
            if (c == '\r' || c == '\n' || c == '\0') good = false;
        if (!good) return format_error("Invalid HTTP request header: {}", lossy_utf8_text(name));
    }
    return {};
}

std::once_flag g_init_once;
CURLcode g_init_code = CURLE_OK;

CURLcode global_init() {
    std::call_once(g_init_once, [] {
        g_init_code = curl_global_init(CURL_GLOBAL_DEFAULT);
        // Transfers run with CURLOPT_NOSIGNAL (required with threads), so a
        // peer closing a TLS connection must not kill the process instead of
        // failing the write.
        struct sigaction old {};
        if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL &&
            !(old.sa_flags & SA_SIGINFO))
            std::signal(SIGPIPE, SIG_IGN);
    });
    return g_init_code;
}

struct CurlUrl {
    CURLU* u = curl_url();
    ~CurlUrl() { if (u) curl_url_cleanup(u); }
    CurlUrl() = default;
    CurlUrl(const CurlUrl&) = delete;
    CurlUrl& operator=(const CurlUrl&) = delete;
    std::string part(CURLUPart what, unsigned flags = 0) const {
        char* s = nullptr;
        if (!u || curl_url_get(u, what, &s, flags) != CURLUE_OK || !s) return {};
        std::string out(s);
        curl_free(s);
        return out;
    }
};

struct Origin {
    std::string scheme, host, port;
    bool operator==(const Origin& o) const { return scheme == o.scheme && ieq(host, o.host) && port == o.port; }
};

std::optional<Origin> origin_of(const std::string& url) {
    CurlUrl cu;
    if (!cu.u || curl_url_set(cu.u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    Origin o{cu.part(CURLUPART_SCHEME), cu.part(CURLUPART_HOST), cu.part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
    for (auto& c : o.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

struct SList {
    curl_slist* list = nullptr;
    SList() = default;
    SList(const SList&) = delete;
    SList& operator=(const SList&) = delete;
    ~SList() { if (list) curl_slist_free_all(list); }
    bool add(const std::string& line) {
        curl_slist* n = curl_slist_append(list, line.c_str());
        if (!n) return false;
        list = n;
        return true;
    }
};

std::string trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// State of one hop of a request, shared with curl's callbacks.
struct Transfer {
    enum class Mode { Undecided, Stream, Capped, Limited };

    const HttpRequest* req = nullptr;
    CURL* h = nullptr;
    bool discard_redirects = false;  // this hop's 3xx body will not be used
    const std::function<Result<size_t>(char*, size_t)>* reader = nullptr;
    uint64_t upload_total = 0;
    uint64_t upload_sent = 0;
    Clock::duration idle{};  // zero = no idle limit

    HttpHeaders headers;
    std::string body;
    uint64_t body_bytes = 0;  // collected or streamed
    Mode mode = Mode::Undecided;
    uint64_t cap = 0;
    std::optional<Error> failure;  // set by a callback that stopped the transfer
    bool cut = false;              // stopped on purpose: what was read is the answer
    bool over_limit = false;
    bool cancelled = false;
    bool stalled = false;
    bool connected = false;
    Clock::time_point last_activity = Clock::now();

    // Bytes moved so far, as curl's progress reports count them.
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
    // The wait for the answer's first byte (zero = none), when the request
    // was sent in full, and whether the answer began.
    Clock::duration answer_wait{};
    std::optional<Clock::time_point> body_sent_at;
    bool answer_late = false;
    bool answer_began = false;
    // The speed floor kept here rather than by curl, whose floor cannot be
    // lifted once the body is sent (none = curl keeps it, or no floor).
    std::optional<SpeedFloor> own_floor;
    std::optional<Clock::time_point> floor_mark;
    uint64_t floor_mark_bytes = 0;
    std::optional<Clock::time_point> slow_since;
    bool too_slow = false;

    void touch() { last_activity = Clock::now(); }

    bool check_cancel() {
        if (is_cancelled(req->cancel)) cancelled = true;
        return cancelled;
    }

    void decide_mode() {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        bool ok2xx = status >= 200 && status <= 299;
        if (discard_redirects && is_redirect_status(status)) {
            mode = Mode::Capped;
            cap = kCappedBodyBytes;
        } else if (req->on_data && ok2xx) {
            mode = Mode::Stream;
        } else if (req->on_data) {
            mode = Mode::Capped;
            cap = req->max_body_bytes ? std::min<uint64_t>(req->max_body_bytes, kCappedBodyBytes) : kCappedBodyBytes;
        } else {
            mode = Mode::Limited;
        }
    }

    // Returns false to stop the transfer.
    bool on_body(const char* data, size_t n) {
        touch();
        if (check_cancel()) return false;
        if (mode == Mode::Undecided) {
            decide_mode();
            if (mode == Mode::Stream && req->on_response) {
                long status = 0;
                curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
                Status st = req->on_response(status, headers);
                if (!st) {
                    failure = std::move(st).error();
                    return false;
                }
            }
        }
        if (mode == Mode::Capped) {
            uint64_t room = cap - std::min<uint64_t>(cap, body.size());
            if (n > room) {
                body.append(data, static_cast<size_t>(room));
                cut = true;
                return false;
            }
            body.append(data, n);
            return true;
        }
        uint64_t limit = req->max_body_bytes;
        if (limit && body_bytes + n > limit) {
            if (mode == Mode::Limited && !req->oversize_is_error) {
                body.clear();
                body.shrink_to_fit();
                over_limit = true;
                cut = true;
            } else {
                failure = format_error("The answer is larger than {} bytes", limit);
            }
            return false;
        }
        body_bytes += n;
        if (mode == Mode::Stream) {
            Status st = req->on_data(std::string_view(data, n));
            if (!st) {
                failure = std::move(st).error();
                return false;
            }
            return true;
        }
        body.append(data, n);
        return true;
    }

    void on_header(const char* data, size_t n) {
        touch();
        if (!answer_began) {
            // The floor is counted from the answer's first byte, not over
            // the wait before it.
            answer_began = true;
            floor_mark.reset();
            slow_since.reset();
        }
        std::string_view line(data, n);
        if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
            // A new answer (after an interim 1xx one): only the last one counts.
            headers.clear();
            return;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
            std::string more = trim_blanks(line);
            if (!more.empty()) {
                if (!headers.back().second.empty()) headers.back().second += ' ';
                headers.back().second += more;
            }
            return;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0) return;
        headers.emplace_back(std::string(line.substr(0, colon)), trim_blanks(line.substr(colon + 1)));
    }

    size_t on_read(char* buf, size_t n) {
        touch();
        if (check_cancel()) return CURL_READFUNC_ABORT;
        uint64_t left = upload_total - upload_sent;
        if (left == 0) return 0;
        size_t want = static_cast<size_t>(std::min<uint64_t>(left, n));
        Result<size_t> got = (*reader)(buf, want);
        if (!got) {
            failure = std::move(got).error();
            return CURL_READFUNC_ABORT;
        }
        if (*got > want) {
            failure = format_error("The upload body reader returned more bytes than asked for");
            return CURL_READFUNC_ABORT;
        }
        if (*got == 0) {
            failure = format_error("The upload body ended after {} of {} bytes", upload_sent, upload_total);
            return CURL_READFUNC_ABORT;
        }
        upload_sent += *got;
        return *got;
    }

    bool on_progress() {
        if (check_cancel()) return false;
        const auto now = Clock::now();
        if (answer_wait.count() > 0 && connected && !answer_began && uploaded >= upload_total) {
            if (!body_sent_at) body_sent_at = now;
            if (now - *body_sent_at > answer_wait) {
                answer_late = true;
                return false;
            }
            return true;
        }
        if (connected && idle.count() > 0 && now - last_activity > idle) {
            stalled = true;
            return false;
        }
        if (own_floor && connected && !above_floor(now)) {
            too_slow = true;
            return false;
        }
        return true;
    }

    // The floor as curl keeps it: the rate of each second or so, and an end
    // once it has stayed below the floor for the floor's seconds on end.
    bool above_floor(Clock::time_point now) {
        const uint64_t moved = uploaded + downloaded;
        if (!floor_mark) {
            floor_mark = now;
            floor_mark_bytes = moved;
            return true;
        }
        const auto span = now - *floor_mark;
        if (span < std::chrono::seconds(1)) return true;
        const double seconds = std::chrono::duration<double>(span).count();
        const bool slow = static_cast<double>(moved - floor_mark_bytes) < own_floor->bytes_per_s * seconds;
        if (!slow) slow_since.reset();
        else if (!slow_since) slow_since = *floor_mark;
        floor_mark = now;
        floor_mark_bytes = moved;
        return !slow_since || now - *slow_since < std::chrono::seconds(own_floor->seconds);
    }

    // C callbacks. Nothing may unwind through curl, so every exception from
    // the caller's functions or from allocation becomes the transfer's error.
    template <typename F>
    static auto guarded(Transfer* t, F&& f, decltype(f()) on_throw) -> decltype(f()) {
        try {
            return f();
        } catch (const std::exception& e) {
            t->failure = format_error("HTTP transfer failed: {}", e.what());
        } catch (...) {
            t->failure = format_error("HTTP transfer failed");
        }
        return on_throw;
    }

    static size_t write_cb(char* data, size_t size, size_t nmemb, void* p) {
        auto* t = static_cast<Transfer*>(p);
        size_t n = size * nmemb;
        return guarded(t, [&] { return t->on_body(data, n) ? n : size_t(CURL_WRITEFUNC_ERROR); },
                       size_t(CURL_WRITEFUNC_ERROR));
    }
    static size_t header_cb(char* data, size_t size, size_t nmemb, void* p) {
        auto* t = static_cast<Transfer*>(p);
        size_t n = size * nmemb;
        if (n == 0) return 0;
        return guarded(t, [&] { t->on_header(data, n); return n; }, size_t(0));
    }
    static size_t read_cb(char* buf, size_t size, size_t nitems, void* p) {
        auto* t = static_cast<Transfer*>(p);
        return guarded(t, [&] { return t->on_read(buf, size * nitems); }, size_t(CURL_READFUNC_ABORT));
    }
    static int progress_cb(void* p, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
        auto* t = static_cast<Transfer*>(p);
        const auto down = static_cast<uint64_t>(std::max<curl_off_t>(dlnow, 0));
        const auto up = static_cast<uint64_t>(std::max<curl_off_t>(ulnow, 0));
        // A body sent from memory has no read callback to tell of its progress.
        if (down != t->downloaded || up != t->uploaded) t->touch();
        t->downloaded = down;
        t->uploaded = up;
        return t->on_progress() ? 0 : 1;
    }
    static int prereq_cb(void* p, char*, char*, int, int) {
        auto* t = static_cast<Transfer*>(p);
        t->connected = true;
        if (t->req->went_out) t->req->went_out->store(true);
        t->touch();
        return CURL_PREREQFUNC_OK;
    }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (ieq(it->first, name)) return it->second;
    return std::nullopt;
}

struct HttpAgent::Impl {
    // One transfer slot: an easy handle run by a multi handle of its own.
    // The multi handle owns the slot's connection cache; slots go back to
    // this pool after a request, so the next request on any thread reuses
    // their open connections. DNS answers and TLS sessions are shared by all
    // slots through the share object (curl does not support one connection
    // cache shared by concurrent threads).
    struct Slot {
        CURLM* multi = nullptr;
        CURL* easy = nullptr;
    };
    static constexpr size_t kMaxIdle = 16;

    std::once_flag share_once;
    CURLSH* share = nullptr;  // through shared()
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex pool_mu;
    std::vector<Slot> idle;

    // Made on the first transfer, not with the client: a client that never
    // sends anything (the desktop program at start) touches no curl at all.
    // None when curl cannot make one; transfers then go without sharing.
    CURLSH* shared() {
        std::call_once(share_once, [this] {
            share = curl_share_init();
            if (!share) return;
            curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_cb);
            curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_cb);
            curl_share_setopt(share, CURLSHOPT_USERDATA, this);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
            curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        });
        return share;
    }

    ~Impl() {
        for (Slot& s : idle) destroy(s);
        if (share) curl_share_cleanup(share);
    }

    static void destroy(Slot& s) {
        if (s.easy) curl_easy_cleanup(s.easy);
        if (s.multi) curl_multi_cleanup(s.multi);
        s = Slot{};
    }

    static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* p) {
        static_cast<Impl*>(p)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlock_cb(CURL*, curl_lock_data data, void* p) {
        static_cast<Impl*>(p)->locks[static_cast<size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
    }

    Slot acquire() {
        {
            std::lock_guard<std::mutex> g(pool_mu);
            if (!idle.empty()) {
                Slot s = idle.back();
                idle.pop_back();
                return s;
            }
        }
        Slot s{curl_multi_init(), curl_easy_init()};
        if (!s.multi || !s.easy) destroy(s);
        return s;
    }

    void release(Slot s) {
        {
            std::lock_guard<std::mutex> g(pool_mu);
            if (idle.size() < kMaxIdle) {
                idle.push_back(s);
                return;
            }
        }
        destroy(s);
    }

    // A slot taken from the pool for one request.
    class Lease {
    public:
        explicit Lease(Impl& impl) : impl_(impl), s_(impl.acquire()) {}
        ~Lease() {
            if (!s_.easy) return;
            // Drop pointers into this request's state before the slot is idle.
            curl_easy_reset(s_.easy);
            impl_.release(s_);
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        const Slot& get() const { return s_; }

    private:
        Impl& impl_;
        Slot s_;
    };
};

namespace {

// How often a waiting transfer looks at its cancel flag and idle time.
constexpr int kPollMs = 50;

// Runs one transfer to its end, or until the transfer's state asks to stop
// (cancelled, stalled); the slot's connections stay in its multi handle.
CURLcode run_transfer(CURLM* multi, CURL* easy, Transfer& t) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        bool done = false;
        int queued = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
            if (m->msg == CURLMSG_DONE && m->easy_handle == easy) {
                result = m->data.result;
                done = true;
            }
        }
        if (done) break;
        if (running == 0) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (!t.on_progress()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, easy);
    return result;
}

}  // namespace

namespace {

// A late answer keeps its limit as a system code below these bases, one for
// each kind, so that it survives the contexts wrapped around it.
constexpr int kLateAnswerBase = -1000000;
constexpr int kLateUploadAnswerBase = -2000000;
constexpr int kSlowAnswerBase = -3000000;
constexpr uint32_t kLateSecondsMax = 999999;

int late_base(Late kind) {
    switch (kind) {
    case Late::AfterUpload: return kLateUploadAnswerBase;
    case Late::Slow: return kSlowAnswerBase;
    case Late::Silent: break;
    }
    return kLateAnswerBase;
}

Error late_answer_error(std::string text, uint32_t seconds, Late kind) {
    int code = static_cast<int>(std::min(seconds, kLateSecondsMax));
    return Error::system(std::move(text), late_base(kind) - code);
}

// A broken transfer keeps its kind as a system code below this base.
constexpr int kBrokenTransferBase = -4000000;

std::optional<BrokenTransfer> broken_transfer_kind(CURLcode rc, long os_errno) {
    switch (rc) {
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    // A reused connection that broke before its answer: curl would send the
    // request again itself, but cannot rewind a streamed body.
    case CURLE_SEND_FAIL_REWIND:
        return os_errno == ECONNRESET || os_errno == EPIPE ? BrokenTransfer::Reset : BrokenTransfer::Cut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
        return BrokenTransfer::Cut;
    case CURLE_OPERATION_TIMEDOUT:
        return BrokenTransfer::TimedOut;
    default:
        return std::nullopt;
    }
}

Error broken_transfer_error(std::string text, BrokenTransfer kind) {
    return Error::system(std::move(text), kBrokenTransferBase - static_cast<int>(kind));
}

// "The server is too slow: less than … for …", the floor's words a cause of
// their own, so that a context that already says the server was too slow
// can keep only them.
Error too_slow_error(SpeedFloor floor, Late kind) {
    std::string text = fill_placeholder(tr("less than {bytes} bytes a second for {n} seconds"), "{bytes}",
                                        std::to_string(floor.bytes_per_s));
    text = fill_placeholder(text, "{n}", std::to_string(floor.seconds));
    return late_answer_error(std::move(text), floor.seconds, kind).context(tr_owned("The server is too slow"));
}

}  // namespace

std::optional<LateAnswer> late_answer_of(const Error& e) {
    const int code = e.sys_errno();
    for (Late kind : {Late::Silent, Late::AfterUpload, Late::Slow}) {
        const int base = late_base(kind);
        if (code <= base && code >= base - static_cast<int>(kLateSecondsMax))
            return LateAnswer{static_cast<uint32_t>(base - code), kind == Late::AfterUpload, kind == Late::Slow};
    }
    return std::nullopt;
}

std::optional<BrokenTransfer> broken_transfer_of(const Error& e) {
    const int code = e.sys_errno();
    for (BrokenTransfer kind : {BrokenTransfer::Reset, BrokenTransfer::Cut, BrokenTransfer::TimedOut})
        if (code == kBrokenTransferBase - static_cast<int>(kind)) return kind;
    return std::nullopt;
}

bool is_html_answer(const HttpResponse& r, std::string_view text) {
    if (auto type = r.header("Content-Type"); type && ascii_lower(trim_unicode(*type)).starts_with("text/html")) return true;
    std::string head = ascii_lower(trim_unicode(text).substr(0, 64));
    return head.starts_with("<!doctype html") || head.starts_with("<html");
}

namespace {

// An HTML page's words without its markup: tags become line breaks, so
// that the first line is the first words shown.
std::string page_words(std::string_view html) {
    std::string out;
    bool in_tag = false;
    for (char ch : html) {
        if (ch == '<') {
            in_tag = true;
            out.push_back('\n');
        } else if (ch == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(ch);
        }
    }
    return out;
}

}  // namespace

std::string answer_first_line(const HttpResponse& r, std::string_view text) {
    if (!is_html_answer(r, text)) return first_nonblank_line(text);
    std::string lower = ascii_lower(text);
    size_t open = lower.find("<title>");
    size_t close = open == std::string::npos ? open : lower.find("</title>", open);
    std::string words = close != std::string::npos ? first_nonblank_line(text.substr(open + 7, close - open - 7)) : std::string();
    if (words.empty()) words = first_nonblank_line(page_words(text));
    return words;
}

Error context_no_answer(Error cause, std::string_view server) {
    if (auto late = late_answer_of(cause)) {
        if (late->began) {
            std::string text = fill_placeholder(tr("The server {host} answered too slowly"), "{host}", url_host(server));
            // The floor's own "The server is too slow" would say it twice.
            if (cause.cause() && cause.message() == tr("The server is too slow"))
                return Error::system(cause.cause()->message(), cause.sys_errno()).context(std::move(text));
            return std::move(cause).context(std::move(text));
        }
        std::string text = fill_placeholder(tr("The server {host} did not answer in {n} s"), "{host}", url_host(server));
        return std::move(cause).context(fill_placeholder(text, "{n}", std::to_string(late->seconds)));
    }
    return context_server_unreachable(std::move(cause), server);
}

SentOnce send_once(HttpAgent& agent, HttpRequest req, std::string_view server) {
    auto went_out = std::make_shared<std::atomic<bool>>(false);
    req.went_out = went_out;
    req.never_resend = true;
    SentOnce out{agent.send(req), std::nullopt};
    if (out.answer.ok() || out.answer.error().is_cancelled()) return out;
    // A late answer is one of a server that was reached: the request went
    // out (a body, when there is one, may be cut short).
    auto late = late_answer_of(out.answer.error());
    if (!late && !went_out->load()) return out;
    Error e = std::move(out.answer).error();
    out.answer = Error(e.full());
    Error failure = late ? context_no_answer(std::move(e), server)
                         : std::move(e).context(fill_placeholder(tr("The server {host} closed the connection without an answer"),
                                                                 "{host}", url_host(server)));
    out.unconfirmed = UnconfirmedSend{late, std::move(failure)};
    return out;
}

namespace {

// Both fields in one word, so that a reader never sees half of a change.
std::atomic<uint64_t> g_speed_floor_override{0};
constexpr uint64_t kNoOverride = 0;

uint64_t pack_floor(SpeedFloor f) { return (uint64_t{1} << 63) | (uint64_t{f.bytes_per_s} << 31) | (f.seconds & 0x7fffffffu); }

}  // namespace

SpeedFloor default_speed_floor() {
    uint64_t v = g_speed_floor_override.load(std::memory_order_relaxed);
    if (v == kNoOverride) return SpeedFloor{};
    return SpeedFloor{static_cast<uint32_t>((v >> 31) & 0xffffffffu), static_cast<uint32_t>(v & 0x7fffffffu)};
}

void set_speed_floor_for_testing(std::optional<SpeedFloor> floor) {
    g_speed_floor_override.store(floor ? pack_floor(*floor) : kNoOverride, std::memory_order_relaxed);
}

std::string choose_ca_bundle(const std::function<bool(const std::string& file)>& is_file) {
    static const char* const kPlaces[] = {
        "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, SteamOS
        "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora and its children
        "/etc/ssl/ca-bundle.pem",                             // openSUSE
        "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora's, without the link
        "/etc/ssl/cert.pem",
    };
    for (const char* place : kPlaces)
        if (is_file(place)) return place;
    return {};
}

const std::string& system_ca_bundle() {
    static const std::string chosen = choose_ca_bundle([](const std::string& file) {
        std::error_code ec;
        return std::filesystem::is_regular_file(file, ec);
    });
    return chosen;
}

HttpAgent::HttpAgent() : impl_(std::make_unique<Impl>()) {}
HttpAgent::~HttpAgent() = default;

Result<HttpResponse> HttpAgent::send(const HttpRequest& req) {
    if (is_cancelled(req.cancel)) return cancelled_error();
    if (global_init() != CURLE_OK) return format_error("Cannot start the HTTP client: {}", curl_easy_strerror(g_init_code));
    VORDA_TRY(check_headers(req.headers));

    Impl::Lease lease(*impl_);
    CURL* h = lease.get().easy;
    if (!h) return format_error("Cannot start the HTTP client");

    const auto start = Clock::now();
    const auto first_origin = origin_of(req.url);

    std::string url = req.url;
    std::string method = req.method.empty() ? std::string("GET") : req.method;
    bool streamed = static_cast<bool>(req.body_reader);
    bool with_body = streamed || !req.body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    HttpHeaders headers = req.headers;
    // The length always comes from the body itself.
    remove_header(headers, "Content-Length");
    const SpeedFloor floor = req.speed_floor.value_or(default_speed_floor());
    const bool has_floor = floor.bytes_per_s > 0 && floor.seconds > 0;

    for (uint32_t hop = 0;; ++hop) {
        if (is_cancelled(req.cancel)) return cancelled_error();

        Transfer t;
        t.req = &req;
        t.h = h;
        t.discard_redirects = req.follow_redirects;
        t.idle = std::chrono::seconds(req.idle_timeout_s);
        if (streamed) {
            t.reader = &req.body_reader;
            t.upload_total = req.body_size;
        } else if (with_body) {
            t.upload_total = req.body.size();
        }

        std::optional<Origin> here = origin_of(url);
        bool send_credentials = hop == 0 || (here && first_origin && *here == *first_origin);

        SList list;
        bool list_ok = true;
        for (const auto& [name, value] : headers) {
            if (!send_credentials && is_credential_header(name)) continue;
            // "Name:" would delete a header of curl's; "Name;" sends it empty.
            list_ok &= list.add(value.empty() ? name + ";" : name + ": " + value);
        }
        // No "100 Continue" round trip before a body.
        if (!has_header(headers, "Expect")) list_ok &= list.add("Expect:");
        if (with_body && !streamed && !has_header(headers, "Content-Type")) list_ok &= list.add("Content-Type:");
        if (!list_ok) return format_error("Cannot start the HTTP client: out of memory");

        char errbuf[CURL_ERROR_SIZE];
        errbuf[0] = '\0';

        curl_easy_reset(h);
        if (CURLSH* share = impl_->shared()) curl_easy_setopt(h, CURLOPT_SHARE, share);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent.c_str());
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
        const std::string& trusted = ca_file.empty() ? system_ca_bundle() : ca_file;
        if (!trusted.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, trusted.c_str());
        curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
        // Larger reads for bulk downloads; also the largest chunk on_data sees.
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 256L * 1024L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout_ms));
        if (req.answer_wait_s > 0) {
            t.answer_wait = std::chrono::seconds(req.answer_wait_s);
            if (has_floor) t.own_floor = floor;
        } else if (has_floor) {
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(floor.bytes_per_s));
            curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(floor.seconds));
        }
        if (req.timeout_ms) {
            auto left = std::chrono::milliseconds(req.timeout_ms) -
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (left.count() <= 0)
                return format_error("The request took longer than {} milliseconds", req.timeout_ms);
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
        }
        // Compressed answers are decoded transparently; not for ranges, whose
        // offsets must refer to the stored bytes.
        if (!has_header(headers, "Range") && !has_header(headers, "Accept-Encoding"))
            curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Transfer::progress_cb);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &Transfer::prereq_cb);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
        if (req.never_resend) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

        if (method == "HEAD") {
            curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
        } else if (streamed) {
            curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body_size));
            curl_easy_setopt(h, CURLOPT_READFUNCTION, &Transfer::read_cb);
            curl_easy_setopt(h, CURLOPT_READDATA, &t);
            if (method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (with_body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
            if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        } else if (method == "GET") {
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode rc = run_transfer(lease.get().multi, h, t);

        if (t.cancelled) return cancelled_error();
        if (t.failure) return std::move(*t.failure);
        if (t.answer_late) {
            if (t.upload_total > 0)
                return late_answer_error(fmt::format("No answer came in {} s after the upload", req.answer_wait_s),
                                         req.answer_wait_s, Late::AfterUpload);
            return late_answer_error(fmt::format("No data was received for {} seconds", req.answer_wait_s),
                                     req.answer_wait_s, Late::Silent);
        }
        const Late late_kind = t.answer_began ? Late::Slow : Late::Silent;
        if (t.stalled)
            return late_answer_error(fmt::format("No data was received for {} seconds", req.idle_timeout_s),
                                     req.idle_timeout_s, late_kind);
        // curl gives the floor and the overall limit the same code; only its
        // text tells them apart.
        if (t.too_slow ||
            (rc == CURLE_OPERATION_TIMEDOUT && has_floor && std::string_view(errbuf).starts_with("Operation too slow")))
            return too_slow_error(floor, late_kind);
        if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.cut)) {
            std::string text = errbuf[0] ? trim_blanks(errbuf) : std::string(curl_easy_strerror(rc));
            // The overall limit; before the connection was made it is one of connecting.
            if (rc == CURLE_OPERATION_TIMEDOUT && t.connected && req.timeout_ms)
                return late_answer_error(std::move(text), (req.timeout_ms + 999) / 1000, late_kind);
            long os_errno = 0;
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
            if (auto broken = broken_transfer_kind(rc, os_errno)) return broken_transfer_error(std::move(text), *broken);
            return Error(std::move(text));
        }

        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char* eff = nullptr;
        curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &eff);
        std::string effective = eff ? eff : url;
        char* loc = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);

        if (req.follow_redirects && is_redirect_status(status) && loc && *loc) {
            std::string next = loc;
            if (hop + 1 > req.max_redirects)
                return format_error("Too many redirects (more than {})", req.max_redirects);
            auto from = origin_of(effective);
            auto to = origin_of(next);
            if (!to || (to->scheme != "http" && to->scheme != "https"))
                return format_error("Refused a redirect to an address that is not http or https");
            if (from && from->scheme == "https" && to->scheme == "http" && !req.allow_https_to_http)
                return format_error("Refused a redirect from https to http (to {})", to->host);
            bool to_get = (status == 303 && method != "HEAD") ||
                          ((status == 301 || status == 302) && method == "POST");
            if (to_get) {
                method = "GET";
                with_body = false;
                streamed = false;
                remove_header(headers, "Content-Type");
            } else if (streamed) {
                return format_error("Cannot repeat a streamed upload for a redirect (HTTP {})", status);
            }
            url = std::move(next);
            continue;
        }

        HttpResponse resp;
        resp.status = status;
        resp.headers = std::move(t.headers);
        resp.body = std::move(t.body);
        resp.effective_url = std::move(effective);
        resp.body_over_limit = t.over_limit;
        return resp;
    }
}

std::shared_ptr<HttpAgent> shared_http_agent() {
    // Never destroyed: detached threads may still hold requests at exit.
    static auto* agent = new std::shared_ptr<HttpAgent>(std::make_shared<HttpAgent>());
    return *agent;
}

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string percent_encode_unreserved(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

}  // namespace

std::string percent_encode_segment(std::string_view s) { return percent_encode_unreserved(s); }

// Query values get the same strict form: "&", "=", "+" and blanks inside a
// value must never be read as separators.
std::string percent_encode_query(std::string_view s) { return percent_encode_unreserved(s); }

// ---- Addresses ---------------------------------------------------------------

std::string authority_host(std::string_view authority) {
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    size_t colon = authority.rfind(':');
    return std::string(colon == std::string_view::npos ? authority : authority.substr(0, colon));
}

bool is_ipv4_loopback(std::string_view h) {
    int parts = 0;
    int first = -1;
    size_t i = 0;
    while (true) {
        size_t j = h.find('.', i);
        if (j == std::string_view::npos) j = h.size();
        std::string_view part = h.substr(i, j - i);
        if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string_view::npos) return false;
        int v = 0;
        for (char c : part) v = v * 10 + (c - '0');
        if (v > 255) return false;
        if (parts == 0) first = v;
        ++parts;
        if (j == h.size()) break;
        i = j + 1;
    }
    return parts == 4 && first == 127;
}

namespace {

std::vector<std::string_view> split_groups(std::string_view part) {
    std::vector<std::string_view> out;
    if (part.empty()) return out;
    size_t i = 0;
    while (true) {
        size_t j = part.find(':', i);
        out.push_back(part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
        if (j == std::string_view::npos) break;
        i = j + 1;
    }
    return out;
}

}  // namespace

bool is_ipv6_loopback(std::string_view h) {
    std::vector<std::string_view> groups;
    size_t dbl = h.find("::");
    if (dbl != std::string_view::npos) {
        std::vector<std::string_view> left = split_groups(h.substr(0, dbl));
        std::vector<std::string_view> right = split_groups(h.substr(dbl + 2));
        if (left.size() + right.size() > 7) return false;
        groups = left;
        groups.resize(8 - right.size(), "0");
        groups.insert(groups.end(), right.begin(), right.end());
    } else {
        groups = split_groups(h);
    }
    if (groups.size() != 8) return false;
    for (size_t g = 0; g < 8; ++g) {
        std::string_view x = groups[g];
        if (x.empty() || x.size() > 4 || x.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
        unsigned v = 0;
        for (char c : x) v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        if (v != (g == 7 ? 1u : 0u)) return false;
    }
    return true;
}

bool is_loopback_host(std::string_view host) {
    return host == "localhost" || is_ipv4_loopback(host) || is_ipv6_loopback(host);
}

std::string url_host(std::string_view url) {
    size_t scheme = url.find("://");
    std::string_view authority = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    return authority_host(authority);
}

bool is_insecure_http_address(std::string_view text) {
    std::string s = ascii_lower(trim_unicode(text));
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.rfind("http://", 0) != 0) return false;
    return !is_loopback_host(url_host(s));
}

}  // namespace vorda
