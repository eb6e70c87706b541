/*
 * Closes the held descriptor when its owner is reassigned, reset, closed or destroyed; close()
 * alone reports a failure, the other paths discard it.
 */
#include "lib/unique_fd.hpp"

#include <cerrno>

#include <unistd.h>

namespace vorda {

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
}

UniqueFd::~UniqueFd() { reset(); }

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    int fd = release();
    if (fd < 0) return 0;
    return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace vorda
