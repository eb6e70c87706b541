// The desktop program's ICU on demand: this test program is linked the way
// `vorda` is (the forwarding functions in place of libicuuc, --as-needed), so
// ICU must be absent until a text needs it, ASCII text must never load it,
// and every case mapping must answer as ICU itself does once it is loaded.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <unicode/uchar.h>
#include <unicode/uvernum.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "lib/text.hpp"
#include "scope/scope.hpp"
#include "support/mapped_library.hpp"

using namespace vorda;

namespace {

bool glob_matches(const char* pattern, const char* path) {
    auto p = GlobPattern::compile(pattern);
    EXPECT_TRUE(p) << pattern;
    return p && p->matches(path);
}

#define ICU_NAME(f) ICU_NAME_(f)
#define ICU_NAME_(f) #f

}  // namespace

TEST(IcuOnDemand, AsciiLoadsNothingAndTheFirstOtherTextLoadsIcu) {
    EXPECT_FALSE(test::library_mapped("libicu")) << "ICU is loaded at start: something links it again";

    // ASCII: lower-casing and case-insensitive globs, classes included.
    EXPECT_EQ(to_lower_unicode("BepInEx/Plugins"), "bepinex/plugins");
    EXPECT_TRUE(glob_matches("BepInEx/config/*.CFG", "bepinex/Config/a.cfg"));
    EXPECT_TRUE(glob_matches("[A-C]x", "bX"));
    EXPECT_FALSE(glob_matches("[a-c]x", "dx"));
    EXPECT_FALSE(test::library_mapped("libicu")) << "ASCII text loaded ICU";

    struct Case {
        const char* text;
        const char* lower;
    };
    const Case lower[] = {
        {"ÁRVÍZTŰRŐ Tükör", "árvíztűrő tükör"},
        {"\u0130", "i\u0307"},                  // full mapping: one character becomes two
        // final sigma by context
        {"\u039f\u0394\u039f\u03a3 \u039f\u0394\u039f\u03a3.", "\u03bf\u03b4\u03bf\u03c2 \u03bf\u03b4\u03bf\u03c2."},
        {"\xff" "É\xc3", "\uFFFDé\uFFFD"},      // ill-formed bytes become U+FFFD
        {"🐞 ẞ", "🐞 ß"},                         // outside the BMP; capital sharp s
    };
    for (const Case& c : lower) EXPECT_EQ(to_lower_unicode(c.text), c.lower) << c.text;
    EXPECT_TRUE(test::library_mapped("libicu"));

    EXPECT_TRUE(glob_matches("ÁRVÍZ*/Ő.txt", "árvíztűrő/ő.TXT"));
    EXPECT_TRUE(glob_matches("[É]x", "éx"));
    EXPECT_TRUE(glob_matches("[é]x", "Éx"));
    EXPECT_FALSE(glob_matches("[é]x", "ex"));
}

// The mappings answered without ICU are ICU's own for every ASCII character,
// the Turkic folding of 'I' included.
TEST(IcuOnDemand, AsciiAnswersAreIcusOwn) {
    void* lib = dlopen("libicuuc.so." U_ICU_VERSION_SHORT, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto real_fold = reinterpret_cast<decltype(&::u_foldCase)>(dlsym(lib, ICU_NAME(u_foldCase)));
    auto real_lower = reinterpret_cast<decltype(&::u_tolower)>(dlsym(lib, ICU_NAME(u_tolower)));
    auto real_upper = reinterpret_cast<decltype(&::u_toupper)>(dlsym(lib, ICU_NAME(u_toupper)));
    ASSERT_TRUE(real_fold && real_lower && real_upper);
    for (UChar32 c = 0; c < 0x80; ++c) {
        EXPECT_EQ(u_foldCase(c, U_FOLD_CASE_DEFAULT), real_fold(c, U_FOLD_CASE_DEFAULT)) << c;
        EXPECT_EQ(u_foldCase(c, U_FOLD_CASE_EXCLUDE_SPECIAL_I), real_fold(c, U_FOLD_CASE_EXCLUDE_SPECIAL_I)) << c;
        EXPECT_EQ(u_tolower(c), real_lower(c)) << c;
        EXPECT_EQ(u_toupper(c), real_upper(c)) << c;
    }
    // And the forwarded ones past ASCII.
    for (UChar32 c : {0xC9, 0x150, 0x130, 0x3A3, 0x1E9E, 0x10400}) {
        EXPECT_EQ(u_foldCase(c, U_FOLD_CASE_DEFAULT), real_fold(c, U_FOLD_CASE_DEFAULT)) << c;
        EXPECT_EQ(u_tolower(c), real_lower(c)) << c;
        EXPECT_EQ(u_toupper(c), real_upper(c)) << c;
    }
}

// The first texts of a run can arrive on several job threads at once: ICU is
// loaded once and each thread's text is lower-cased.
TEST(IcuOnDemand, FirstUseOnManyThreadsAtOnce) {
    ASSERT_FALSE(test::library_mapped("libicu"));
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&ok, i] {
            if (to_lower_unicode("ŐSZ " + std::to_string(i)) == "ősz " + std::to_string(i)) ++ok;
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(ok.load(), 6);
}
