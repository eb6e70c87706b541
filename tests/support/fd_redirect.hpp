// A file descriptor (standard input, output or error) replaced by a file for
// the lifetime of the object, for commands run in the test's own process.
#pragma once

#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

namespace vorda::testing {

class FdRedirect {
public:
    FdRedirect(int fd, const std::filesystem::path& file, int flags) : fd_(fd) {
        saved_ = ::dup(fd);
        int f = ::open(file.c_str(), flags, 0600);
        ::dup2(f, fd);
        ::close(f);
    }
    ~FdRedirect() {
        ::dup2(saved_, fd_);
        ::close(saved_);
    }
    FdRedirect(const FdRedirect&) = delete;
    FdRedirect& operator=(const FdRedirect&) = delete;

private:
    int fd_;
    int saved_;
};

}  // namespace vorda::testing
