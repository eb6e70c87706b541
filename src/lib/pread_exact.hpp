// Reading a given part of an open file whole.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace vorda {

// Reads exactly n bytes at pos into out (resized to n); false on a short read
// or an error. `counted` grows by the bytes read, a short read's too.
inline bool pread_exact(int fd, uint64_t pos, size_t n, std::string& out, uint64_t& counted) {
    out.resize(n);
    size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(pos + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += static_cast<size_t>(got);
        counted += static_cast<uint64_t>(got);
    }
    return true;
}

}  // namespace vorda
