// Reading ZIP archives (libzip behind a small wrapper).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "lib/error.hpp"

namespace vorda {

struct ZipEntryInfo {
    std::string raw_name;  // the name's bytes as stored
    uint8_t opsys = 0;       // creating system (0 = MS-DOS, 3 = Unix)
    uint32_t external_attributes = 0;
    uint64_t size = 0;       // uncompressed size the archive declares
};

class ZipEntryReader {
public:
    ZipEntryReader() = default;
    ZipEntryReader(ZipEntryReader&& o) noexcept : f_(o.f_) { o.f_ = nullptr; }
    ZipEntryReader& operator=(ZipEntryReader&& o) noexcept;
    ZipEntryReader(const ZipEntryReader&) = delete;
    ZipEntryReader& operator=(const ZipEntryReader&) = delete;
    ~ZipEntryReader();
    // Up to n bytes; 0 at the end. Damaged data and checksum mismatches fail.
    Result<size_t> read(char* buf, size_t n);

private:
    friend class ZipArchive;
    explicit ZipEntryReader(void* f) : f_(f) {}
    void* f_ = nullptr;
};

class ZipArchive {
public:
    // Failures: a system error when the file cannot be opened (kind kept), or
    // the reader's message when it is not a readable archive. not_a_zip tells
    // the two apart.
    static Result<ZipArchive> open(const std::filesystem::path& p, bool* not_a_zip = nullptr);
    ZipArchive(ZipArchive&& o) noexcept : z_(o.z_) { o.z_ = nullptr; }
    ZipArchive& operator=(ZipArchive&& o) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();

    uint64_t entry_count() const;
    Result<ZipEntryInfo> entry(uint64_t index) const;
    Result<ZipEntryReader> open_entry(uint64_t index) const;

private:
    explicit ZipArchive(void* z) : z_(z) {}
    void* z_ = nullptr;
};

// True when the file opens as a ZIP archive with a readable central directory.
bool is_readable_zip(const std::filesystem::path& p);

}  // namespace vorda
