/*
 * Checks text translation, placeholder filling and the recognition of Hungarian language names.
 * The language set by set_ui_language() is shared by all threads, so the translation tests hold a
 * LanguageGuard, which puts English back however the test ends. The expected Hungarian texts come
 * from the small table linked into the test program.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/i18n.hpp"

using namespace vorda;

namespace {

struct LanguageGuard {
    ~LanguageGuard() { set_ui_language(UiLanguage::English); }
};

}  // namespace

TEST(Translate, EnglishReturnsArgumentItself) {
    LanguageGuard g;
    set_ui_language(UiLanguage::English);
    std::string text = "Mods";
    std::string_view out = tr(text);
    EXPECT_EQ(out.data(), text.data());
    EXPECT_EQ(tr_owned("Mods"), "Mods");
}

// A lookup needs the whole text to match, case and spaces included, and a miss gives the text back
// unchanged. The table holds "Uploaded by" twice, with a small and then a capital F, and the later
// one must come out.
TEST(Translate, HungarianExactLookupLaterPairWins) {
    LanguageGuard g;
    set_ui_language(UiLanguage::Hungarian);
    EXPECT_EQ(ui_language(), UiLanguage::Hungarian);
    EXPECT_EQ(tr("Mods"), "Modok");
    EXPECT_EQ(tr("Mods "), "Mods ");
    EXPECT_EQ(tr("mods"), "mods");
    EXPECT_EQ(tr(" (owner)"), " (tulaj)");
    EXPECT_EQ(tr("Uploaded by"), "Feltöltötte");
    EXPECT_EQ(tr_owned("Unknown text"), "Unknown text");
    EXPECT_EQ(fill_placeholder(fill_placeholder(tr("{n} of {total}"), "{n}", "2"), "{total}", "5"), "2 / 5");
}

TEST(Translate, ConcurrentFirstLookups) {
    LanguageGuard g;
    set_ui_language(UiLanguage::Hungarian);
    std::vector<std::thread> threads;
    std::vector<std::string> got(8);
    // `got` has its full size before the threads start and each thread writes its own slot, so no
    // lock is needed.
    for (size_t i = 0; i < got.size(); ++i) threads.emplace_back([&, i] { got[i] = std::string(tr("Mods")); });
    for (auto& t : threads) t.join();
    for (const auto& s : got) EXPECT_EQ(s, "Modok");
}

TEST(FillPlaceholder, ReplacesEveryOccurrenceOnce) {
    EXPECT_EQ(fill_placeholder("{n} of {n}", "{n}", "3"), "3 of 3");
    // Inserted text is not searched again within the same call; a value that contains its own
    // placeholder would otherwise grow without end.
    EXPECT_EQ(fill_placeholder("{n} of {n}", "{n}", "{n}{n}"), "{n}{n} of {n}{n}");
    EXPECT_EQ(fill_placeholder("nothing here", "{n}", "3"), "nothing here");
    EXPECT_EQ(fill_placeholder("{nn}", "{n}", "x"), "{nn}");
    // A value inserted by one call is searched by the next.
    EXPECT_EQ(fill_placeholder(fill_placeholder("{a}", "{a}", "{b}"), "{b}", "x"), "x");
}

TEST(LanguageName, HungarianSpellings) {
    // Case and surrounding blanks are ignored, the UTF-8 non-breaking space included.
    for (const char* yes : {"hu", "HU", " Magyar ", "Hungarian", "hun", "\u00a0magyar\t"})
        EXPECT_TRUE(is_hungarian_language_name(yes)) << yes;
    for (const char* no : {"hu_HU", "magyarul", "", "en", "h u"}) EXPECT_FALSE(is_hungarian_language_name(no)) << no;
}
