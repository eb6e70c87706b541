/*
 * Does the program's file work directly on Linux calls, and adds SHA-256, hex and size text and
 * random bytes. Atomic writes fill a randomly named temporary file beside the target, sync it and
 * rename it over the target, so readers see the old content or the new, never a part. Removing,
 * measuring and copying trees treat links as entries of their own and do not enter them. The state
 * shared between calls is the replaceable random source, guarded by a mutex, the fallback counter
 * and the digest implementation, looked up once.
 */
#include "lib/fsutil.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "lib/clock.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

namespace {

// Files that hold tokens or webhook addresses; their copies never get more than owner bits.
bool is_secret_file_name(const fs::path& p) {
    // Compares the whole last component, case-sensitively; the folder plays no part.
    auto name = p.filename().native();
    return name == "config.json" || name == "credentials.json" || name == "webhooks.json";
}

int mkdir_all(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists is no error, so repeated calls succeed.
    fs::create_directories(dir, ec);
    if (ec) return ec.value() ? ec.value() : EIO;
    return 0;
}

// Sums regular file sizes under an open directory, never following links.
uint64_t tree_size_at(int dirfd) {
    // A best-effort sum: entries that cannot be examined or opened count as zero, and a file with
    // several hard links counts once per name.
    uint64_t sum = 0;
    // The directory stream closes its descriptor, so it gets a duplicate and dirfd stays the
    // caller's. The duplicate shares dirfd's read position, so a second listing needs a freshly
    // opened descriptor.
    UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) return 0;
    DIR* d = ::fdopendir(dup.get());
    if (!d) return 0;
    dup.release();  // the stream owns it now
    UniqueDir guard(d);
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        struct stat st {};
        if (::fstatat(dirfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode)) {
            sum += static_cast<uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            // Opening relative to dirfd with O_NOFOLLOW means that an entry swapped for a link
            // after the fstatat is skipped, not entered.
            UniqueFd sub(::openat(dirfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) sum += tree_size_at(sub.get());
        }
    }
    return sum;
}

// Removes everything inside an open directory without following links. Returns 0 or an errno.
int remove_contents_at(int dirfd) {
    UniqueFd dup(::fcntl(dirfd, F_DUPFD_CLOEXEC, 0));
    if (!dup.valid()) return errno;
    DIR* d = ::fdopendir(dup.get());
    if (!d) return errno;
    dup.release();  // the stream owns it now
    UniqueDir guard(d);
    // Names are collected before anything is deleted, because removing entries while listing can
    // make readdir miss some.
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // be zero beforehand.
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    if (errno != 0) return errno;
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An entry that has vanished meanwhile is as good as removed.
            if (errno == ENOENT) continue;
            return errno;
        }
        if (S_ISDIR(st.st_mode)) {
            UniqueFd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!sub.valid()) return errno;
            // The first failure stops the work, and whatever was deleted before it stays deleted.
            if (int err = remove_contents_at(sub.get())) return err;
            sub.reset();
            if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
        } else {
            if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return errno;
        }
    }
    return 0;
}

// Removes a folder and everything in it. Returns 0 or an errno.
int remove_dir_tree(const fs::path& p) {
    // With these flags a link to a folder fails to open, so its target is never emptied.
    UniqueFd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return errno;
    if (int err = remove_contents_at(dir.get())) return err;
    dir.reset();
    // An entry added after the listing makes this fail with ENOTEMPTY.
    if (::rmdir(p.c_str()) != 0) return errno;
    return 0;
}

// Copies one regular file; the copy is owner-only until its content is in place.
Status copy_regular_file(const fs::path& src, const fs::path& dst, mode_t src_mode) {
    // Takes errno as a value, so building the messages cannot overwrite it.
    auto fail = [&](int err) {
        return Error::from_errno(err).context(fmt::format("Cannot copy: {} → {}", path_display(src), path_display(dst)));
    };
    // Devices, pipes and sockets are not copied; opening a pipe would block.
    if (!S_ISREG(src_mode)) return fail(EINVAL);
    // The path may have changed since the caller's lstat. O_NONBLOCK keeps a pipe put there from
    // hanging the open, and the fstat below checks the type of what was really opened.
    UniqueFd in(::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!in.valid()) return fail(errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return fail(errno);
    if (!S_ISREG(st.st_mode)) return fail(EINVAL);
    // src and dst must be different files, since O_TRUNC empties dst before the first read. The
    // mode given here applies only when the file is created.
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return fail(errno);
    // An existing destination may be wider than owner-only; narrow it before the bytes arrive.
    if (::fchmod(out.get(), 0600) != 0) return fail(errno);
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = ::read(in.get(), buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        if (n == 0) break;
        if (int err = write_all(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)))) return fail(err);
    }
    // The final mode goes on after the last byte and is not cut by the umask. For the secret
    // names, group and other bits are dropped: 0644 becomes 0600.
    mode_t mode = src_mode & 07777;
    if (is_secret_file_name(dst)) mode &= 0700;
    if (::fchmod(out.get(), mode) != 0) return fail(errno);
    // Some file systems report a failed write only on close, so its result counts too.
    if (int err = out.close()) return fail(err);
    return {};
}

}  // namespace

// Returns 0 or an errno. write may take only part of the data: if it accepts 4 of 10 bytes, the
// loop goes on with the other 6.
int write_all(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Without this a write that makes no progress would loop forever.
        if (n == 0) return EIO;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return 0;
}

// Only an interrupted call is repeated. Other failures return at once, because Linux may report a
// write-back error a single time and a second fsync could then look successful.
int sync_fd(int fd) {
    while (::fsync(fd) != 0)
        if (errno != EINTR) return errno;
    return 0;
}

namespace {

// The temporary file is made in `dir`, which is `target`'s folder; with
// `make_dir` that folder (and those above it) is made when missing.
Status write_atomic_in(const fs::path& target, fs::path dir, std::string_view bytes, bool private_file, bool make_dir) {
    // A bare file name has an empty parent path, which means the current folder.
    if (dir.empty()) dir = ".";
    if (make_dir) {
        if (int err = mkdir_all(dir)) return io_error("Cannot create: {}", dir, err);
    }
    std::error_code ec;
    fs::path abs_dir = dir.is_absolute() ? dir : fs::absolute(dir, ec);
    if (ec) return io_error("Cannot write: {}", target, ec);

    auto cannot_write = [&](Error cause) { return std::move(cause).context(fmt::format("Cannot write: {}", path_display(target))); };

    UniqueFd fd;
    fs::path tmp;
    // Used as the reported error if every attempt meets a name already taken.
    int last_err = EEXIST;
    for (int attempt = 0; attempt < 65536; ++attempt) {
        tmp = abs_dir / temp_file_name();
        // O_EXCL refuses an existing name, even a link, so nobody else's file is opened. A clash
        // draws a new name; other errors end the loop.
        int f = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f >= 0) { fd.reset(f); break; }
        last_err = errno;
        if (last_err != EEXIST) break;
    }
    if (!fd.valid()) return cannot_write(Error::from_errno(last_err));

    // The cause is built before this runs, so its errno is read before unlink can change it. The
    // target has not been touched at this point.
    auto abandon = [&](Error cause) {
        ::unlink(tmp.c_str());
        fd.reset();
        return cannot_write(std::move(cause));
    };
    // The file starts at 0600, which is what a private file keeps. Others get exactly 0644,
    // whatever the umask or the mode of the file being replaced.
    if (!private_file && ::fchmod(fd.get(), 0644) != 0) return abandon(io_error_with_message(errno, tmp));
    if (int err = write_all(fd.get(), bytes)) return abandon(io_error_with_message(err, tmp));
    // Must come before the rename: otherwise a crash could leave the target's name on a file whose
    // content never reached the disk.
    if (int err = sync_fd(fd.get())) return abandon(io_error_with_message(err, tmp));
    // Temporary file and target share a folder, as rename cannot cross file systems. A link at
    // target is itself replaced, not followed.
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(Error::from_errno(errno));
    fd.reset();
    return {};
}

// How many links one name may lead through, as the system allows in a path.
constexpr int kMaxLinkHops = 40;

}  // namespace

Status write_atomic(const fs::path& target, std::string_view bytes, bool private_file) {
    // Missing parent folders are created here, unlike in a write through a link.
    return write_atomic_in(target, target.parent_path(), bytes, private_file, true);
}

// Follows the last component link by link and returns the first path that is not one. A path that
// cannot be examined also ends the chain, so a dangling link yields its missing target.
Result<fs::path> link_chain_end(const fs::path& p) {
    fs::path at = p;
    // Forty links may be followed; a chain that is still on a link after that, such as a loop,
    // ends in ELOOP.
    for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        std::error_code ec;
        fs::path next = fs::read_symlink(at, ec);
        if (ec) return io_error("Cannot read: {}", at, ec);
        // A relative link counts from the folder that holds it: /a/l pointing to ../b/f gives
        // /a/../b/f. The ".." is left for the kernel, since /a may itself be a link.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return io_error("Cannot read: {}", p, ELOOP);
}

Result<fs::path> through_link_write_path(const fs::path& target) {
    auto end = link_chain_end(target);
    if (!end.ok()) return std::move(end).error().context(fmt::format("Cannot write: {}", path_display(target)));
    // An unchanged path means that target is no link, and its folder is not checked here.
    if (*end == target) return target;
    // The link names where the file is kept: that folder is the user's, and
    // one that is gone is not made anew here.
    fs::path dir = end->parent_path();
    if (!is_dir_followed(dir.empty() ? fs::path(".") : dir))
        return Error::system(fmt::format("it is a link to {}, whose folder does not exist", path_display(*end)), ENOENT)
            .context(fmt::format("Cannot write: {}", path_display(target)));
    return std::move(end).value();
}

Status write_atomic_through_link(const fs::path& target, std::string_view bytes, bool private_file) {
    VORDA_TRY_ASSIGN(fs::path at, through_link_write_path(target));
    if (at == target) return write_atomic(target, bytes, private_file);
    // The temporary file is made beside the chain's end, so the rename replaces the real file and
    // leaves the links standing.
    return write_atomic_in(at, at.parent_path(), bytes, private_file, false);
}

// Returns the bytes counted in a removed folder. Files and links report 0 even when deleted, and a
// missing path is a success with 0.
Result<uint64_t> remove_path(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return uint64_t{0};
        return io_error("Cannot read: {}", p, errno);
    }
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
        if (::unlink(p.c_str()) != 0) {
            if (errno == ENOENT) return uint64_t{0};
            return io_error("Cannot delete: {}", p, errno);
        }
        return uint64_t{0};
    }
    // Devices, pipes and sockets are refused here, while remove_file_or_tree unlinks them.
    if (!S_ISDIR(st.st_mode)) return io_error("Cannot delete: {}", p, ENOTDIR);
    uint64_t freed = 0;
    {
        // The size has to be taken before the removal. If the folder cannot be opened, freed stays
        // 0 and remove_dir_tree reports the error.
        UniqueFd dir(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (dir.valid()) freed = tree_size_at(dir.get());
    }
    if (int err = remove_dir_tree(p)) return io_error("Cannot delete: {}", p, err);
    return freed;
}

// A missing path is a success. Errors carry only the system's text, so a caller that wants the
// path shown adds it as context.
Status remove_file_or_tree(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        if (errno == ENOENT) return {};
        return Error::from_errno(errno);
    }
    if (S_ISDIR(st.st_mode)) {
        if (int err = remove_dir_tree(p)) return Error::from_errno(err);
        return {};
    }
    if (::unlink(p.c_str()) != 0) return Error::from_errno(errno);
    return {};
}

// Recurses through folders, recreates links and hands the rest to copy_regular_file. dst must lie
// outside src, or the copy would find itself among the entries. A failure leaves what was already
// copied in place.
Status copy_tree(const fs::path& src, const fs::path& dst) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) return io_error("Cannot read: {}", src, errno);
    if (S_ISDIR(st.st_mode)) {
        // An existing dst folder is an error, so trees are never merged.
        if (::mkdir(dst.c_str(), 0777) != 0) return io_error("Cannot create: {}", dst, errno);
        std::vector<std::string> names;
        {
            // The inner block closes the stream before the recursion, so deep trees do not hold
            // one open descriptor per level.
            DIR* d = ::opendir(src.c_str());
            if (!d) return io_error("Cannot read: {}", src, errno);
            UniqueDir guard(d);
            errno = 0;
            while (dirent* e = ::readdir(d)) {
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
                names.emplace_back(e->d_name);
                // Storing the name may set errno, so it is cleared again before the next readdir.
                errno = 0;
            }
            if (errno != 0) return io_error("Cannot read: {}", src, errno);
        }
        for (const auto& name : names) VORDA_TRY(copy_tree(src / name, dst / name));
        // The mode comes last, because a read-only folder such as 0555 would refuse its own
        // entries.
        if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) return io_error("Cannot set permissions: {}", dst, errno);
        return {};
    }
    if (S_ISLNK(st.st_mode)) {
        // readlink cuts long text without an error, so the buffer has one byte to spare: 5
        // characters read into 6 bytes are complete. A full buffer is doubled and read again; a
        // reported size of 0 starts at 256.
        std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        for (;;) {
            ssize_t n = ::readlink(src.c_str(), target.data(), target.size());
            if (n < 0) return io_error("Cannot read: {}", src, errno);
            if (static_cast<size_t>(n) < target.size()) { target.resize(static_cast<size_t>(n)); break; }
            target.resize(target.size() * 2);
        }
        // The link text is copied unchanged, so a relative link now counts from its new folder.
        if (::symlink(target.c_str(), dst.c_str()) != 0) return io_error("Cannot create the link: {}", dst, errno);
        return {};
    }
    return copy_regular_file(src, dst, st.st_mode);
}

Sha256 sha256_digest(std::string_view bytes) {
    Sha256Hasher h;
    h.update(bytes.data(), bytes.size());
    return h.finish();
}

namespace {

// The digest's implementation, looked up once: handing EVP_sha256() to every
// init makes OpenSSL look it up again each time, under its provider lock.
const EVP_MD* sha256_md() {
    // The fetched object is kept for the life of the process; static initialisation runs once even
    // with several threads.
    static const EVP_MD* md = [] {
        const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        return fetched ? fetched : EVP_sha256();
    }();
    return md;
}

}  // namespace

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
    // Starts the digest at once, so update may be called straight after construction.
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), sha256_md(), nullptr);
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(const void* data, size_t n) {
    // Empty input is skipped, so a null pointer with length 0 never reaches OpenSSL.
    if (n) EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, n);
}

// Ends the current digest and starts a new one, so the same object can hash the next input without
// carrying anything over.
Sha256 Sha256Hasher::finish() {
    Sha256 out{};
    unsigned int len = 0;
    auto* ctx = static_cast<EVP_MD_CTX*>(ctx_);
    EVP_DigestFinal_ex(ctx, out.data(), &len);
    // Ready for another digest.
    EVP_DigestInit_ex(ctx, sha256_md(), nullptr);
    return out;
}

std::string to_hex(const uint8_t* data, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.resize(n * 2);
    for (size_t i = 0; i < n; ++i) {
        // High half first: 0xAF becomes "af".
        out[2 * i] = digits[data[i] >> 4];
        out[2 * i + 1] = digits[data[i] & 15];
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    return to_hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

std::string format_size(uint64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    static const char* units[] = {"KB", "MB", "GB", "TB"};
    double x = static_cast<double>(n) / 1024.0;
    size_t unit = 0;
    // Stops at TB, so larger values just get larger numbers: 2^50 bytes reads "1024.0 TB".
    while (x >= 1024.0 && unit + 1 < std::size(units)) {
        x /= 1024.0;
        ++unit;
    }
    // printf rounds the exact binary value, a tie going to the even digit.
    char buf[64];
    // 1536 bytes gives "1.5 KB"; 1280 is exactly 1.25 and gives "1.2 KB".
    std::snprintf(buf, sizeof buf, "%.1f %s", x, units[unit]);
    return buf;
}

Result<std::string> read_file(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return io_error("Cannot read: {}", p, errno);
    std::string out;
    struct stat st {};
    // The size is only a hint for the buffer. Reading runs to the end of the file, so files that
    // grow or report size 0, as in /proc, are still read whole.
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return io_error("Cannot read: {}", p, errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

// Reads from the descriptor's current position to the end. The block points into a local buffer
// and is valid only during the call to take; an error from take stops the reading and is returned.
Status read_in_blocks(int fd, const std::function<Status(std::string_view block)>& take) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) return {};
        VORDA_TRY(take(std::string_view(buf, static_cast<size_t>(n))));
    }
}

// Any failure to look, such as a missing path or a dangling link, gives false.
bool is_dir_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(fs::status(p, ec));
}

bool is_file_followed(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(fs::status(p, ec));
}

namespace {

std::mutex g_random_mutex;
RandomSource g_random_source;

// 0, or the errno of the last failure of both the kernel call and /dev/urandom.
int system_random(uint8_t* out, size_t n) {
    size_t got = 0;
    while (got < n) {
        // May deliver fewer bytes than asked for, hence the loop. The fallback below continues
        // from got and keeps what has already arrived.
        ssize_t r = ::getrandom(out + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            // No randomness from the kernel: fall back to /dev/urandom.
            UniqueFd f(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
            if (!f.valid()) return errno;
            while (got < n) {
                ssize_t k = ::read(f.get(), out + got, n - got);
                if (k < 0 && errno == EINTR) continue;
                if (k < 0) return errno;
                if (k == 0) return EIO;
                got += static_cast<size_t>(k);
            }
            return 0;
        }
        got += static_cast<size_t>(r);
    }
    return 0;
}

int random_source(uint8_t* out, size_t n) {
    // The source is copied under the lock and called outside it, so a slow source blocks nobody
    // and may itself replace the source.
    RandomSource source;
    {
        std::lock_guard<std::mutex> lock(g_random_mutex);
        source = g_random_source;
    }
    return source ? source(out, n) : system_random(out, n);
}

// Bytes for names that only need to differ from their neighbours', when the
// system has no randomness: the clock, the process and a counter, mixed.
void fallback_bytes(uint8_t* out, size_t n) {
    static std::atomic<uint64_t> counter{0};
    auto since = wall_now().time_since_epoch();
    // The counter sets calls within the same clock tick apart, and the process id does so between
    // processes. random_bytes never uses these bytes; it fails instead.
    uint64_t x = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count()) ^
                 (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(0x9E3779B97F4A7C15ULL);
    for (size_t i = 0; i < n; ++i) {
        x += 0x9E3779B97F4A7C15ULL;
        uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        out[i] = static_cast<uint8_t>(z ^ (z >> 31));
    }
}

}  // namespace

void set_random_source_for_testing(RandomSource source) {
    std::lock_guard<std::mutex> lock(g_random_mutex);
    // An empty source brings back the system's randomness.
    g_random_source = std::move(source);
}

Status random_bytes(uint8_t* out, size_t n) {
    int err = random_source(out, n);
    if (err != 0) return Error::from_errno(err).context("No random number source");
    return {};
}

bool try_random_bytes(uint8_t* out, size_t n) { return random_source(out, n) == 0; }

// Six characters allow 62^6, about 57 billion, names; a clash is still possible, so the file has
// to be created exclusively.
std::string temp_file_name() { return ".vorda-" + random_alnum(6) + ".tmp"; }

// Returns 0, or -1 with errno set; an existing destination gives EEXIST on either route.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only a kernel or file system without the flag leads to the fallback. link also refuses an
    // existing name, but it works for files, not folders, and both names exist for a moment.
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    if (::unlink(from.c_str()) != 0) {
        // Taking back the new name may change errno, and the caller needs the first failure.
        int saved = errno;
        ::unlink(to.c_str());
        errno = saved;
        return -1;
    }
    return 0;
}

std::string random_alnum(size_t n) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // 248 is 4 × 62, so bytes 0 to 247 hit each character four times; using 248 to 255 as well
    // would favour "A" to "H".
    constexpr unsigned kSize = 62;
    std::string out;
    out.reserve(n);
    uint8_t buf[64];
    while (out.size() < n) {
        // Never fails: without system randomness the characters come from fallback_bytes, which is
        // enough for distinct names but not for secrets.
        if (!try_random_bytes(buf, sizeof buf)) fallback_bytes(buf, sizeof buf);
        for (uint8_t b : buf) {
            // Rejection keeps every character equally likely.
            if (b >= 248) continue;
            out.push_back(alphabet[b % kSize]);
            if (out.size() == n) break;
        }
    }
    return out;
}

std::optional<fs::path> own_executable() {
    std::string buf(4096, '\0');
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // A completely filled buffer may hold a cut path, so it counts as unknown.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    return fs::path(buf);
}

}  // namespace vorda
