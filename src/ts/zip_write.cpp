/*
 * Builds a ZIP archive through libzip: open() gets a handle, add() queues an entry with its own
 * copy of the bytes, and finish() has libzip write everything out. The handle stays in za_ from a
 * successful open() until finish(), and the destructor discards it if finish() did not run. add()
 * and finish() therefore need a successful open() first.
 */
#include "ts/zip_write.hpp"

#include <zip.h>

#include <cstdlib>
#include <cstring>

namespace vorda {

namespace {

zip_t* as_zip(void* p) { return static_cast<zip_t*>(p); }

}  // namespace

ZipWriter::~ZipWriter() {
    if (za_) zip_discard(as_zip(za_));
}

Status ZipWriter::open(const std::filesystem::path& file) {
    int err = 0;
    zip_t* za = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string msg = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return format_error("Cannot create the archive {}: {}", path_display(file), msg);
    }
    za_ = za;
    file_ = file;
    return {};
}

Status ZipWriter::add(const std::string& name, std::string_view data) {
    // libzip reads the data only when the archive is closed: it gets a copy it frees.
    void* copy = std::malloc(data.empty() ? 1 : data.size());
    if (!copy) return format_error("Out of memory for the archive entry {}", name);
    if (!data.empty()) std::memcpy(copy, data.data(), data.size());
    // The final 1 makes the source own the copy and free it; only when no source was made does
    // free() fall to this method.
    zip_source_t* src = zip_source_buffer(as_zip(za_), copy, data.size(), 1);
    if (!src) {
        std::free(copy);
        return entry_error(name);
    }
    zip_int64_t idx = zip_file_add(as_zip(za_), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // libzip takes over the source only on success, so a failed add must free it.
    if (idx < 0) {
        zip_source_free(src);
        return entry_error(name);
    }
    auto i = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(as_zip(za_), i, ZIP_CM_DEFLATE, 6) != 0) return entry_error(name);
    // The DOS date packs years since 1980, month and day: (0 << 9) | (1 << 5) | 1 = 33.
    if (zip_file_set_dostime(as_zip(za_), i, 0, (0 << 9) | (1 << 5) | 1, 0) != 0) return entry_error(name);
    return {};
}

Status ZipWriter::finish() {
    if (zip_close(as_zip(za_)) != 0) {
        Status st = format_error("Cannot write the archive {}: {}", path_display(file_), zip_strerror(as_zip(za_)));
        // A failed zip_close leaves the handle open, so its message is read before the discard.
        zip_discard(as_zip(za_));
        za_ = nullptr;
        return st;
    }
    za_ = nullptr;
    return {};
}

Status ZipWriter::entry_error(const std::string& name) {
    return format_error("Cannot add {} to the archive: {}", name, zip_strerror(as_zip(za_)));
}

}  // namespace vorda
