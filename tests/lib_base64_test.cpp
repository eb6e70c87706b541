#include <gtest/gtest.h>

#include <string>

#include "lib/base64.hpp"

using namespace vorda;

TEST(Base64, EncodesBothAlphabetsWithAndWithoutPadding) {
    struct Case { std::string in; const char* std_padded; const char* url_bare; };
    const Case cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {std::string("\xfb\xff\xbf", 3), "+/+/", "-_-_"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64_encode(c.in, false, true), c.std_padded);
        EXPECT_EQ(base64_encode(c.in, true, false), c.url_bare);
        auto back = base64_decode_strict(c.std_padded);
        ASSERT_TRUE(back.ok()) << c.std_padded;
        EXPECT_EQ(back.value(), c.in);
        auto url_back = base64url_decode_strict(c.url_bare);
        ASSERT_TRUE(url_back.ok()) << c.url_bare;
        EXPECT_EQ(url_back.value(), c.in);
    }
}

TEST(Base64, StrictDecodersRefuseNonCanonicalText) {
    for (const char* bad : {"Zg", "Zg=", "Zh==", "Z===", "Zm9v!", "-_-_", "Zg==Zg=="})
        EXPECT_FALSE(base64_decode_strict(bad).ok()) << bad;
    for (const char* bad : {"Zg==", "Zh", "Z", "+/+/", "Zm9v!"})
        EXPECT_FALSE(base64url_decode_strict(bad).ok()) << bad;
}
