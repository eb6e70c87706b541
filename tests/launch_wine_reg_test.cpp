#include "launch/wine_reg.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "lib/clock.hpp"
#include "lib/localtime.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using namespace vorda;
using namespace vorda::testing;

namespace {
const std::string H = "[Software\\\\Wine\\\\DllOverrides]";
const std::string W = "\"winhttp\"=\"native,builtin\"";

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}
}  // namespace

TEST(WineOverrideText, AppendsASectionWhenThereIsNone) {
    EXPECT_EQ(with_wine_dll_override("", 1700000000), "\n" + H + " 1700000000\n" + W + "\n");
    EXPECT_EQ(with_wine_dll_override("abc", 5), "abc\n\n" + H + " 5\n" + W + "\n");
    EXPECT_EQ(with_wine_dll_override("abc\n", 5), "abc\n\n" + H + " 5\n" + W + "\n");
    EXPECT_EQ(with_wine_dll_override("", -3), "\n" + H + " 0\n" + W + "\n");
}

TEST(WineOverrideText, EditsTheExistingSection) {
    struct Case { std::string before, after; };
    const std::string other = "[Software\\\\Wine\\\\Drivers] 1\n\"Audio\"=\"pulse\"\n";
    const Case cases[] = {
        // Inserted after the entries, before the blank line; comments skipped.
        {H + " 1\n#time=1d\n\"d3d11\"=\"native\"\n\"dxgi\"=\"native\"\n\n" + other,
         H + " 1\n#time=1d\n\"d3d11\"=\"native\"\n\"dxgi\"=\"native\"\n" + W + "\n\n" + other},
        // Header in other letter case; an entry in capitals with another value is replaced.
        {"[software\\\\wine\\\\dlloverrides] 2\n\"WINHTTP\"=\"builtin\"\n\n",
         "[software\\\\wine\\\\dlloverrides] 2\n" + W + "\n\n"},
        // Carriage-return line endings: the new line gets one too.
        {H + " 1\r\n\"d3d11\"=\"native\"\r\n\r\nrest\r\n", H + " 1\r\n\"d3d11\"=\"native\"\r\n" + W + "\r\n\r\nrest\r\n"},
        // Header as the very last line.
        {"x\n" + H + " 9", "x\n" + H + " 9\n" + W},
        // An entry after the blank line, or indented, does not count.
        {H + " 1\n\n\"winhttp\"=\"builtin\"\n", H + " 1\n" + W + "\n\n\"winhttp\"=\"builtin\"\n"},
        {H + " 1\n  \"winhttp\"=\"builtin\"\n\n", H + " 1\n  \"winhttp\"=\"builtin\"\n" + W + "\n\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(with_wine_dll_override(c.before, 1), c.after) << c.before;

    for (std::string same : {H + " 1\n" + W + "\n\n", H + " 1\r\n" + W + "\r\n\r\n"})
        EXPECT_EQ(with_wine_dll_override(same, 1), same);
}

TEST(WineOverrideFile, WritesOnceKeepsBackupAndMode) {
    TempDir t;
    fs::path reg = t / "pfx/user.reg";
    const std::string original = "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
                                 "#arch=win64\n\n[Control Panel\\\\Desktop] 1700000000\n\"FontSmoothing\"=\"2\"\n";
    write_text(reg, original);
    ::chmod(reg.c_str(), 0600);

    set_clock_seam_for_testing({.wall_now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1712345678)); }});
    auto changed = set_wine_dll_override(reg);
    set_clock_seam_for_testing({});
    ASSERT_TRUE(changed.ok()) << changed.error().full();
    EXPECT_TRUE(changed.value());
    EXPECT_EQ(read_text(reg), original + "\n" + H + " 1712345678\n" + W + "\n");
    EXPECT_EQ(read_text(t / "pfx/user.reg.vorda.bak"), original);
    EXPECT_EQ(mode_of(reg), 0600u);
    EXPECT_EQ(mode_of(t / "pfx/user.reg.vorda.bak"), 0600u);
    // No temporary file is left behind.
    size_t n = 0;
    for (auto& e : fs::directory_iterator(t / "pfx")) (void)e, ++n;
    EXPECT_EQ(n, 2u);

    // The second run finds the entry and writes nothing, not even the copy.
    write_text(t / "pfx/user.reg.vorda.bak", "marker");
    auto again = set_wine_dll_override(reg);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(again.value());
    EXPECT_EQ(read_text(t / "pfx/user.reg.vorda.bak"), "marker");
}

TEST(WineOverrideFile, AMissingFileFailsAndOneNotInUtf8KeepsItsBytes) {
    TempDir t;
    auto missing = set_wine_dll_override(t / "user.reg");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(), "Cannot read: " + (t / "user.reg").string());

    // A Windows-1252 value (a player's name) stays byte for byte; only the override comes in.
    const std::string before = "WINE REGISTRY Version 2\r\n\r\n[Software\\\\Ren\xE9] 1\r\n\"a\"=\"caf\xE9\"\r\n";
    write_text(t / "user.reg", before);
    auto set = set_wine_dll_override(t / "user.reg");
    ASSERT_TRUE(set.ok()) << set.error().full();
    std::string after = read_text(t / "user.reg");
    EXPECT_EQ(after.substr(0, before.size()), before);
    EXPECT_NE(after.find("\"winhttp\"=\"native,builtin\""), std::string::npos);
    EXPECT_EQ(read_text(t / "user.reg.vorda.bak"), before);
}
