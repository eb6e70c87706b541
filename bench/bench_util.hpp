// Helpers the whole-program benchmarks share: the work folder removed however
// the program ends, shell commands, the machine's load, and the SHA-256 of
// every file of a tree (to show that what a run left is whole).
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "config/config.hpp"
#include "lib/fsutil.hpp"

namespace vorda::bench {

inline std::filesystem::path& work_folder() {
    static std::filesystem::path work;
    return work;
}

inline void remove_work_folder() {
    std::error_code ec;
    if (!work_folder().empty()) std::filesystem::remove_all(work_folder(), ec);
}

// Makes `work` the folder removed at exit (std::atexit), whatever ends the run.
inline void remove_at_exit(const std::filesystem::path& work) {
    work_folder() = work;
    std::atexit(remove_work_folder);
}

// A folder profile's record, its folder made (empty).
inline Profile folder_profile(const std::string& id, const std::string& name, const std::filesystem::path& folder) {
    Profile p;
    p.id = id;
    p.name = name;
    p.kind = ProfileKind::folder();
    p.path = folder;
    std::filesystem::create_directories(folder);
    return p;
}

// Runs a shell command; the program ends when it fails.
inline void run_shell(const std::string& cmd) {
    int rc = std::system(cmd.c_str());
    if (rc != 0) {
        std::fprintf(stderr, "command failed (%d): %s\n", rc, cmd.c_str());
        std::exit(1);
    }
}

// A path as one word of a shell command.
inline std::string quote(const std::filesystem::path& p) {
    std::string s = "'";
    for (char c : p.string()) s += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return s + "'";
}

// The load averages, as uptime shows them.
inline std::string load_text() {
    std::ifstream f("/proc/loadavg");
    double a = 0, b = 0, c = 0;
    f >> a >> b >> c;
    return fmt::format("load average {:.2f}, {:.2f}, {:.2f}", a, b, c);
}

// The SHA-256 (hex) of a file's bytes, read in blocks; empty when it cannot be read.
inline std::string file_sha256(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return {};
    Sha256Hasher hasher;
    std::string block(1 << 20, '\0');
    while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        hasher.update(block.data(), static_cast<size_t>(in.gcount()));
    }
    return to_hex(hasher.finish());
}

// Every regular file below root (links not followed) with its SHA-256, by
// its path relative to root.
inline std::map<std::string, std::string> tree_sha256(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file() && !it->is_symlink())
            out[std::filesystem::relative(it->path(), root).generic_string()] = file_sha256(it->path());
    return out;
}

// How two trees of tree_sha256 differ, one line a path (empty when alike).
inline std::string tree_difference(const std::map<std::string, std::string>& want,
                                   const std::map<std::string, std::string>& got) {
    std::string out;
    for (const auto& [path, sha] : want) {
        auto it = got.find(path);
        if (it == got.end()) out += "missing: " + path + "\n";
        else if (it->second != sha) out += "differs: " + path + "\n";
    }
    for (const auto& [path, sha] : got)
        if (!want.count(path)) out += "not expected: " + path + "\n";
    return out;
}

}  // namespace vorda::bench
