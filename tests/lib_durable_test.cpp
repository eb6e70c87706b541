#include "lib/durable.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "support/temp_home.hpp"

namespace vorda {
namespace {

namespace fs = std::filesystem;

TEST(SyncFiles, SyncsEveryFileOrNamesTheFirstItCannot) {
    testing::TempHome home;
    fs::path dir = home.root() / "staged";
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i) {
        files.push_back(dir / std::to_string(i));
        testing::write_text(files.back(), std::string(static_cast<size_t>(i) * 1000, 'x'));
    }
    int fd = ::open(files[0].c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    start_writeback(fd);  // a hint only: nothing to check but that it is harmless
    ::close(fd);
    for (size_t threads : {0u, 1u, 8u, 100u}) EXPECT_TRUE(sync_files(files, threads).ok()) << threads;
    EXPECT_TRUE(sync_files({}, 8).ok());

    // A file that vanished, or a link put in a staged file's place, is a failure naming it.
    fs::path gone = dir / "gone";
    fs::path link = dir / "link";
    fs::create_symlink(files[1], link);
    for (const fs::path& bad : {gone, link}) {
        for (size_t threads : {1u, 8u}) {
            std::vector<fs::path> list = files;
            list.insert(list.begin() + 20, bad);
            auto st = sync_files(list, threads);
            ASSERT_FALSE(st.ok()) << bad;
            EXPECT_EQ(st.error().message(), "Cannot write: " + bad.string());
        }
    }
}

}  // namespace
}  // namespace vorda
