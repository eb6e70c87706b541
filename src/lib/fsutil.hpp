// File writing, copying and removal; digests and byte-size texts.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace vorda {

// Replaces the whole file through a temporary ".vorda-XXXXXX.tmp" beside it:
// written, fsync'ed and renamed over the target. private_file -> 0600, else 0644.
// Copies and snapshots share files by hard links: every writer must replace a
// file this way (or another temp + rename), never rewrite it in place.
Status write_atomic(const std::filesystem::path& target, std::string_view bytes, bool private_file);
// The same for a file that may be a symbolic link, and the one way to write a
// state file of the configuration, data or cache folder (the user may keep
// one in a folder of its own, with a link to it where the programs look): the file
// the link leads to is replaced, in that file's own folder, and the link
// stays. A link whose file is missing gets the file written there; when that
// folder is missing, it fails ("Cannot write: {}") without making it.
Status write_atomic_through_link(const std::filesystem::path& target, std::string_view bytes, bool private_file);
// The file that write would replace: `target` itself when it is no link,
// else where its links lead, or that failure when that file's folder is gone.
Result<std::filesystem::path> through_link_write_path(const std::filesystem::path& target);
// Where a symbolic link at `p` (its own name; the folders above are taken as
// they are) leads in the end: p itself when it is no link or does not exist,
// else the last name of its chain of links, relative ones read from the
// folder of the link that holds them. Fails for a loop.
Result<std::filesystem::path> link_chain_end(const std::filesystem::path& p);

// Writes all of `bytes` to an open descriptor, retrying interrupted and
// short writes: 0, or the errno (EIO when the system takes nothing).
int write_all(int fd, std::string_view bytes);
// fsync, retried when interrupted: 0 or the errno.
int sync_fd(int fd);

// Removes without following symbolic links; returns the bytes of regular files freed.
Result<uint64_t> remove_path(const std::filesystem::path& p);
// Removes a file or a whole tree; the bare system error on failure.
Status remove_file_or_tree(const std::filesystem::path& p);
// Copies a tree (links recreated as links, permission bits kept).
Status copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst);

using Sha256 = std::array<uint8_t, 32>;
Sha256 sha256_digest(std::string_view bytes);
// Incremental SHA-256 for streaming.
class Sha256Hasher {
public:
    Sha256Hasher();
    ~Sha256Hasher();
    Sha256Hasher(const Sha256Hasher&) = delete;
    Sha256Hasher& operator=(const Sha256Hasher&) = delete;
    void update(const void* data, size_t n);
    Sha256 finish();

private:
    void* ctx_;
};
std::string to_hex(const uint8_t* data, size_t n);
inline std::string to_hex(const Sha256& d) { return to_hex(d.data(), d.size()); }
std::string to_hex(std::string_view bytes);
std::string format_size(uint64_t n);

// Reads a whole file; "Cannot read: {}" on failure (kind kept).
Result<std::string> read_file(const std::filesystem::path& p);
// Reads an open descriptor to its end, handing each block read to `take`; the
// first failure ends it: a read's as the system's error, or take's own.
Status read_in_blocks(int fd, const std::function<Status(std::string_view block)>& take);
// A folder / a regular file at p, links followed; false when p cannot be examined.
bool is_dir_followed(const std::filesystem::path& p);
bool is_file_followed(const std::filesystem::path& p);
// The running program's own file (/proc/self/exe: links resolved), absent
// when the system does not tell it.
std::optional<std::filesystem::path> own_executable();
// Random text from A-Z, a-z, 0-9 (OS randomness).
std::string random_alnum(size_t n);
// A fresh ".vorda-XXXXXX.tmp" name for a file written beside its target and
// renamed over it; the cleanup of leftovers knows files by this form.
std::string temp_file_name();
// rename() that never replaces what has the new name: 0, or -1 with errno
// (EEXIST when the name is taken). A file system without the kernel's flag
// claims the name with a hard link instead, just as atomically.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);
// Random bytes from the operating system; "No random number source: {}"
// with the system's reason when it has none to give.
Status random_bytes(uint8_t* out, size_t n);
// The same, false when the system has no randomness to give.
bool try_random_bytes(uint8_t* out, size_t n);
// Test seam: fills the buffer and returns 0, or returns the errno of a
// failing source; an empty function restores the system's source.
using RandomSource = std::function<int(uint8_t* out, size_t n)>;
void set_random_source_for_testing(RandomSource source);

}  // namespace vorda
