// Trees deeper than PATH_MAX, made and removed one folder at a time: such a
// path cannot be opened whole, so neither the usual helpers nor the
// temporary folder's own clean-up can reach into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vorda::testing {

// Makes the folders of `rel` below root one level at a time (a path longer
// than PATH_MAX cannot be opened whole) and the file at its end.
inline void write_deep_file(const std::filesystem::path& root, const std::string& rel, const std::string& data) {
    int dir = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir, 0);
    size_t start = 0;
    for (size_t slash; (slash = rel.find('/', start)) != std::string::npos; start = slash + 1) {
        std::string name = rel.substr(start, slash - start);
        ::mkdirat(dir, name.c_str(), 0777);
        int next = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(dir);
        ASSERT_GE(next, 0) << name;
        dir = next;
    }
    int fd = ::openat(dir, rel.substr(start).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ::close(dir);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Removes a tree one level at a time, for trees deeper than PATH_MAX.
inline void remove_tree_at(int parent, const std::string& name) {
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(parent, name.c_str(), 0);
        return;
    }
    DIR* d = ::fdopendir(fd);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
    for (const auto& n : names) remove_tree_at(::dirfd(d), n);
    ::closedir(d);
    ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// Removes the profile's BepInEx tree at the end of a test, however deep.
struct DeepTreeCleanup {
    std::filesystem::path root;
    ~DeepTreeCleanup() {
        int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        remove_tree_at(fd, "BepInEx");
        ::close(fd);
    }
};

}  // namespace vorda::testing
