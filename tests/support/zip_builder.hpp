// Builds ZIP archives for tests with libzip: ordinary files, folder entries,
// symbolic-link entries, names in code page 437 and stored (uncompressed)
// entries whose bytes can then be damaged on purpose.
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>
#include <zip.h>

namespace vorda::testing {

struct ZipItem {
    enum class Kind { File, Folder, Symlink };
    std::string name;
    std::string data;  // file content, or the link target
    Kind kind = Kind::File;
    bool cp437_name = false;  // store the name's bytes without the UTF-8 flag
    bool store = false;       // no compression
};

inline ZipItem zfile(std::string name, std::string data) { return {std::move(name), std::move(data)}; }
inline ZipItem zfolder(std::string name) { return {std::move(name), "", ZipItem::Kind::Folder}; }
inline ZipItem zlink(std::string name, std::string target) {
    return {std::move(name), std::move(target), ZipItem::Kind::Symlink};
}

inline std::string read_all_bytes(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipItem>& items) {
    std::filesystem::create_directories(path.parent_path());
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) throw std::runtime_error("zip_open failed");
    for (const ZipItem& it : items) {
        zip_flags_t enc = it.cp437_name ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
        zip_int64_t idx;
        if (it.kind == ZipItem::Kind::Folder) {
            idx = zip_dir_add(z, it.name.c_str(), enc);
        } else {
            zip_source_t* src = zip_source_buffer(z, it.data.data(), it.data.size(), 0);
            idx = zip_file_add(z, it.name.c_str(), src, enc);
            if (idx < 0) zip_source_free(src);
        }
        if (idx < 0) throw std::runtime_error(std::string("zip add failed: ") + zip_strerror(z));
        if (it.kind == ZipItem::Kind::Symlink)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0120777u << 16);
        else if (it.kind == ZipItem::Kind::File)
            zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, 0100644u << 16);
        if (it.store) zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) {
        std::string msg = zip_strerror(z);
        zip_discard(z);
        throw std::runtime_error("zip_close failed: " + msg);
    }
}

inline std::string build_zip(const std::vector<ZipItem>& items) {
    char tmpl[] = "/tmp/vorda-zip-XXXXXX";
    int fd = ::mkstemp(tmpl);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    write_zip(tmpl, items);
    std::string bytes = read_all_bytes(tmpl);
    std::remove(tmpl);
    return bytes;
}

// Changes one byte of the first occurrence of `needle` in the archive's bytes
// (a stored entry's content), so that its checksum no longer matches.
inline std::string damage_bytes(std::string zip, const std::string& needle) {
    auto pos = zip.find(needle);
    if (pos == std::string::npos) throw std::runtime_error("needle not found in zip");
    zip[pos] = static_cast<char>(zip[pos] ^ 0x20);
    return zip;
}

}  // namespace vorda::testing
