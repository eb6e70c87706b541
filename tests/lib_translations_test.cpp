/*
 * Checks the built-in English to Hungarian table from two sides. The TranslationTable tests read
 * the table itself: its size, its repeated keys and the shape of its pairs. The
 * TranslationCoverage tests start from the program's sources, turn them into tokens, find the
 * functions that pass their argument to tr(), collect the texts given to these, and look each one
 * up in the table. Both sides share effective_map(), in which the last pair of a repeated key
 * counts, so the order of the table matters as well as its content. Several tests hold exact
 * counts and must change together with the table.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/translations.hpp"
#include "support/source_tokens.hpp"

namespace {

// The string_views and maps built below point into the table's own characters, so nothing here
// copies a text.
const std::span<const vorda::TranslationPair> translation_table = vorda::builtin_translation_table();
const std::size_t translation_table_size = translation_table.size();

// Returns the placeholders with their braces, in the order they stand. Callers compare the lists
// as vectors, so a translation with {total} before {n} does not match a key that has {n} first.
std::vector<std::string> placeholders(std::string_view text) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = text.find('{', pos)) != std::string_view::npos) {
        // Stops at either brace, so an opening brace that is never closed cannot swallow the
        // placeholder behind it.
        auto close = text.find_first_of("{}", pos + 1);
        if (close == std::string_view::npos) break;
        if (text[close] == '{') {  // a lone '{' is plain text
            // In "{ {n}" the search from 0 stops at the brace at 2; the scan restarts there and
            // still finds "{n}".
            pos = close;
            continue;
        }
        out.emplace_back(text.substr(pos, close - pos + 1));
        pos = close + 1;
    }
    return out;
}

// Counts spaces and no other whitespace; a text made of spaces alone gives its full length.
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

// Counts matches that do not overlap. The needle must not be empty: the search would then stay at
// the same position and the loop would not end.
std::size_t count_of(std::string_view s, std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = s.find(needle); pos != std::string_view::npos; pos = s.find(needle, pos + needle.size())) ++n;
    return n;
}

// What tr() sees: later pairs replace earlier ones.
std::unordered_map<std::string_view, std::string_view> effective_map() {
    // Assigning through operator[] overwrites the value. With insert or emplace the first pair
    // would win, and the tests of repeated keys would check the wrong text.
    std::unordered_map<std::string_view, std::string_view> map;
    for (std::size_t i = 0; i < translation_table_size; ++i)
        map[translation_table[i].en] = translation_table[i].hu;
    return map;
}

// The table grows with the program's texts; its repeated keys stay the
// same 48 (46 twice, two three times), so the size follows from the keys.
TEST(TranslationTable, SizeAndDistinctKeys) {
    // The two lower bounds fit the equation below: 860 distinct keys plus 50 repeats make 910
    // pairs.
    EXPECT_GE(translation_table_size, 910u);
    std::map<std::string_view, int> counts;
    for (std::size_t i = 0; i < translation_table_size; ++i) ++counts[translation_table[i].en];
    EXPECT_GE(counts.size(), 860u);
    // The 50 surplus pairs are 46 keys with one extra pair each and two keys with two extra each:
    // 46 + 2 * 2. A new pair with a new key raises both sides by one; a new repeat breaks the
    // equation.
    EXPECT_EQ(translation_table_size, counts.size() + 50u);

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
    // The set folds equal translations together, so a key repeated with the same text ends with
    // one entry and is not counted as differing.
    std::map<std::string_view, std::set<std::string_view>> texts;
    for (std::size_t i = 0; i < translation_table_size; ++i)
        texts[translation_table[i].en].insert(translation_table[i].hu);
    int differing = 0;
    for (const auto& [key, set] : texts)
        if (set.size() > 1) ++differing;
    // For these keys the order of the pairs decides which text is shown; for the other repeated
    // keys it makes no difference.
    EXPECT_EQ(differing, 8);
}

TEST(TranslationTable, EveryPairIsWellFormed) {
    for (std::size_t i = 0; i < translation_table_size; ++i) {
        const auto& p = translation_table[i];
        // Must come before the string_views below, since building one from a null pointer is
        // undefined. ASSERT leaves the test here, where EXPECT would go on.
        ASSERT_NE(p.en, nullptr) << i;
        ASSERT_NE(p.hu, nullptr) << i;
        std::string_view en = p.en;
        std::string_view hu = p.hu;
        // Puts the English key into each failure message of this round, as the checks below print
        // just the differing values.
        SCOPED_TRACE(std::string(en));
        EXPECT_FALSE(en.empty());
        EXPECT_FALSE(hu.empty());
        // Order counts as well as names, because a bare {} is filled by its position.
        EXPECT_EQ(placeholders(hu), placeholders(en));
        // Some texts are fragments with a blank at the edge, such as " (owner)" and " (tulaj)"
        // with one each; a lost blank would glue two words together.
        EXPECT_EQ(leading_blanks(hu), leading_blanks(en));
        EXPECT_EQ(trailing_blanks(hu), trailing_blanks(en));
        EXPECT_EQ(count_of(hu, "\n"), count_of(en, "\n"));
        // The symbols are given as UTF-8 bytes and counted bytewise. A variation selector that
        // follows a symbol is not part of the needle, so it has no effect on the count.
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
    // Looking the texts up here instead of in the raw table checks the pair that wins: "Mods"
    // stands in the table three times, and "Modok" has to be the last.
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
        {"config.json is busy: another vorda program is changing it; the change will be saved with the next one",
         "a config.json foglalt: egy másik vorda program módosítja; a változás a következővel együtt lesz mentve"},
    };
    for (const auto& [en, hu] : fixed) {
        auto it = map.find(en);
        // ASSERT, because the next check reads through the iterator, which must not be end().
        ASSERT_NE(it, map.end()) << en;
        EXPECT_EQ(it->second, hu) << en;
    }
    // Exact keys only: no near-miss spelling of a key is in the table.
    EXPECT_EQ(map.count("Mods "), 0u);
    EXPECT_EQ(map.count("mods "), 0u);
}

// Walks the raw table, as the map would hide the first pair. Swapping the two would change the
// text in force and also break FixedTextsAreInForce.
TEST(TranslationTable, EarlierPairOfUploadedByIsLowerCase) {
    std::vector<std::string_view> texts;
    for (std::size_t i = 0; i < translation_table_size; ++i)
        if (std::string_view(translation_table[i].en) == "Uploaded by") texts.push_back(translation_table[i].hu);
    EXPECT_EQ(texts, (std::vector<std::string_view>{"feltöltötte", "Feltöltötte"}));
}

TEST(TranslationTable, TableOrderStartsAndRepeatsAsListed) {
    // Guards the direct access to index 8 below.
    ASSERT_GE(translation_table_size, 9u);
    EXPECT_STREQ(translation_table[0].en, "Appearance");
    EXPECT_STREQ(translation_table[8].en, "Mods");
    std::set<std::string_view> seen;
    std::size_t first_repeat = translation_table_size;
    for (std::size_t i = 0; i < translation_table_size; ++i) {
        // insert() reports false for a key already seen. The table size stands for "no repeat
        // yet", so just the first repeat is stored, and a table without repeats would pass the
        // check below.
        if (!seen.insert(translation_table[i].en).second && first_repeat == translation_table_size) first_repeat = i;
    }
    // The first 860 pairs hold distinct keys; texts added since may come before or after the repeats.
    EXPECT_GE(first_repeat, 860u);
}

TEST(TranslationTable, ExampleAddressesArePresent) {
    // The map holds each key once, so a repeated key would not raise the counts below.
    const auto map = effective_map();
    int forge = 0, webhook = 0, pattern = 0;
    for (const auto& [en, hu] : map) {
        if (en.find("https://git.example.com") != std::string_view::npos) {
            ++forge;
            // An address has to survive translation unchanged, as the user copies its form.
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

// ---- Every text the sources hand to tr() has a pair ----

namespace fs = std::filesystem;
using vorda::test::Token;
using vorda::test::tokenize;

struct SourceFile {
    fs::path path;
    std::vector<Token> tokens;
};

// Reads the files below VORDA_SOURCE_DIR in the order the directory iterator gives them, which is
// unspecified.
std::vector<SourceFile> program_sources() {
    std::vector<SourceFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(VORDA_SOURCE_DIR)) {
        const fs::path& p = entry.path();
        if (!entry.is_regular_file() || (p.extension() != ".cpp" && p.extension() != ".hpp")) continue;
        // Goes by file name alone, so a translations.cpp in any folder is left out.
        if (p.filename() == "translations.cpp") continue;
        std::ifstream in(p, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        files.push_back({p, tokenize(text)});
    }
    return files;
}

// An index past the end gives false, which lets the scanners look several tokens ahead without
// their own bounds checks.
bool is(const std::vector<Token>& t, size_t i, Token::Kind kind, std::string_view text) {
    return i < t.size() && t[i].kind == kind && t[i].text == text;
}

// Index past the bracket that closes the one at `open`.
size_t past_closing(const std::vector<Token>& t, size_t open) {
    // The three bracket kinds share one depth count. In the tokens f ( a [ 0 ] ) with open at 1,
    // the depth runs 1, 2, 1, 0 and the result is 7. Without a closing bracket the result is the
    // token count, which callers treat as the end.
    int depth = 0;
    for (size_t i = open; i < t.size(); ++i) {
        if (t[i].kind != Token::Punct) continue;
        const std::string& p = t[i].text;
        if (p == "(" || p == "[" || p == "{") ++depth;
        if (p == ")" || p == "]" || p == "}") {
            if (--depth == 0) return i + 1;
        }
    }
    return t.size();
}

// The translating functions: tr and tr_owned, and every function whose first
// parameter, a string_view, goes straight into tr() (the pages' short helpers).
std::set<std::string> translating_functions(const std::vector<SourceFile>& files) {
    // Wrappers are gathered by bare name over the whole file list, so a call counts even when the
    // wrapper is defined in another file.
    std::set<std::string> names{"tr", "tr_owned"};
    for (const SourceFile& f : files) {
        const auto& t = f.tokens;
        for (size_t i = 0; i + 6 < t.size(); ++i) {
            if (t[i].kind != Token::Word || !is(t, i + 1, Token::Punct, "(")) continue;
            size_t j = i + 2;
            // The scope operator arrives as two ":" tokens, so "std::" takes three.
            if (is(t, j, Token::Word, "std") && is(t, j + 1, Token::Punct, ":") && is(t, j + 2, Token::Punct, ":")) j += 3;
            if (!is(t, j, Token::Word, "string_view") || j + 1 >= t.size() || t[j + 1].kind != Token::Word) continue;
            std::string param = t[j + 1].text;
            size_t body = past_closing(t, i + 1);
            while (body < t.size() && t[body].kind == Token::Word) ++body;  // const, noexcept
            // A declaration without a body shows nothing about tr() and is passed over.
            if (!is(t, body, Token::Punct, "{")) continue;
            size_t end = past_closing(t, body);
            // Matches the exact sequence tr ( param ). A helper that changes the text first, or
            // passes it to another helper, is not added.
            for (size_t k = body; k + 3 < end; ++k)
                if ((is(t, k, Token::Word, "tr") || is(t, k, Token::Word, "tr_owned")) &&
                    is(t, k + 1, Token::Punct, "(") && is(t, k + 2, Token::Word, param) && is(t, k + 3, Token::Punct, ")"))
                    names.insert(t[i].text);
        }
    }
    return names;
}

// Named text constants: `kName = "…"` and `kName[] = "…"`.
std::map<std::string, std::string> text_constants(const std::vector<SourceFile>& files) {
    std::map<std::string, std::string> out;
    for (const SourceFile& f : files) {
        const auto& t = f.tokens;
        for (size_t i = 0; i + 2 < t.size(); ++i) {
            // The length test protects the look at the second character. The cast is needed
            // because isupper() is undefined for negative char values.
            if (t[i].kind != Token::Word || t[i].text.size() < 2 || t[i].text[0] != 'k' ||
                !std::isupper(static_cast<unsigned char>(t[i].text[1])))
                continue;
            size_t j = i + 1;
            if (is(t, j, Token::Punct, "[") && is(t, j + 1, Token::Punct, "]")) j += 2;
            // The text must be followed by ";" or ",", so an expression that merely starts with a
            // literal is not taken as a constant. If a name occurs twice, emplace keeps the first
            // value met.
            if (is(t, j, Token::Punct, "=") && j + 1 < t.size() && t[j + 1].kind == Token::Text &&
                (is(t, j + 2, Token::Punct, ";") || is(t, j + 2, Token::Punct, ",")))
                out.emplace(t[i].text, t[j + 1].text);
        }
    }
    return out;
}

// Words that may stand before a call. Another word there, as "string" in "std::string t(", is read
// as a return type and marks a declaration.
const std::set<std::string> kStatementWords{"return", "else", "throw", "co_return", "do"};

struct HandedText {
    std::string text;
    std::string where;
};

// Each text a translating function is called with: the literals and named
// constants at the top level of its first argument (both arms of a ?: too).
std::vector<HandedText> texts_handed_to_tr(const std::vector<SourceFile>& files) {
    // Both tables need the whole file list before the scan for calls starts, since a call may
    // precede the definition it depends on.
    std::set<std::string> functions = translating_functions(files);
    std::map<std::string, std::string> constants = text_constants(files);
    std::vector<HandedText> out;
    for (const SourceFile& f : files) {
        const auto& t = f.tokens;
        for (size_t i = 0; i + 1 < t.size(); ++i) {
            if (t[i].kind != Token::Word || !functions.count(t[i].text) || !is(t, i + 1, Token::Punct, "(")) continue;
            if (i > 0 && t[i - 1].kind == Token::Word && !kStatementWords.count(t[i - 1].text)) continue;  // a declaration
            // The ">" is the last token of "->", so calls through a pointer are skipped too.
            if (i > 0 && (is(t, i - 1, Token::Punct, ".") || is(t, i - 1, Token::Punct, ">"))) continue;  // a member
            // Scanning starts behind the call's opening bracket, so depth 0 is the top level of
            // its arguments.
            int depth = 0;
            for (size_t k = i + 2; k < t.size(); ++k) {
                const Token& tok = t[k];
                if (tok.kind == Token::Punct) {
                    if (tok.text == "(" || tok.text == "[" || tok.text == "{") ++depth;
                    if (tok.text == ")" || tok.text == "]" || tok.text == "}") {
                        // The old depth is tested before the decrement: a closing bracket met at 0
                        // is the call's own.
                        if (depth-- == 0) break;
                    }
                    if (tok.text == "," && depth == 0) break;
                    continue;
                }
                // Text inside a nested call is not what tr() receives: tr(fmt::format("inner {}",
                // x)) gives nothing.
                if (depth != 0) continue;
                std::string where = fmt::format("{}:{}", fs::relative(f.path, VORDA_SOURCE_DIR).string(), tok.line);
                // Words that name no constant, such as the condition of a ?:, fall through both
                // branches.
                if (tok.kind == Token::Text) out.push_back({tok.text, where});
                else if (auto c = constants.find(tok.text); c != constants.end()) out.push_back({c->second, where});
            }
        }
    }
    return out;
}

TEST(TranslationCoverage, SourceScannerFindsWhatTheCompilerSees) {
    auto text_of = [](std::string_view src) {
        std::vector<std::string> texts;
        for (const Token& t : tokenize(src))
            if (t.kind == Token::Text) texts.push_back(t.text);
        return texts;
    };
    // These cases cover joined literals, decoded escapes, skipped comments, a quote inside a
    // character literal, a digit separator, and prefixed and raw strings. A mistake in one would
    // shift where later strings start.
    const std::vector<std::pair<std::string_view, std::vector<std::string>>> cases = {
        {R"(tr("a" "b"))", {"ab"}},
        {R"(tr("say \"hi\"\n\\"))", {"say \"hi\"\n\\"}},
        {R"(tr("\u2026") // tr("not code"))", {"…"}},
        {"tr(/* \"no\" */ \"yes\")", {"yes"}},
        {R"(f('"', "x"))", {"x"}},
        {R"(int n = 1'000; g("y"))", {"y"}},
        {R"(u8"z" R"-(raw "q")-")", {"zraw \"q\""}},
    };
    for (const auto& [src, want] : cases) EXPECT_EQ(text_of(src), want) << src;

    // The path lies under the source folder so that the relative name can be formed; the text
    // itself comes from the literal.
    SourceFile f{fs::path(VORDA_SOURCE_DIR) / "x.cpp",
                 tokenize(R"(
        std::string t(std::string_view english) { return std::string(tr(english)); }
        constexpr const char* kNote = "Named";
        void g() {
            tr(busy ? "On" : "Off");
            t("Short");
            tr(kNote);
            tr(fmt::format("inner {}", x));
            tr_owned("Owned");
            trf("Not a wrapper here");
            s.tr("member");
        }
    )")};
    std::vector<std::string> found;
    for (const HandedText& h : texts_handed_to_tr({f})) found.push_back(h.text);
    // The definition of t gives nothing, as "string" stands before it, and neither does
    // tr(english), as that name is no constant. trf is another name, and s.tr is a member call.
    EXPECT_EQ(found, (std::vector<std::string>{"On", "Off", "Short", "Named", "Owned"}));
}

TEST(TranslationCoverage, EveryTextHandedToTrHasAPair) {
    const auto map = effective_map();
    std::vector<SourceFile> files = program_sources();
    // This bound and the one on texts keep the test from passing with nothing checked, for example
    // when the source folder is wrong or the scanner stops finding calls.
    ASSERT_GT(files.size(), 100u) << VORDA_SOURCE_DIR;
    std::vector<HandedText> texts = texts_handed_to_tr(files);
    ASSERT_GT(texts.size(), 800u);
    // Collects the gaps before failing, so one run lists them together, sorted by place and
    // without duplicates.
    std::set<std::string> missing;
    for (const HandedText& h : texts)
        if (!map.count(h.text)) missing.insert(fmt::format("{}: \"{}\"", h.where, h.text));
    std::string list;
    for (const std::string& m : missing) list += "\n  " + m;
    EXPECT_TRUE(missing.empty()) << "texts without a Hungarian pair:" << list;
}

}  // namespace
