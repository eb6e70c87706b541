// Network faults the fake servers can put on an answer: the connection cut
// (closed before the answer is whole), reset (an RST, as a dropping Wi-Fi or
// a restarting proxy gives) or stalled (nothing more is sent, the connection
// stays open), at once or after some bytes of the answer's body; and the one
// way both fakes send a body: held or made on the fly, a Range of it, at a
// capped rate, in pieces with pauses, or broken by a fault.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <httplib.h>

namespace vorda::fakes {

enum class NetFault { Cut, Reset, Stall };

// A fault put on the answers to matching requests.
struct FaultRule {
    NetFault kind = NetFault::Cut;
    uint64_t after_bytes = 0;  // of the answer's body
    bool halfway = false;      // after half the body instead
    int times = 1;             // answers it breaks (< 0: every one)
    int every = 1;             // only every n-th matching request (1: each)
    // Forge uploads: whether the request is carried out before its answer
    // breaks (false: it is not handled at all, as if it never arrived whole).
    bool takes_effect = true;
    int seen = 0;  // matching requests so far

    // Counts a matching request; true when this one is to break.
    bool take() {
        if (times == 0) return false;
        ++seen;
        if (every > 1 && seen % every != 0) return false;
        if (times > 0) --times;
        return true;
    }
    uint64_t cut_at(uint64_t body_size) const { return halfway ? body_size / 2 : after_bytes; }
};

// Every n-th matching answer broken halfway through its body, for good.
inline FaultRule every_nth_halfway(NetFault kind, int n) {
    FaultRule r;
    r.kind = kind;
    r.halfway = true;
    r.times = -1;
    r.every = n;
    return r;
}

// The descriptor of the server's end of the connection a request came on,
// found by the peer's port (-1 when it is not found).
inline int connection_socket(const httplib::Request& req) {
    DIR* d = ::opendir("/proc/self/fd");
    if (!d) return -1;
    int found = -1;
    while (dirent* e = ::readdir(d)) {
        int fd = std::atoi(e->d_name);
        if (fd <= 2) continue;
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        int port = -1;
        if (peer.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        if (port == req.remote_port) {
            found = fd;
            break;
        }
    }
    ::closedir(d);
    return found;
}

// Breaks the connection now. A reset disconnects the socket, which sends an
// RST and leaves the descriptor to the server library to close; a stall
// waits until the client goes away, `stopping` is set or a minute has passed.
inline void break_connection(int fd, NetFault fault, const std::atomic<bool>& stopping) {
    if (fd < 0) return;
    switch (fault) {
    case NetFault::Reset: {
        sockaddr unspec{};
        unspec.sa_family = AF_UNSPEC;
        (void)::connect(fd, &unspec, sizeof unspec);
        break;
    }
    case NetFault::Cut:
        ::shutdown(fd, SHUT_RDWR);
        break;
    case NetFault::Stall: {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!stopping && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLRDHUP, 0};
            if (::poll(&p, 1, 20) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) break;
        }
        ::shutdown(fd, SHUT_RDWR);
        break;
    }
    }
}

// An answer's body: bytes held in memory, or bytes made from their offset
// whenever they are sent (a large file served without holding it).
struct BodyBytes {
    uint64_t size = 0;
    std::function<void(uint64_t offset, char* out, size_t n)> read;
};

inline BodyBytes held_bytes(std::string data) {
    auto held = std::make_shared<const std::string>(std::move(data));
    return {held->size(), [held](uint64_t offset, char* out, size_t n) { std::memcpy(out, held->data() + offset, n); }};
}

// Pseudo-random bytes that are the same for the same seed whichever range is
// made: each 8-byte word is a hash of the seed and its index.
inline void fill_generated(uint64_t seed, uint64_t offset, char* out, size_t n) {
    auto word = [seed](uint64_t index) {
        uint64_t z = seed * 0x9E3779B97F4A7C15ull + index + 1;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    while (n > 0) {
        uint64_t w = word(offset / 8);
        size_t skip = static_cast<size_t>(offset % 8);
        size_t take = std::min<size_t>(8 - skip, n);
        std::memcpy(out, reinterpret_cast<const char*>(&w) + skip, take);
        out += take;
        offset += take;
        n -= take;
    }
}

inline BodyBytes generated_bytes(uint64_t seed, uint64_t size) {
    return {size, [seed](uint64_t offset, char* out, size_t n) { fill_generated(seed, offset, out, n); }};
}

// The part of a body of `size` bytes that the request's Range asks for, as
// the servers answer a "bytes=first-" or "bytes=first-last": 206 with its
// Content-Range, or 416 with "bytes */size" for one that starts past the
// end (false: nothing more to send). Anything else is the whole body.
inline bool take_range(const httplib::Request& req, httplib::Response& res, uint64_t size, uint64_t& from,
                       uint64_t& count) {
    from = 0;
    count = size;
    std::string range = req.get_header_value("Range");
    if (range.rfind("bytes=", 0) != 0) return true;
    std::string spec = range.substr(6);
    size_t dash = spec.find('-');
    if (dash == std::string::npos || dash == 0 || spec.find(',') != std::string::npos) return true;
    uint64_t first = std::stoull(spec.substr(0, dash));
    uint64_t last = size == 0 ? 0 : size - 1;
    if (dash + 1 < spec.size()) last = std::min<uint64_t>(last, std::stoull(spec.substr(dash + 1)));
    if (first >= size) {
        res.status = 416;
        res.set_header("Content-Range", "bytes */" + std::to_string(size));
        return false;
    }
    res.status = 206;
    res.set_header("Content-Range",
                   "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    from = first;
    count = last - first + 1;
    return true;
}

// How a body goes out; all of it at once unless something here says otherwise.
struct BodyPace {
    uint64_t rate_cap = 0;  // bytes a second over the answer (0: as fast as it goes)
    // After `drip_after` bytes, one byte every `drip_pause_ms`: never silent, never done.
    std::optional<uint64_t> drip_after;
    int drip_pause_ms = 0;
    // In pieces of this many bytes with a pause before each but the first (0: no pieces).
    size_t piece_bytes = 0;
    int piece_pause_ms = 0;
    // The connection breaks once this many bytes of the body are sent.
    std::optional<NetFault> fault;
    uint64_t fault_after = 0;
};

// Sends `count` bytes of `body` from `from` as the answer's body (announcing
// that length), paced and broken as `pace` says. An answer with an empty body
// that is to break gets one byte to announce, so that it breaks rather than
// ends. Waits end when `stopping` is set (the server stops and joins first).
inline void send_body(httplib::Response& res, const httplib::Request& req, BodyBytes body, uint64_t from,
                      uint64_t count, const std::string& type, const BodyPace& pace, const std::atomic<bool>& stopping) {
    res.body.clear();
    res.headers.erase("Content-Type");
    res.headers.erase("Content-Length");
    const int fd = pace.fault ? connection_socket(req) : -1;
    struct State {
        std::optional<std::chrono::steady_clock::time_point> start;
        uint64_t sent = 0;
    };
    auto st = std::make_shared<State>();
    const std::atomic<bool>* stop = &stopping;
    auto pause = [stop](std::chrono::steady_clock::time_point until) {
        while (std::chrono::steady_clock::now() < until) {
            if (*stop) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    };
    const size_t announced = static_cast<size_t>(count + (count == 0 && pace.fault ? 1 : 0));
    res.set_content_provider(
        announced, type.empty() ? "application/octet-stream" : type,
        [body = std::move(body), from, count, pace, fd, st, stop, pause](size_t offset, size_t length,
                                                                        httplib::DataSink& sink) {
            if (pace.fault && (st->sent >= pace.fault_after || offset >= count)) {
                break_connection(fd, *pace.fault, *stop);
                return false;
            }
            if (!st->start) st->start = std::chrono::steady_clock::now();
            uint64_t n = std::min<uint64_t>({length, count - offset, 65536});
            if (pace.fault) n = std::min(n, pace.fault_after - st->sent);
            if (pace.piece_bytes > 0) {
                n = std::min<uint64_t>(n, pace.piece_bytes);
                if (offset > 0 && !pause(std::chrono::steady_clock::now() + std::chrono::milliseconds(pace.piece_pause_ms)))
                    return false;
            }
            if (pace.drip_after && offset >= *pace.drip_after) {
                n = 1;
                if (!pause(std::chrono::steady_clock::now() + std::chrono::milliseconds(pace.drip_pause_ms))) return false;
            } else if (pace.drip_after) {
                n = std::min(n, *pace.drip_after - offset);
            }
            // Not ahead of what the cap allows since the answer began.
            if (pace.rate_cap > 0 && !pause(*st->start + std::chrono::microseconds(st->sent * 1000000 / pace.rate_cap)))
                return false;
            std::string chunk(static_cast<size_t>(n), '\0');
            body.read(from + offset, chunk.data(), chunk.size());
            st->sent += n;
            return sink.write(chunk.data(), chunk.size());
        });
}

// Makes the answer's body (as it stands in res.body) break off after
// `after` bytes of it; the answer still announces its whole length.
inline void break_answer_after(const httplib::Request& req, httplib::Response& res, NetFault fault, uint64_t after,
                               const std::atomic<bool>& stopping) {
    std::string type = res.get_header_value("Content-Type");
    BodyBytes body = held_bytes(std::move(res.body));
    BodyPace pace;
    pace.fault = fault;
    pace.fault_after = after;
    const uint64_t size = body.size;
    send_body(res, req, std::move(body), 0, size, type, pace, stopping);
}

}  // namespace vorda::fakes
