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

namespace {

class Dir {
public:
    explicit Dir(DIR* d) : d_(d) {}
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (d_) ::closedir(d_);
    }
    DIR* get() const { return d_; }

private:
    DIR* d_;
};

struct Candidate {
    std::string rel;
    uint64_t size = 0;
    uint64_t mtime_ns = 0;
};

uint64_t mtime_ns_of(const struct stat& st) {
    if (st.st_mtim.tv_sec < 0) return 0;
    uint64_t sec = static_cast<uint64_t>(st.st_mtim.tv_sec);
    if (sec > UINT64_MAX / 1000000000ull - 1) return UINT64_MAX;
    return sec * 1000000000ull + static_cast<uint64_t>(st.st_mtim.tv_nsec);
}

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

enum class EventKind : uint8_t { File, Symlink };

// One thing the walk met: a file with its facts, or a symbolic link.
struct WalkEvent {
    EventKind kind;
    std::string rel;
    uint64_t size;
    uint64_t mtime_ns;
    bool utf8_ok;
};

// A parallel depth-first walk below one folder, following no links. Every
// folder becomes a node holding its entries in the order the file system
// lists them, subfolders as links to their own nodes; worker threads take
// folders from a shared stack. Folders beyond a bound of open descriptors
// are walked by the thread that found them, in place.
class TreeWalk {
public:
    explicit TreeWalk(const fs::path& root) : root_(root) {}

    void run(int parent_fd, const char* name, const std::string& rel, bool utf8_ok) {
        size_t top = new_node();
        int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            node(top).error.emplace(io_error("Cannot read: {}", root_ / rel, errno));
            return;
        }
        tasks_.push_back(Task{top, fd, rel, utf8_ok});
        outstanding_ = 1;
        size_t threads = hashing_thread_count();
        std::vector<std::thread> pool;
        for (size_t t = 1; t < threads; ++t) {
            try {
                pool.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // fewer threads, same walk
            }
        }
        work();
        for (auto& th : pool) th.join();
    }

    // Appends the events of node n and its subfolders in walk order; stops
    // at the first error.
    Status flatten(size_t n, std::vector<WalkEvent>& out) {
        Node& nd = node(n);
        for (Item& it : nd.items) {
            if (it.child != kNoChild) {
                VORDA_TRY(flatten(it.child, out));
            } else {
                out.push_back(std::move(it.event));
            }
        }
        if (nd.error) return std::move(*nd.error);
        return {};
    }

private:
    static constexpr size_t kNoChild = SIZE_MAX;
    // Folders waiting with an open descriptor, at most.
    static constexpr size_t kMaxWaiting = 64;

    struct Item {
        WalkEvent event;
        size_t child = kNoChild;
    };
    struct Node {
        std::vector<Item> items;
        std::optional<Error> error;
    };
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

    void work() {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return !tasks_.empty() || outstanding_ == 0; });
            if (tasks_.empty()) return;
            Task t = std::move(tasks_.back());
            tasks_.pop_back();
            lock.unlock();
            read_folder(t.node, t.fd, t.rel, t.utf8_ok);
            lock.lock();
            if (--outstanding_ == 0) cv_.notify_all();
        }
    }

    // Reads the folder open at dir_fd (taken over) into node n.
    void read_folder(size_t n, int dir_fd, const std::string& rel, bool utf8_ok) {
        Node& nd = node(n);
        UniqueFd owned(dir_fd);
        DIR* raw = ::fdopendir(dir_fd);
        if (!raw) {
            nd.error.emplace(io_error("Cannot read: {}", root_ / rel, errno));
            return;
        }
        owned.release();  // the stream owns it now
        Dir dir(raw);
        int fd = ::dirfd(raw);
        for (;;) {
            errno = 0;
            struct dirent* de = ::readdir(raw);
            if (!de) {
                if (errno != 0) nd.error.emplace(io_error("Cannot read: {}", root_ / rel, errno));
                return;
            }
            const char* name = de->d_name;
            if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
            std::string child = rel;
            child.push_back('/');
            child.append(name);
            bool child_ok = utf8_ok && is_valid_utf8(name);

            unsigned char type = de->d_type;
            if (type == DT_LNK) {
                nd.items.push_back(Item{WalkEvent{EventKind::Symlink, std::move(child), 0, 0, true}});
                continue;
            }
            if (type != DT_DIR) {
                struct stat st;
                if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if (S_ISLNK(st.st_mode)) {
                    nd.items.push_back(Item{WalkEvent{EventKind::Symlink, std::move(child), 0, 0, true}});
                    continue;
                }
                if (S_ISREG(st.st_mode)) {
                    nd.items.push_back(Item{WalkEvent{EventKind::File, std::move(child),
                                                      static_cast<uint64_t>(st.st_size), mtime_ns_of(st), child_ok}});
                    continue;
                }
                if (!S_ISDIR(st.st_mode)) continue;
            }
            size_t sub_node = new_node();
            nd.items.push_back(Item{WalkEvent{EventKind::File, {}, 0, 0, true}, sub_node});
            int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                node(sub_node).error.emplace(io_error("Cannot read: {}", root_ / child, errno));
                // A one-thread walk stops here; what follows is never reported.
                return;
            }
            std::unique_lock<std::mutex> lock(mu_);
            if (tasks_.size() < kMaxWaiting) {
                tasks_.push_back(Task{sub_node, sub, std::move(child), child_ok});
                ++outstanding_;
                cv_.notify_one();
            } else {
                lock.unlock();
                read_folder(sub_node, sub, child, child_ok);
            }
        }
    }

    const fs::path& root_;
    std::mutex nodes_mu_;
    std::deque<Node> nodes_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Task> tasks_;
    size_t outstanding_ = 0;
};

// Walks the synced area and records what it meets in order; finish() then
// judges the files (in parallel for large profiles: the pattern tests are the
// costly part) and reports the skipped ones in walk order.
class Walker {
public:
    Walker(const fs::path& root, const GlobSet& excluded, const ProgressCallback& progress)
        : root_(root), excluded_(excluded), progress_(progress) {}

    std::vector<Candidate> candidates;

    // rel: the root-relative path of the file; utf8_ok: every component valid.
    void add_candidate(const std::string& rel, bool utf8_ok, const struct stat& st) {
        events_.push_back(Event{Kind::File, rel, static_cast<uint64_t>(st.st_size), mtime_ns_of(st), utf8_ok});
    }
    void note_symlink(const std::string& rel) { events_.push_back(Event{Kind::Symlink, rel, 0, 0, true}); }

    void finish() {
        std::vector<uint8_t> verdict(events_.size(), kDrop);
        auto judge = [&](size_t i) {
            const Event& e = events_[i];
            if (e.kind != Kind::File) return;
            if (!e.utf8_ok) verdict[i] = kBadUtf8;
            else if (!is_synced_path(e.rel) || excluded_.is_match(e.rel)) verdict[i] = kDrop;
            else if (!check_manifest_path(e.rel).ok()) verdict[i] = kBadName;
            else verdict[i] = kKeep;
        };
        for_each_chunk(events_.size(), judge);
        candidates.reserve(events_.size());
        for (size_t i = 0; i < events_.size(); ++i) {
            Event& e = events_[i];
            if (e.kind == Kind::Symlink) {
                send_message(progress_, fmt::format(kSymlinkSkipped, path_display(root_ / e.rel)));
            } else if (verdict[i] == kBadUtf8) {
                send_message(progress_, fmt::format("Skipped (name is not valid UTF-8): {}", path_display(root_ / e.rel)));
            } else if (verdict[i] == kBadName) {
                send_message(progress_, fmt::format("Skipped (filename not usable on Windows): {}", e.rel));
            } else if (verdict[i] == kKeep) {
                candidates.push_back(Candidate{std::move(e.rel), e.size, e.mtime_ns});
            }
        }
        events_.clear();
    }

    // Walks the folder `name` below the folder open at parent_fd, whose
    // relative path is rel. The folders are read on several threads; what
    // they hold is put back together in the order a one-thread depth-first
    // walk meets it, and the walk's error, if any, is the first in that order
    // (what came before it is recorded, nothing after it).
    Status open_and_walk(int parent_fd, const char* name, const std::string& rel, bool utf8_ok) {
        TreeWalk tree(root_);
        tree.run(parent_fd, name, rel, utf8_ok);
        return tree.flatten(0, events_);
    }

private:
    using Kind = EventKind;
    using Event = WalkEvent;
    static constexpr uint8_t kDrop = 0, kKeep = 1, kBadUtf8 = 2, kBadName = 3;

    const fs::path& root_;
    const GlobSet& excluded_;
    const ProgressCallback& progress_;
    std::vector<Event> events_;
};

}  // namespace

namespace {

// Hashes the file open at fd. expected: its size when the walk met it, or
// none. A read that returns less than it asked for after exactly that many
// bytes is the end of the file, which saves the read that would return 0.
// With not_in_memory set, the first block is read only if the system has it
// in memory already, and *not_in_memory tells whether it had to wait for the
// disk instead (the read is then repeated as a plain one).
Result<std::string> hash_open_file(int fd, std::optional<uint64_t> expected,
                                   const std::function<void(uint64_t)>& on_block, bool* not_in_memory = nullptr) {
    if (!expected || *expected > kHashBlockSize) ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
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

// Files opened ahead of their turn while the profile is read from the disk:
// the worker that takes item i opens the one `distance` places further on
// and asks the system to start reading it, so that its blocks are on their
// way while this file is hashed; the worker that takes that item later uses
// the descriptor. While the files are in memory (no read had to wait for
// the disk) nothing is opened ahead.
class OpenedAhead {
public:
    OpenedAhead(size_t count, size_t distance) : slots_(count), distance_(distance) {
        for (auto& s : slots_) s.store(kEmpty);
    }
    OpenedAhead(const OpenedAhead&) = delete;
    OpenedAhead& operator=(const OpenedAhead&) = delete;
    ~OpenedAhead() {
        for (auto& s : slots_)
            if (int fd = s.load(); fd >= 0) ::close(fd);
    }

    // The descriptor opened ahead for item i, or -1; either way no one opens
    // item i ahead after this.
    int take(size_t i) {
        int fd = slots_[i].exchange(kTaken);
        return fd >= 0 ? fd : -1;
    }
    // Called by the worker that took item i, once the disk has been seen.
    template <typename Open>
    void open_next(size_t i, Open&& open) {
        size_t j = i + distance_;
        if (j >= slots_.size() || slots_[j].load() != kEmpty) return;
        int fd = open(j);
        if (fd < 0) return;  // its own worker meets the error again
        // The first mebibytes: the reads of the file itself carry on from there.
        ::posix_fadvise(fd, 0, 8 << 20, POSIX_FADV_WILLNEED);
        int expected = kEmpty;
        if (!slots_[j].compare_exchange_strong(expected, fd)) ::close(fd);
    }

    std::atomic<bool> disk_seen{false};

private:
    static constexpr int kEmpty = -1, kTaken = -2;
    std::vector<std::atomic<int>> slots_;
    size_t distance_;
};

}  // namespace

Result<std::string> hash_file(const fs::path& file, const std::function<void(uint64_t)>& on_block) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return io_error("Cannot read: {}", file, errno);
    return hash_open_file(fd.get(), std::nullopt, on_block);
}

Result<std::vector<FileEntry>> scan_profile(const fs::path& root, const GlobSet& excluded, HashCache& cache,
                                            const ProgressCallback& progress, const CancelFlag& cancel) {
    send_step(progress, "Checking local files");
    Walker walker(root, excluded, progress);

    Status walked;
    UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_fd.get() >= 0) {
        for (const char* name : kSyncedRootFiles) {
            struct stat st;
            if (::fstatat(root_fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) walker.note_symlink(name);
            else if (S_ISREG(st.st_mode)) walker.add_candidate(name, true, st);
        }
        struct stat st;
        if (::fstatat(root_fd.get(), "BepInEx", &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(st.st_mode)) walker.note_symlink("BepInEx");
            else if (S_ISDIR(st.st_mode)) walked = walker.open_and_walk(root_fd.get(), "BepInEx", "BepInEx", true);
        }
    }
    // What the walk met before a failure is still reported.
    walker.finish();
    if (!walked.ok()) return std::move(walked).error();

    std::vector<Candidate>& cands = walker.candidates;
    std::vector<std::string> hashes(cands.size());
    std::vector<size_t> queue;
    uint64_t total = 0;
    // Where each candidate sits in the cache, so that it is looked up once.
    using CacheIt = std::unordered_map<std::string, CacheEntry>::iterator;
    std::vector<CacheIt> slots(cands.size(), cache.entries.end());
    // The lookups only read the map, so they are spread over the cores.
    std::vector<uint8_t> reuse(cands.size(), 0);
    for_each_chunk(cands.size(), [&](size_t i) {
        const Candidate& c = cands[i];
        auto it = cache.entries.find(c.rel);
        slots[i] = it;
        if (c.mtime_ns != 0 && it != cache.entries.end() && it->second.size == c.size &&
            it->second.mtime_ns == c.mtime_ns) {
            hashes[i] = it->second.sha256;
            reuse[i] = 1;
        }
    });
    size_t known = 0;
    for (size_t i = 0; i < cands.size(); ++i) {
        if (slots[i] != cache.entries.end()) ++known;
        if (!reuse[i]) {
            queue.push_back(i);
            total += cands[i].size;
        }
    }
    // Largest first, so that one big file met late does not leave a single
    // thread hashing while the others wait; the results keep the walk's order.
    std::stable_sort(queue.begin(), queue.end(), [&](size_t a, size_t b) { return cands[a].size > cands[b].size; });
    send_count(progress, 0, total);

    std::atomic<uint64_t> hashed{0};
    // Progress goes out about once a mebibyte and at the end of every file,
    // not for every block read.
    constexpr uint64_t kProgressStep = 1048576;
    size_t threads = hashing_thread_count();
    // Opened below the profile's folder: the path is not walked from the top for every file.
    auto open_item = [&](size_t qi) { return ::openat(root_fd.get(), cands[queue[qi]].rel.c_str(), O_RDONLY | O_CLOEXEC); };
    OpenedAhead ahead(queue.size(), threads);
    Status pool = run_worker_pool(queue.size(), threads, cancel, [&](size_t qi) -> Status {
        size_t i = queue[qi];
        uint64_t pending = 0;
        int raw = ahead.take(qi);
        if (raw < 0) raw = open_item(qi);
        if (raw < 0) return io_error("Cannot read: {}", root / cands[i].rel, errno);
        UniqueFd fd(raw);
        bool disk = ahead.disk_seen.load(std::memory_order_relaxed);
        if (disk) ahead.open_next(qi, open_item);
        bool waited = false;
        auto h = hash_open_file(fd.get(), cands[i].size, [&](uint64_t n) {
            pending += n;
            if (pending < kProgressStep) return;
            send_count(progress, hashed.fetch_add(pending) + pending, total);
            pending = 0;
        }, disk ? nullptr : &waited);
        if (waited) ahead.disk_seen.store(true, std::memory_order_relaxed);
        if (pending > 0) send_count(progress, hashed.fetch_add(pending) + pending, total);
        if (!h.ok()) return std::move(h).error();
        hashes[i] = std::move(h).value();
        return {};
    });
    if (!pool.ok()) return std::move(pool).error();

    bool changed = !queue.empty() || known != cache.entries.size();
    if (known == cache.entries.size()) {
        // Every cached path was found again: update in place, the new paths
        // last (an insertion may rehash and invalidate the iterators).
        // Each slot is a different entry: the updates run side by side.
        for_each_chunk(cands.size(), [&](size_t i) {
            if (slots[i] == cache.entries.end() || reuse[i]) return;
            slots[i]->second = CacheEntry{cands[i].size, cands[i].mtime_ns, hashes[i]};
        });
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
    // A file that already holds exactly this map is not written again.
    if (changed || !cache.file_matches) cache.file_matches = write_hash_cache_file(cache);

    std::vector<FileEntry> out;
    out.reserve(cands.size());
    for (size_t i = 0; i < cands.size(); ++i)
        out.push_back(FileEntry{std::move(cands[i].rel), std::move(hashes[i]), cands[i].size});
    std::stable_sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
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
    out.push_back('{');
    bool first = true;
    for (const auto& [path, e] : entries) {
        if (!first) out.push_back(',');
        first = false;
        quoted(path);
        out.append(":{\"size\":");
        number(e.size);
        out.append(",\"mtime_ns\":");
        number(e.mtime_ns);
        out.append(",\"sha256\":");
        quoted(e.sha256);
        out.push_back('}');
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
    const fs::path& file = *cache.path;
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    fs::path tmp = file;
    tmp += ".tmp";
    std::string text = hash_cache_json(cache.entries);
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    if (write_all(fd.get(), text) != 0) return false;
    if (fd.close() != 0) return false;
    std::error_code rec;
    fs::rename(tmp, file, rec);
    return !rec;
}

}  // namespace vorda
