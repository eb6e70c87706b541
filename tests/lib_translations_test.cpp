#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/translations.hpp"

namespace {

const std::span<const vorda::TranslationPair> translation_table = vorda::builtin_translation_table();
const std::size_t translation_table_size = translation_table.size();

std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = text.find('{', pos)) != std::string_view::npos) {
        auto close = text.find_first_of("{}", pos + 1);
        if (close == std::string_view::npos) break;
        if (text[close] == '{') {  // a lone '{' is plain text
            pos = close;
            continue;
        }
        out.emplace_back(text.substr(pos, close - pos + 1));
        pos = close + 1;
    }
    return out;
}

std::size_t leading_blanks(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[n] == ' ') ++n;
    return n;
}

std::size_t trailing_blanks(std::string_view s) {
    std::size_t n = 0;
    while (n < s.size() && s[s.size() - 1 - n] == ' ') ++n;
    return n;
}

std::size_t count_of(std::string_view s, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = s.find(needle); pos != std::string_view::npos; pos = s.find(needle, pos + needle.size())) ++n;
    return n;
}

// What tr() sees: later pairs replace earlier ones.
std::unordered_map<std::string_view, std::string_view> effective_map() {
    std::unordered_map<std::string_view, std::string_view> map;
    for (std::size_t i = 0; i < translation_table_size; ++i)
        map[translation_table[i].en] = translation_table[i].hu;
    return map;
}

TEST(TranslationTable, SizeAndDistinctKeys) {
    EXPECT_EQ(translation_table_size, 914u);
    std::map<std::string_view, int> counts;
    for (std::size_t i = 0; i < translation_table_size; ++i) ++counts[translation_table[i].en];
    EXPECT_EQ(counts.size(), 864u);

    int twice = 0;
    std::set<std::string_view> thrice;
    for (const auto& [key, n] : counts) {
        EXPECT_LE(n, 3) << key;
        if (n == 2) ++twice;
        if (n == 3) thrice.insert(key);
    }
    EXPECT_EQ(twice, 46);
    EXPECT_EQ(thrice, (std::set<std::string_view>{"Mods", "disabled"}));
}

TEST(TranslationTable, RepeatedKeysWithDifferentTextsAreFew) {
    std::map<std::string_view, std::set<std::string_view>> texts;
    for (std::size_t i = 0; i < translation_table_size; ++i)
        texts[translation_table[i].en].insert(translation_table[i].hu);
    int differing = 0;
    for (const auto& [key, set] : texts)
        if (set.size() > 1) ++differing;
    EXPECT_EQ(differing, 8);
}

TEST(TranslationTable, EveryPairIsWellFormed) {
    for (std::size_t i = 0; i < translation_table_size; ++i) {
        const auto& p = translation_table[i];
        ASSERT_NE(p.en, nullptr) << i;
        ASSERT_NE(p.hu, nullptr) << i;
        std::string_view en = p.en;
        std::string_view hu = p.hu;
        SCOPED_TRACE(std::string(en));
        EXPECT_FALSE(en.empty());
        EXPECT_FALSE(hu.empty());
        EXPECT_EQ(placeholders(hu), placeholders(en));
        EXPECT_EQ(leading_blanks(hu), leading_blanks(en));
        EXPECT_EQ(trailing_blanks(hu), trailing_blanks(en));
        EXPECT_EQ(count_of(hu, "\n"), count_of(en, "\n"));
        for (std::string_view symbol : {"\xE2\x9A\xA0" /* ⚠ */, "\xE2\xAC\x87" /* ⬇ */, "\xE2\xAC\x86" /* ⬆ */,
                                        "\xE2\x9E\xA1" /* ➡ */, "\xE2\x9C\x94" /* ✔ */, "\xF0\x9F\x93\x8B" /* 📋 */,
                                        "\xF0\x9F\x93\x81" /* 📁 */, "\xF0\x9F\x94\x84" /* 🔄 */, "\xF0\x9F\x93\x8C" /* 📌 */,
                                        "\xF0\x9F\x90\x9E" /* 🐞 */, "`"})
            EXPECT_EQ(count_of(hu, symbol), count_of(en, symbol)) << symbol;
    }
}

TEST(TranslationTable, PlaceholderScannerFindsBareAndNamedOnes) {
    EXPECT_EQ(placeholders("Files: +{} new ({n} of {total})"),
              (std::vector<std::string>{"{}", "{n}", "{total}"}));
    EXPECT_TRUE(placeholders("no braces").empty());
}

TEST(TranslationTable, FixedTextsAreInForce) {
    const auto map = effective_map();
    const std::vector<std::pair<std::string_view, std::string_view>> fixed = {
        {"Mods", "Modok"},
        {" (owner)", " (tulaj)"},
        {" and {n} more", " és még {n}"},
        {"Mods: {n} ({off} disabled), {total} in total", "Modok: {n} ({off} kikapcsolva), összesen {total}"},
        {"Cancelled.", "Megszakítva."},
        {"Authorise VORDA in the browser, then come back here.",
         "A böngészőben engedélyezd a VORDA hozzáférését, majd gyere vissza ide."},
        {"Uploaded by", "Feltöltötte"},
        {"You see the installed mods. Check the modpack to see its mod list.",
         "A telepített modokat látod. Ellenőrizd a modpacket, hogy lásd a modlistáját."},
        {"This profile is not in Gale's list, so its folder is shown.",
         "Ez a profil nincs a Gale listájában, ezért a mappáját mutatom."},
        {"Creates your own VORDA profile from the Gale profile's files. You can edit the mods there.",
         "Saját VORDA profilt készít a Gale profil fájljaiból. Abban szerkesztheted a modokat."},
        {"Creates your own profile, independent of the modpack, from this one. You can edit the mods there.",
         "Saját, a modpacktől független profilt készít ebből. Abban szerkesztheted a modokat."},
        {"Remove this mod: {name} {version}?\nIts settings (config files) are kept.",
         "Eltávolítod ezt a modot: {name} {version}?\nA beállításai (config fájlok) megmaradnak."},
        {"You cannot edit the mods in this profile (subscribed modpack or Gale profile). Make your own copy!",
         "Ebben a profilban nem szerkesztheted a modokat (feliratkozott modpack vagy Gale profil). Készíts saját "
         "másolatot!"},
        {"{err}\nThese were already installed: {shown}{more}{kept}. The rest is not; if you install again, I skip "
         "the ones already present.",
         "{err}\nEzek már fel lettek telepítve: {shown}{more}{kept}. A többi nem; ha újra telepíted, a meglévőket "
         "kihagyom."},
    };
    for (const auto& [en, hu] : fixed) {
        auto it = map.find(en);
        ASSERT_NE(it, map.end()) << en;
        EXPECT_EQ(it->second, hu) << en;
    }
    // Exact keys only: no near-miss spelling of a key is in the table.
    EXPECT_EQ(map.count("Mods "), 0u);
    EXPECT_EQ(map.count("mods "), 0u);
}

TEST(TranslationTable, EarlierPairOfUploadedByIsLowerCase) {
    std::vector<std::string_view> texts;
    for (std::size_t i = 0; i < translation_table_size; ++i)
        if (std::string_view(translation_table[i].en) == "Uploaded by") texts.push_back(translation_table[i].hu);
    EXPECT_EQ(texts, (std::vector<std::string_view>{"feltöltötte", "Feltöltötte"}));
}

TEST(TranslationTable, TableOrderStartsAndRepeatsAsListed) {
    ASSERT_GE(translation_table_size, 9u);
    EXPECT_STREQ(translation_table[0].en, "Appearance");
    EXPECT_STREQ(translation_table[8].en, "Mods");
    // A repeated key's later pairs come after the first occurrence of every other key.
    std::set<std::string_view> seen;
    std::size_t first_repeat = translation_table_size;
    for (std::size_t i = 0; i < translation_table_size; ++i) {
        if (!seen.insert(translation_table[i].en).second && first_repeat == translation_table_size) first_repeat = i;
    }
    EXPECT_EQ(first_repeat, 862u);
}

TEST(TranslationTable, ExampleAddressesArePresent) {
    const auto map = effective_map();
    int forge = 0, webhook = 0, pattern = 0;
    for (const auto& [en, hu] : map) {
        if (en.find("https://git.example.com") != std::string_view::npos) {
            ++forge;
            EXPECT_NE(hu.find("https://git.example.com"), std::string_view::npos) << en;
        }
        if (en.find("https://discord.com/api/webhooks/") != std::string_view::npos) {
            ++webhook;
            EXPECT_NE(hu.find("https://discord.com/api/webhooks/"), std::string_view::npos) << en;
        }
        if (en.find("BepInEx/config/MyMod/") != std::string_view::npos) {
            ++pattern;
            EXPECT_NE(en.find("(* means anything inside one folder, ** across folders)"), std::string_view::npos);
        }
    }
    EXPECT_EQ(forge, 3);
    EXPECT_EQ(webhook, 1);
    EXPECT_EQ(pattern, 1);
}

}  // namespace
