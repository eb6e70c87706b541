/*
 * Reads zip archives through libzip, without writing to them. ZipArchive::open yields an archive,
 * whose entries are described or opened by index, and a ZipEntryReader then pulls out an entry's
 * bytes. Each object owns one libzip handle, so entries should be read while their archive is
 * still open.
 */
#include "ts/zip_read.hpp"

#include <cerrno>
#include <sys/stat.h>

#include <zip.h>

namespace vorda {

namespace {

Error zip_error_text(zip_error_t* err) { return Error(zip_error_strerror(err)); }

}  // namespace

ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&& o) noexcept {
    // Without this check, self-assignment would close the handle and lose it. Clearing the source
    // afterwards leaves one owner to close it.
    if (this != &o) {
        if (f_) zip_fclose(static_cast<zip_file_t*>(f_));
        f_ = o.f_;
        o.f_ = nullptr;
    }
    return *this;
}

ZipEntryReader::~ZipEntryReader() {
    if (f_) zip_fclose(static_cast<zip_file_t*>(f_));
}

Result<size_t> ZipEntryReader::read(char* buf, size_t n) {
    auto* f = static_cast<zip_file_t*>(f_);
    zip_int64_t got = zip_fread(f, buf, n);
    if (got < 0) return Error(zip_file_strerror(f));
    // 0 means the end of the entry, not a failure.
    return static_cast<size_t>(got);
}

ZipArchive& ZipArchive::operator=(ZipArchive&& o) noexcept {
    if (this != &o) {
        // zip_discard closes the archive without trying to write anything back.
        if (z_) zip_discard(static_cast<zip_t*>(z_));
        z_ = o.z_;
        o.z_ = nullptr;
    }
    return *this;
}

ZipArchive::~ZipArchive() {
    if (z_) zip_discard(static_cast<zip_t*>(z_));
}

Result<ZipArchive> ZipArchive::open(const std::filesystem::path& p, bool* not_a_zip) {
    if (not_a_zip) *not_a_zip = false;
    // libzip reads a file of zero bytes as an empty archive; it is not one.
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Error::from_errno(errno);
    if (S_ISREG(st.st_mode) && st.st_size == 0) {
        if (not_a_zip) *not_a_zip = true;
        return Error("Not a zip archive");
    }
    int code = 0;
    zip_t* z = zip_open(p.c_str(), ZIP_RDONLY, &code);
    if (!z) {
        zip_error_t err;
        // For system failures libzip picks up errno here, so no call that could change it may come
        // between zip_open and this line.
        zip_error_init_with_code(&err, code);
        int sys = zip_error_code_system(&err);
        // Separates a file that could not be read from one with unsuitable content: a refused
        // permission gives ZIP_ER_OPEN with an errno and leaves not_a_zip false, while
        // ZIP_ER_NOZIP sets it and returns libzip's text.
        bool system_failure = code == ZIP_ER_OPEN || code == ZIP_ER_READ;
        // The text can belong to err, so it is taken before zip_error_fini releases it.
        Error e = system_failure && sys ? Error::from_errno(sys) : zip_error_text(&err);
        zip_error_fini(&err);
        if (not_a_zip) *not_a_zip = !(system_failure && sys);
        return e;
    }
    return ZipArchive(z);
}

uint64_t ZipArchive::entry_count() const {
    zip_int64_t n = zip_get_num_entries(static_cast<zip_t*>(z_), 0);
    // libzip answers -1 for a null archive, which becomes 0 entries.
    return n < 0 ? 0 : static_cast<uint64_t>(n);
}

Result<ZipEntryInfo> ZipArchive::entry(uint64_t index) const {
    auto* z = static_cast<zip_t*>(z_);
    ZipEntryInfo info;
    // The raw flag returns the name's stored bytes, with no character set conversion.
    const char* name = zip_get_name(z, index, ZIP_FL_ENC_RAW);
    if (!name) return zip_error_text(zip_get_error(z));
    info.raw_name = name;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, index, ZIP_FL_ENC_RAW, &st) != 0) return zip_error_text(zip_get_error(z));
    // libzip marks which fields it filled in; an unknown size keeps the record's default.
    if (st.valid & ZIP_STAT_SIZE) info.size = st.size;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(z, index, 0, &opsys, &attr) != 0) return zip_error_text(zip_get_error(z));
    info.opsys = opsys;
    info.external_attributes = attr;
    return info;
}

Result<ZipEntryReader> ZipArchive::open_entry(uint64_t index) const {
    auto* z = static_cast<zip_t*>(z_);
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f) return zip_error_text(zip_get_error(z));
    return ZipEntryReader(f);
}

bool is_readable_zip(const std::filesystem::path& p) { return ZipArchive::open(p).ok(); }

}  // namespace vorda
