// Network faults the fake servers can put on an answer: the connection cut
// (closed before the answer is whole), reset (an RST, as a dropping Wi-Fi or
// a restarting proxy gives) or stalled (nothing more is sent, the connection
// stays open), at once or after some bytes of the answer's body.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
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

// Makes the answer's body break off after `after` bytes of it (the answer
// still announces its whole length). An answer without a body of at least
// that many bytes breaks once what it has is sent.
inline void break_answer_after(const httplib::Request& req, httplib::Response& res, NetFault fault, uint64_t after,
                               const std::atomic<bool>& stopping) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    std::string type = res.get_header_value("Content-Type");
    res.headers.erase("Content-Type");
    res.headers.erase("Content-Length");
    const int fd = connection_socket(req);
    auto sent = std::make_shared<uint64_t>(0);
    // The stopping flag outlives every answer: the server is stopped and joined first.
    const std::atomic<bool>* stop = &stopping;
    res.set_content_provider(body->size() + (body->empty() ? 1 : 0),
                             type.empty() ? "application/octet-stream" : type,
                             [body, fault, after, fd, sent, stop](size_t offset, size_t length, httplib::DataSink& sink) {
                                 if (*sent >= after || offset >= body->size()) {
                                     break_connection(fd, fault, *stop);
                                     return false;
                                 }
                                 size_t n = std::min<uint64_t>({length, after - *sent, body->size() - offset, 65536});
                                 *sent += n;
                                 return sink.write(body->data() + offset, n);
                             });
}

}  // namespace vorda::fakes
