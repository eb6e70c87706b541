// Writing ZIP archives (libzip behind a small wrapper): the diagnostics
// archive and profile files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace vorda {

// One archive being written to a file. Entries are DEFLATE-compressed and
// dated 1980-01-01 00:00:00, so the same content gives the same bytes; an
// archive never finished is discarded and its file not written.
class ZipWriter {
public:
    ZipWriter() = default;
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;
    ~ZipWriter();

    // Creates or truncates the file at finish().
    Status open(const std::filesystem::path& file);
    // Adds an entry with a copy of the data; a name given twice replaces the entry.
    Status add(const std::string& name, std::string_view data);
    // Writes the archive out; the writer is closed afterwards either way.
    Status finish();

private:
    Status entry_error(const std::string& name);
    void* za_ = nullptr;
    std::filesystem::path file_;
};

}  // namespace vorda
