// The one owner of a file descriptor: closes it when dropped. Locks taken
// with flock() are held by keeping their descriptor in one of these.
#pragma once

#include <dirent.h>

namespace vorda {

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UniqueFd& operator=(UniqueFd&& o) noexcept;
    ~UniqueFd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release() { int f = fd_; fd_ = -1; return f; }
    // Closes the descriptor held (if any) and takes `fd`.
    void reset(int fd = -1);
    // Closes now, for callers that must see the result (a write's last
    // error can surface here): 0 or the errno. Empty afterwards either way.
    int close();

private:
    int fd_ = -1;
};

// The owner of a directory stream (opendir, fdopendir): closes it when dropped.
class UniqueDir {
public:
    explicit UniqueDir(DIR* d) : d_(d) {}
    UniqueDir(const UniqueDir&) = delete;
    UniqueDir& operator=(const UniqueDir&) = delete;
    ~UniqueDir() {
        if (d_) ::closedir(d_);
    }
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

}  // namespace vorda
