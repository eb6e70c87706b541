#include "scan/scan.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "lib/fsutil.hpp"
#include "lib/json.hpp"
#include "lib/paths.hpp"
#include "lib/pool.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace fs = std::filesystem;

bool is_sha256_hex(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool is_synced_path(std::string_view rel) {
    if (rel.starts_with("BepInEx/")) return true;
    for (const char* d : kSyncedRootFiles)
        if (rel == d) return true;
    return false;
}

uint64_t file_mtime_ns(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    uint64_t sec = static_cast<uint64_t>(st.st_mtim.tv_sec);
    if (sec > UINT64_MAX / 1000000000ull - 1) return UINT64_MAX;
    return sec * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

bool cache_entry_current(const CacheEntry& e, uint64_t size, uint64_t mtime_ns) {
    return mtime_ns != 0 && e.size == size && e.mtime_ns == mtime_ns;
}

namespace {

struct Candidate {
    std::string rel;
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
};

constexpr char kSymlinkSkipped[] = "Kihagyva (szimbolikus link): {}";

// Runs f(i) for every i below n, in chunks over the cores when n is large
// enough to pay for the threads. f must only touch what belongs to i.
template <typename F>
void for_each_chunk(size_t n, F&& f) {
    constexpr size_t kChunk = 512;
    size_t chunks = (n + kChunk - 1) / kChunk;
    if (chunks <= 2) {
        for (size_t i = 0; i < n; ++i) f(i);
        return;
    }
    (void)run_worker_pool(chunks, std::min(chunks, hashing_thread_count()), nullptr, [&](size_t c) -> Status {
        for (size_t i = c * kChunk; i < std::min(n, (c + 1) * kChunk); ++i) f(i);
        return {};
    });
}

// Hashes the file open at fd. expected: its size when the walk met it, or
// none. A read that returns less than it asked for after exactly that many
// bytes is the end of the file, which saves the read that would return 0.
// With not_in_memory set, the first block is read only if the system has it
// in memory already, and *not_in_memory tells whether it had to wait for the
// disk instead (the read is then repeated as a plain one).
Result<std::string> hash_open_file(int fd, std::optional<uint64_t> expected,
                                   const std::function<void(uint64_t)>& on_block, bool* not_in_memory = nullptr) {
    // Reading ahead more than usual pays off for a file that comes from the
    // disk; while the first block is probed in memory the advice waits until
    // the probe finds it is not (for files in memory it is only a call).
    bool large = !expected || *expected > kHashBlockSize;
    if (large && !not_in_memory) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // One buffer and one digest state per thread, reused for every file it hashes.
    thread_local std::unique_ptr<char[]> buffer;
    thread_local Sha256Hasher hasher;
    if (!buffer) buffer.reset(new char[kHashBlockSize]);
    uint64_t got = 0;
    bool probe = not_in_memory != nullptr;
    for (;;) {
        ssize_t n;
        if (probe) {
            probe = false;
            struct iovec iov{buffer.get(), kHashBlockSize};
            n = ::preadv2(fd, &iov, 1, -1, RWF_NOWAIT);
            if (n < 0 && errno != EINTR) {
                // Not in memory (or the file system cannot tell): read it plainly.
                *not_in_memory = errno == EAGAIN;
                if (large) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
                continue;
            }
        } else {
            n = ::read(fd, buffer.get(), kHashBlockSize);
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            (void)hasher.finish();  // the next file starts from a fresh state
            return Error::from_errno(err);
        }
        if (n == 0) break;
        hasher.update(buffer.get(), static_cast<size_t>(n));
        got += static_cast<uint64_t>(n);
        if (on_block) on_block(static_cast<uint64_t>(n));
        if (static_cast<size_t>(n) < kHashBlockSize && expected && got == *expected) break;
    }
    return to_hex(hasher.finish());
}

// What the scan does with a file it met.
enum class Verdict : uint8_t { Keep, Drop, BadUtf8, BadName, TooLong };

using CacheIt = std::unordered_map<std::string, CacheEntry>::iterator;

// One thing the walk met, kept in the folder that holds it: a file with its
// facts and what becomes of it, a symbolic link, or a subfolder (the node
// holding its own entries). A file's fields after `verdict` are filled by
// the thread that meets it, then by the one that hashes it.
struct Item {
    enum class Kind : uint8_t { File, Symlink, Folder };
    Kind kind = Kind::File;
    bool utf8_ok = true;
    Verdict verdict = Verdict::Drop;
    bool reuse = false;  // the cached hash still holds
    std::string rel;
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
    size_t child = 0;  // Folder: its node
    CacheIt slot;      // where the path sits in the cache (end: nowhere)
    std::string sha256;
    int opened = -1;  // a descriptor opened ahead of the file's turn
};

struct Node {
    std::vector<Item> items;
    std::optional<Error> error;
};

// One scan's walk and hashing on one set of threads. Folders are read
// depth-first from a shared stack, each into a node that keeps its entries
// in the order the file system lists them; a file is judged (area,
// exclusions, name) and looked up in the cache by the thread that meets it,
// and once its folder is read the files that need hashing join a queue,
// largest first, which the same threads take from whenever no folder is
// waiting. So hashing starts as soon as a thread finds no folder to read,
// not after the whole walk, and the pattern tests and lookups are spread
// over the threads.
//
// Once the last folder is read, the thread that read it puts the tree back
// in the order a one-thread depth-first walk meets it, reports the skipped
// entries in that order and sends the first count; the walk's error, if
// any, is the first in that order (what came before it is reported, nothing
// after it) and stops the hashing. Counts are held back until then, as the
// total is not known before.
class ScanRun {
public:
    ScanRun(const fs::path& root, int root_fd, const GlobSet& excluded, HashCache& cache,
            const ProgressCallback& progress, const CancelFlag& cancel)
        : root_(root), root_fd_(root_fd), excluded_(excluded), cache_(cache), progress_(progress), cancel_(cancel) {
        nodes_.emplace_back();  // the profile's own folder
    }
    ScanRun(const ScanRun&) = delete;
    ScanRun& operator=(const ScanRun&) = delete;
    ~ScanRun() {
        for (Node& nd : nodes_)
            for (Item& it : nd.items)
                if (it.opened >= 0) ::close(it.opened);
    }

    // Entries of the profile's own folder, met before any thread starts.
    void add_root_file(const char* name, const struct stat& st) {
        nodes_[0].items.push_back(file_item(name, true, st));
    }
    void add_root_symlink(const char* name) { nodes_[0].items.push_back(symlink_item(name)); }
    void add_root_folder(const char* name) {
        size_t sub = new_node();
        nodes_[0].items.push_back(folder_item(sub));
        int fd = ::openat(root_fd_, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            fail_walk(node(sub), io_error("Cannot read: {}", root_ / name, errno));
            return;
        }
        folders_.push_back(Task{sub, fd, name, true});
        ++outstanding_;
    }

    // Walks, judges and hashes on up to hashing_thread_count() threads, this
    // one among them. The error is the walk's, else the first hashing error,
    // else "Cancelled" when the flag is set at the end.
    Status run() {
        threads_ = hashing_thread_count();
        // The root's files, now that its list no longer grows.
        for (Item& it : nodes_[0].items)
            if (needs_hash(it)) push_file_locked(&it);
        if (outstanding_ == 0) finish_walk();
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads_; ++t) {
            try {
                pool.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, same work
            }
        }
        work();
        for (auto& th : pool) th.join();
        if (walk_error_) return std::move(*walk_error_);
        if (hash_error_) return std::move(*hash_error_);
        if (is_cancelled(cancel_)) return cancelled_error();
        return {};
    }

    // The synced files in walk order, after a successful run.
    std::vector<Item*> kept() const {
        std::vector<Item*> out;
        out.reserve(order_.size());
        for (Item* it : order_)
            if (it->kind == Item::Kind::File && it->verdict == Verdict::Keep) out.push_back(it);
        return out;
    }
    bool hashed_any() const { return hashed_any_; }

private:
    // Folders waiting with an open descriptor, at most; beyond it the thread
    // that found a folder reads it in place.
    static constexpr size_t kMaxWaiting = 64;
    // Progress goes out about once a mebibyte and at the end of every file,
    // not for every block read.
    static constexpr uint64_t kProgressStep = 1048576;

    struct Task {
        size_t node;
        int fd;
        std::string rel;
        bool utf8_ok;
    };

    size_t new_node() {
        std::lock_guard<std::mutex> lock(nodes_mu_);
        nodes_.emplace_back();
        return nodes_.size() - 1;
    }
    Node& node(size_t n) {
        std::lock_guard<std::mutex> lock(nodes_mu_);
        return nodes_[n];  // a deque: references stay valid as it grows
    }

    static Item symlink_item(std::string rel) {
        Item it;
        it.kind = Item::Kind::Symlink;
        it.rel = std::move(rel);
        return it;
    }
    static Item folder_item(size_t child) {
        Item it;
        it.kind = Item::Kind::Folder;
        it.child = child;
        return it;
    }
    Item file_item(std::string rel, bool utf8_ok, const struct stat& st) {
        Item it;
        it.rel = std::move(rel);
        it.utf8_ok = utf8_ok;
        it.size = static_cast<uint64_t>(st.st_size);
        it.mtime_ns = file_mtime_ns(st);
        it.slot = cache_.entries.end();
        if (!utf8_ok) it.verdict = Verdict::BadUtf8;
        else if (!is_synced_path(it.rel) || excluded_.is_match(it.rel)) it.verdict = Verdict::Drop;
        else if (!check_manifest_path(it.rel, root_).ok())
            it.verdict = manifest_path_fits(it.rel, root_) ? Verdict::BadName : Verdict::TooLong;
        else it.verdict = Verdict::Keep;
        if (it.verdict == Verdict::Keep) {
            // The map is only read while the threads run.
            it.slot = cache_.entries.find(it.rel);
            if (it.slot != cache_.entries.end() && cache_entry_current(it.slot->second, it.size, it.mtime_ns)) {
                it.sha256 = it.slot->second.sha256;
                it.reuse = true;
            }
        }
        return it;
    }
    static bool needs_hash(const Item& it) {
        return it.kind == Item::Kind::File && it.verdict == Verdict::Keep && !it.reuse;
    }

    void push_file_locked(Item* f) {
        files_.push_back(Queued{f->size, f});
        std::push_heap(files_.begin(), files_.end(), larger_last);
    }
    // The size sits beside the file so that ordering the heap touches no item.
    struct Queued {
        uint64_t size;
        Item* item;
    };
    static bool larger_last(const Queued& a, const Queued& b) { return a.size < b.size; }

    void fail_walk(Node& nd, Error e) {
        nd.error.emplace(std::move(e));
        std::lock_guard<std::mutex> lock(mu_);
        walk_failed_ = true;
    }

    bool hashing_stopped() const { return walk_failed_ || hash_failed_ || is_cancelled(cancel_); }

    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (!folders_.empty()) {
                Task t = std::move(folders_.back());
                folders_.pop_back();
                lock.unlock();
                read_folder(t.node, t.fd, t.rel, t.utf8_ok);
                lock.lock();
                if (--outstanding_ == 0) {
                    lock.unlock();
                    finish_walk();
                    lock.lock();
                    cv_.notify_all();
                }
                continue;
            }
            bool stopped = hashing_stopped();
            if (!stopped && (!opened_.empty() || !files_.empty())) {
                Item* f;
                if (!opened_.empty()) {
                    f = opened_.front();
                    opened_.pop_front();
                } else {
                    std::pop_heap(files_.begin(), files_.end(), larger_last);
                    f = files_.back().item;
                    files_.pop_back();
                }
                int fd = f->opened;
                f->opened = -1;
                lock.unlock();
                hash_item(*f, fd);
                lock.lock();
                continue;
            }
            if (outstanding_ == 0 && (stopped || (files_.empty() && opened_.empty() && opening_ == 0))) return;
            cv_.wait(lock);
        }
    }

    // Reads the folder open at dir_fd (taken over) into node n, then queues
    // its files that need hashing.
    void read_folder(size_t n, int dir_fd, const std::string& rel, bool utf8_ok) {
        Node& nd = node(n);
        list_folder(nd, dir_fd, rel, utf8_ok);
        if (nd.error) return;  // the scan fails: nothing of it is hashed
        std::lock_guard<std::mutex> lock(mu_);
        bool any = false;
        for (Item& it : nd.items) {
            if (!needs_hash(it)) continue;
            push_file_locked(&it);
            any = true;
        }
        if (any) cv_.notify_all();
    }

    void list_folder(Node& nd, int dir_fd, const std::string& rel, bool utf8_ok) {
        UniqueFd owned(dir_fd);
        DIR* raw = ::fdopendir(dir_fd);
        if (!raw) {
            fail_walk(nd, io_error("Cannot read: {}", root_ / rel, errno));
            return;
        }
        owned.release();  // the stream owns it now
        UniqueDir dir(raw);
        int fd = ::dirfd(raw);
        for (;;) {
            errno = 0;
            struct dirent* de = ::readdir(raw);
            if (!de) {
                if (errno != 0) fail_walk(nd, io_error("Cannot read: {}", root_ / rel, errno));
                return;
            }
            const char* name = de->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            size_t name_len = std::strlen(name);
            std::string child;
            child.reserve(rel.size() + 1 + name_len);
            child.append(rel).push_back('/');
            child.append(name, name_len);
            bool child_ok = utf8_ok && is_valid_utf8(std::string_view(name, name_len));

            unsigned char type = de->d_type;
            if (type == DT_LNK) {
                nd.items.push_back(symlink_item(std::move(child)));
                continue;
            }
            if (type != DT_DIR) {
                struct stat st;
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISLNK(st.st_mode)) {
                    nd.items.push_back(symlink_item(std::move(child)));
                    continue;
                }
                if (S_ISREG(st.st_mode)) {
                    nd.items.push_back(file_item(std::move(child), child_ok, st));
                    continue;
                }
                if (!S_ISDIR(st.st_mode)) continue;
            }
            size_t sub_node = new_node();
            nd.items.push_back(folder_item(sub_node));
            int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                fail_walk(node(sub_node), io_error("Cannot read: {}", root_ / child, errno));
                // A one-thread walk stops here; what follows is never reported.
                return;
            }
            std::unique_lock<std::mutex> lock(mu_);
            if (folders_.size() < kMaxWaiting) {
                folders_.push_back(Task{sub_node, sub, std::move(child), child_ok});
                ++outstanding_;
                cv_.notify_one();
            } else {
                lock.unlock();
                read_folder(sub_node, sub, child, child_ok);
            }
        }
    }

    // Appends node n's entries and its subfolders' in walk order; stops at
    // the first error.
    Status flatten(size_t n, std::vector<Item*>& out) {
        Node& nd = node(n);
        for (Item& it : nd.items) {
            if (it.kind == Item::Kind::Folder) {
                VORDA_TRY(flatten(it.child, out));
            } else {
                out.push_back(&it);
            }
        }
        if (nd.error) return std::move(*nd.error);
        return {};
    }

    // Runs once, when every folder is read.
    void finish_walk() {
        Status walked = flatten(0, order_);
        uint64_t total = 0;
        for (Item* it : order_) {
            if (it->kind == Item::Kind::Symlink) {
                send_message(progress_, fmt::format(kSymlinkSkipped, path_display(root_ / it->rel)));
            } else if (it->verdict == Verdict::BadUtf8) {
                send_message(progress_, fmt::format("Skipped (name is not valid UTF-8): {}", path_display(root_ / it->rel)));
            } else if (it->verdict == Verdict::BadName) {
                send_message(progress_, fmt::format("Skipped (filename not usable on Windows): {}", it->rel));
            } else if (it->verdict == Verdict::TooLong) {
                send_message(progress_, fmt::format("Skipped (path too long): {}", it->rel));
            } else if (needs_hash(*it)) {
                total += it->size;
                hashed_any_ = true;
            }
        }
        if (!walked.ok()) {
            walk_error_.emplace(std::move(walked).error());
            return;
        }
        bool owed;
        {
            std::lock_guard<std::mutex> lock(count_mu_);
            send_count(progress_, 0, total);
            total_ = total;
            counting_.store(true);
            owed = owed_;
        }
        // Bytes hashed while the walk went on, whose counts were held back.
        if (owed) send_count(progress_, hashed_.load(), total);
    }

    void count(uint64_t n) {
        uint64_t now = hashed_.fetch_add(n) + n;
        if (!counting_.load()) {
            std::lock_guard<std::mutex> lock(count_mu_);
            if (!counting_.load()) {
                owed_ = true;
                return;
            }
        }
        send_count(progress_, now, total_);
    }

    // Once a read had to wait for the disk: takes the next file off the queue,
    // opens it and asks the system to start reading it, so that its blocks
    // are on their way while this one is hashed; the next free thread takes
    // it, descriptor and all. At most one such file per thread is waiting.
    void open_ahead() {
        Item* f;
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (files_.empty() || opened_.size() + opening_ >= threads_ || hashing_stopped()) return;
            std::pop_heap(files_.begin(), files_.end(), larger_last);
            f = files_.back().item;
            files_.pop_back();
            ++opening_;
        }
        int fd = ::openat(root_fd_, f->rel.c_str(), O_RDONLY | O_CLOEXEC);
        // The first mebibytes: the reads of the file itself carry on from there.
        if (fd >= 0) ::posix_fadvise(fd, 0, 8 << 20, POSIX_FADV_WILLNEED);
        std::lock_guard<std::mutex> lock(mu_);
        f->opened = fd;  // none: its thread meets the error again
        opened_.push_back(f);
        --opening_;
        // All of them: a thread may be waiting only for this file to be
        // queued or for the last opening to end before it may stop.
        cv_.notify_all();
    }

    void hash_item(Item& f, int opened) {
        Status st;
        try {
            st = hash_one(f, opened);
        } catch (const std::exception& ex) {
            st = Error(fmt::format("Internal error: {}", ex.what()));
        } catch (...) {
            st = Error("Internal error");
        }
        if (st.ok()) return;
        std::lock_guard<std::mutex> lock(mu_);
        if (!hash_error_) hash_error_.emplace(std::move(st).error());
        hash_failed_ = true;
        cv_.notify_all();
    }

    Status hash_one(Item& f, int opened) {
        // Opened below the profile's folder: the path is not walked from the top for every file.
        int raw = opened >= 0 ? opened : ::openat(root_fd_, f.rel.c_str(), O_RDONLY | O_CLOEXEC);
        if (raw < 0) return io_error("Cannot read: {}", root_ / f.rel, errno);
        UniqueFd fd(raw);
        bool disk = disk_seen_.load(std::memory_order_relaxed);
        if (disk) open_ahead();
        bool waited = false;
        uint64_t pending = 0;
        auto h = hash_open_file(fd.get(), f.size, [&](uint64_t n) {
            pending += n;
            if (pending < kProgressStep) return;
            count(pending);
            pending = 0;
        }, disk ? nullptr : &waited);
        if (waited) disk_seen_.store(true, std::memory_order_relaxed);
        if (pending > 0) count(pending);
        if (!h.ok()) return std::move(h).error();
        f.sha256 = std::move(h).value();
        return {};
    }

    const fs::path& root_;
    int root_fd_;
    const GlobSet& excluded_;
    HashCache& cache_;
    const ProgressCallback& progress_;
    const CancelFlag& cancel_;
    size_t threads_ = 1;

    std::mutex nodes_mu_;
    std::deque<Node> nodes_;

    // Guards what follows up to the counts.
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Task> folders_;
    size_t outstanding_ = 0;        // folders queued or being read
    std::vector<Queued> files_;     // a heap, largest on top
    std::deque<Item*> opened_;      // opened ahead, in the order they were taken
    size_t opening_ = 0;            // taken off the heap, being opened
    bool walk_failed_ = false;
    bool hash_failed_ = false;
    std::optional<Error> hash_error_;
    std::atomic<bool> disk_seen_{false};

    // Written by the thread that finishes the walk, read after the threads end.
    std::vector<Item*> order_;
    std::optional<Error> walk_error_;
    bool hashed_any_ = false;

    std::atomic<uint64_t> hashed_{0};
    std::mutex count_mu_;
    std::atomic<bool> counting_{false};  // the first count is out
    uint64_t total_ = 0;
    bool owed_ = false;  // a count was held back
};

// Appends one cache entry's text: the path, then {"size","mtime_ns","sha256"}.
void append_cache_entry(std::string& out, std::string_view path, uint64_t size, uint64_t mtime_ns,
                        std::string_view sha256) {
    auto number = [&out](uint64_t v) {
        char digits[24];
        auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
        out.append(digits, end);
    };
    // Nearly every path and every hash needs no escape: those are copied as
    // they are, the rest goes through the general quoting.
    auto quoted = [&out](std::string_view s) {
        bool plain = std::none_of(s.begin(), s.end(), [](char ch) {
            auto c = static_cast<unsigned char>(ch);
            return c < 0x20 || c == '"' || c == '\\';
        });
        if (!plain) {
            out += json_quote(s);
            return;
        }
        out.push_back('"');
        out.append(s);
        out.push_back('"');
    };
    quoted(path);
    out.append(":{\"size\":");
    number(size);
    out.append(",\"mtime_ns\":");
    number(mtime_ns);
    out.append(",\"sha256\":");
    quoted(sha256);
    out.push_back('}');
}

// Writes the cache text beside its file under a temporary name of its own and
// renames it over: two programs saving one profile's cache at once never
// write into the same temporary file. Not synced: a cache lost in a crash
// only costs hashing again.
bool write_cache_text(const fs::path& file, const std::string& text) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    const fs::path tmp = file.parent_path() / temp_file_name();
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    bool written = write_all(fd.get(), text) == 0;
    written = fd.close() == 0 && written;
    if (written && ::rename(tmp.c_str(), file.c_str()) == 0) return true;
    ::unlink(tmp.c_str());
    return false;
}

// From this many listed files on, the result is sorted on a thread of its own.
constexpr size_t kSideBySide = 2048;

}  // namespace

Result<std::string> hash_file(const fs::path& file, const std::function<void(uint64_t)>& on_block) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return io_error("Cannot read: {}", file, errno);
    return hash_open_file(fd.get(), std::nullopt, on_block);
}

Result<std::vector<FileEntry>> scan_profile(const fs::path& root, const GlobSet& excluded, HashCache& cache,
                                            const ProgressCallback& progress, const CancelFlag& cancel) {
    send_step(progress, "Checking local files");
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ScanRun run(root, root_fd.get(), excluded, cache, progress, cancel);
    if (root_fd.get() >= 0) {
        for (const char* name : kSyncedRootFiles) {
            struct stat st;
            if (::fstatat(root_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) run.add_root_symlink(name);
            else if (S_ISREG(st.st_mode)) run.add_root_file(name, st);
        }
        struct stat st;
        if (::fstatat(root_fd.get(), "BepInEx", &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) run.add_root_symlink("BepInEx");
            else if (S_ISDIR(st.st_mode)) run.add_root_folder("BepInEx");
        }
    }
    VORDA_TRY(run.run());

    std::vector<Item*> kept = run.kept();
    std::vector<Candidate> cands(kept.size());
    std::vector<std::string> hashes(kept.size());
    std::vector<CacheIt> slots(kept.size());
    size_t known = 0;
    std::vector<size_t> rehashed;  // files in the cache whose hash was made again
    for (size_t i = 0; i < kept.size(); ++i) {
        Item& it = *kept[i];
        cands[i] = Candidate{std::move(it.rel), it.size, it.mtime_ns};
        hashes[i] = std::move(it.sha256);
        slots[i] = it.slot;
        if (it.slot == cache.entries.end()) continue;
        ++known;
        if (!it.reuse) rehashed.push_back(i);
    }

    bool changed = run.hashed_any() || known != cache.entries.size();
    // A file that already holds exactly this map is not written again.
    bool write = changed || !cache.file_matches;
    // After the update below the map holds exactly the listed files, so the
    // file's text is made from the list itself. For a large profile the
    // result is sorted by path on a thread of its own meanwhile. (The text
    // on another thread was slower: its fresh buffer costs more page faults
    // than the map update saves.)
    auto write_file = [&] {
        if (!cache.path) return false;
        std::string text;
        text.reserve(cands.size() * 170 + 2);
        text.push_back('{');
        for (size_t i = 0; i < cands.size(); ++i) {
            if (i > 0) text.push_back(',');
            append_cache_entry(text, cands[i].rel, cands[i].size, cands[i].mtime_ns, hashes[i]);
        }
        text.push_back('}');
        return write_cache_text(*cache.path, text);
    };
    std::vector<size_t> by_path(cands.size());
    std::iota(by_path.begin(), by_path.end(), size_t{0});
    auto sort_by_path = [&] {
        std::sort(by_path.begin(), by_path.end(), [&](size_t a, size_t b) {
            int c = cands[a].rel.compare(cands[b].rel);
            return c < 0 || (c == 0 && a < b);
        });
    };
    std::thread sorter;
    if (cands.size() >= kSideBySide) {
        try {
            sorter = std::thread(sort_by_path);
        } catch (const std::system_error&) {
            // sorted here below
        }
    }

    if (known == cache.entries.size()) {
        // Every cached path was found again: update in place, the new paths
        // last (an insertion may rehash and invalidate the iterators).
        // Each slot is a different entry: the updates run side by side.
        for_each_chunk(rehashed.size(), [&](size_t k) {
            size_t i = rehashed[k];
            slots[i]->second = CacheEntry{cands[i].size, cands[i].mtime_ns, hashes[i]};
        });
        cache.entries.reserve(cands.size());
        for (size_t i = 0; i < cands.size(); ++i)
            if (slots[i] == cache.entries.end())
                cache.entries.emplace(cands[i].rel, CacheEntry{cands[i].size, cands[i].mtime_ns, hashes[i]});
    } else {
        // Rebuild the map from what this scan found: entries of files that
        // are gone, skipped or now excluded drop out.
        std::unordered_map<std::string, CacheEntry> fresh;
        fresh.reserve(cands.size());
        for (size_t i = 0; i < cands.size(); ++i) {
            CacheEntry entry{cands[i].size, cands[i].mtime_ns, hashes[i]};
            if (slots[i] != cache.entries.end()) {
                auto node = cache.entries.extract(slots[i]);
                node.mapped() = std::move(entry);
                fresh.insert(std::move(node));
            } else {
                fresh.emplace(cands[i].rel, std::move(entry));
            }
        }
        cache.entries = std::move(fresh);
    }

    if (write) cache.file_matches = write_file();
    if (sorter.joinable()) sorter.join();
    else sort_by_path();

    std::vector<FileEntry> out;
    out.reserve(cands.size());
    for (size_t i : by_path) out.push_back(FileEntry{std::move(cands[i].rel), std::move(hashes[i]), cands[i].size});
    return out;
}

Result<std::vector<FileEntry>> scan_profile_fresh(const fs::path& root, const GlobSet& excluded,
                                                  const ProgressCallback& progress, const CancelFlag& cancel) {
    VORDA_TRY(write_atomic(hash_cache_path(root), "{}", false));
    HashCache cache = load_hash_cache(root);
    return scan_profile(root, excluded, cache, progress, cancel);
}

// ---- The cache file ---------------------------------------------------------

std::string hash_cache_json(const std::unordered_map<std::string, CacheEntry>& entries) {
    std::string out;
    out.reserve(entries.size() * 170 + 2);
    out.push_back('{');
    bool first = true;
    for (const auto& [path, e] : entries) {
        if (!first) out.push_back(',');
        first = false;
        append_cache_entry(out, path, e.size, e.mtime_ns, e.sha256);
    }
    out.push_back('}');
    return out;
}

namespace {

// Builds the cache map straight from parser events, without a tree.
class CacheSax {
public:
    explicit CacheSax(bool hash_only) : hash_only_(hash_only) {}

    std::unordered_map<std::string, CacheEntry> map;
    bool failed = false;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(int64_t) { return scalar(); }
    bool number_float(double, const std::string&) { return scalar(); }
    bool binary(nlohmann::json::binary_t&) { return scalar(); }
    bool number_unsigned(uint64_t v) {
        if (skip_ == 0 && depth_ == 2) {
            if (field_ == Field::Size) return set_number(0, size_, v);
            if (field_ == Field::Mtime) return set_number(1, mtime_, v);
        }
        return scalar();
    }
    bool string(std::string& s) {
        if (skip_ == 0 && depth_ == 2 && field_ == Field::Sha) {
            if (seen_ & 4) return fail();
            seen_ |= 4;
            sha_ = std::move(s);
            return true;
        }
        return scalar();
    }
    bool start_object(size_t) {
        if (skip_ > 0 || (depth_ == 2)) {
            if (depth_ == 2 && field_ != Field::Other) return fail();
            ++skip_;
            return true;
        }
        if (depth_ == 1 && !have_key_) return fail();
        ++depth_;
        if (depth_ == 2) {
            seen_ = 0;
            field_ = Field::Other;
        }
        return true;
    }
    bool key(std::string& k) {
        if (skip_ > 0) return true;
        if (depth_ == 1) {
            path_ = std::move(k);
            have_key_ = true;
        } else if (depth_ == 2) {
            if (k == "size") field_ = Field::Size;
            else if (k == "mtime_ns") field_ = Field::Mtime;
            else if (k == "sha256") field_ = Field::Sha;
            else field_ = Field::Other;
        }
        return true;
    }
    bool end_object() {
        if (skip_ > 0) {
            --skip_;
            field_ = Field::Other;
            return true;
        }
        if (depth_ == 2) {
            bool complete = hash_only_ ? (seen_ & 4) != 0 : seen_ == 7;
            if (!complete) return fail();
            if (!hash_only_ && !is_sha256_hex(sha_)) return fail();
            auto [it, inserted] = map.try_emplace(std::move(path_), CacheEntry{size_, mtime_, std::move(sha_)});
            (void)it;
            if (!inserted) return fail();
            have_key_ = false;
        }
        --depth_;
        return true;
    }
    bool start_array(size_t) {
        if (skip_ > 0 || (depth_ == 2 && field_ == Field::Other)) {
            ++skip_;
            return true;
        }
        return fail();
    }
    bool end_array() {
        if (skip_ > 0) {
            --skip_;
            if (skip_ == 0) field_ = Field::Other;
            return true;
        }
        return fail();
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return fail(); }

private:
    enum class Field { Size, Mtime, Sha, Other };

    bool fail() {
        failed = true;
        return false;
    }
    // A scalar is only allowed as the value of a key we do not read.
    bool scalar() {
        if (skip_ > 0) return true;
        if (depth_ == 2 && field_ == Field::Other) return true;
        return fail();
    }
    bool set_number(unsigned bit, uint64_t& slot, uint64_t v) {
        if (seen_ & (1u << bit)) return fail();
        seen_ |= 1u << bit;
        slot = v;
        return true;
    }

    bool hash_only_;
    int depth_ = 0;
    int skip_ = 0;
    bool have_key_ = false;
    Field field_ = Field::Other;
    unsigned seen_ = 0;
    std::string path_;
    std::string sha_;
    uint64_t size_ = 0, mtime_ = 0;
};

// Reads the cache file in exactly the form hash_cache_json writes (no
// spaces, the three keys in order, keys without escapes, hashes in lowercase)
// without the general JSON parser: that text is nearly all of a large
// profile's warm scan. Anything else, valid or not, gives none here and is
// left to the SAX reader, so the outcome for every text is the reader's.
std::optional<std::unordered_map<std::string, CacheEntry>> parse_canonical_cache(std::string_view t) {
    std::unordered_map<std::string, CacheEntry> map;
    size_t i = 0;
    auto literal = [&](std::string_view lit) {
        if (t.substr(i, lit.size()) != lit) return false;
        i += lit.size();
        return true;
    };
    auto number = [&](uint64_t& out) {
        size_t start = i;
        uint64_t v = 0;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
            uint64_t d = static_cast<uint64_t>(t[i] - '0');
            if (v > (UINT64_MAX - d) / 10) return false;
            v = v * 10 + d;
            ++i;
        }
        size_t n = i - start;
        if (n == 0 || (n > 1 && t[start] == '0')) return false;
        out = v;
        return true;
    };
    if (!literal("{")) return std::nullopt;
    if (literal("}")) return i == t.size() ? std::optional(std::move(map)) : std::nullopt;
    map.reserve(t.size() / 128);
    for (;;) {
        if (!literal("\"")) return std::nullopt;
        size_t start = i;
        while (i < t.size() && t[i] != '"') {
            unsigned char c = static_cast<unsigned char>(t[i]);
            if (c < 0x20 || c == '\\') return std::nullopt;
            ++i;
        }
        if (i == t.size()) return std::nullopt;
        std::string_view key = t.substr(start, i - start);
        ++i;
        bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (!ascii && !is_valid_utf8(key)) return std::nullopt;
        CacheEntry e;
        if (!literal(":{\"size\":") || !number(e.size) || !literal(",\"mtime_ns\":") || !number(e.mtime_ns) ||
            !literal(",\"sha256\":\""))
            return std::nullopt;
        std::string_view sha = t.substr(i, 64);
        if (!is_sha256_hex(sha)) return std::nullopt;
        i += 64;
        if (!literal("\"}")) return std::nullopt;
        e.sha256 = std::string(sha);
        if (!map.try_emplace(std::string(key), std::move(e)).second) return std::nullopt;
        if (literal(",")) continue;
        if (literal("}") && i == t.size()) return map;
        return std::nullopt;
    }
}

std::optional<std::unordered_map<std::string, CacheEntry>> parse_cache(std::string_view text, bool hash_only) {
    if (auto fast = parse_canonical_cache(text)) return fast;
    // The lexer would take a NUL byte for the end of the input and read no
    // further; no JSON document holds one, not even inside a string.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    CacheSax sax(hash_only);
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax, nlohmann::json::input_format_t::json, true);
    } catch (...) {
        return std::nullopt;
    }
    if (!ok || sax.failed) return std::nullopt;
    return std::move(sax.map);
}

std::optional<std::string> read_whole(const fs::path& p) {
    UniqueFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    // One byte more than the size, so that the end is seen without growing.
    out.resize(static_cast<size_t>(st.st_size) + 1);
    size_t got = 0;
    for (;;) {
        if (got == out.size()) out.resize(out.size() + 65536);
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
}

}  // namespace

std::optional<std::unordered_map<std::string, CacheEntry>> parse_hash_cache_json(std::string_view text) {
    return parse_cache(text, false);
}

std::optional<std::unordered_map<std::string, Entry>> read_hash_cache_entries(const fs::path& file) {
    auto text = read_whole(file);
    if (!text) return std::nullopt;
    auto map = parse_cache(*text, true);
    if (!map) return std::nullopt;
    std::unordered_map<std::string, Entry> out;
    out.reserve(map->size());
    for (auto& [k, v] : *map) out.emplace(k, Entry{std::move(v.sha256)});
    return out;
}

HashCache load_hash_cache(const fs::path& profile_dir) {
    HashCache cache;
    cache.path = hash_cache_path(profile_dir);
    if (auto text = read_whole(*cache.path)) {
        if (auto map = parse_hash_cache_json(*text)) {
            cache.entries = std::move(*map);
            cache.file_matches = true;
        }
    }
    return cache;
}

void save_hash_cache(const HashCache& cache) { (void)write_hash_cache_file(cache); }

bool write_hash_cache_file(const HashCache& cache) {
    if (!cache.path) return false;
    return write_cache_text(*cache.path, hash_cache_json(cache.entries));
}

}  // namespace vorda
