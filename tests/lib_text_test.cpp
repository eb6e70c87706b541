/*
 * Pins the exact results of the text helpers: cutting, trimming and lower-casing, tolerant
 * decoding, version order and progress counts. Text from outside goes through
 * decode_outside_text(), which returns the text together with its form; encode_outside_text()
 * needs that form to rebuild the same bytes. Many expectations are written as byte escapes, so
 * that an encoding mistake shows as a byte difference.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "lib/error.hpp"
#include "lib/progress.hpp"
#include "lib/semver.hpp"
#include "lib/text.hpp"
#include "support/text_forms.hpp"

using namespace vorda;

// The limit counts code points, not bytes: three accented letters take 6 bytes, and the four-byte
// emoji counts as one. A limit beyond the end leaves the text as it is.
TEST(Text, TruncateChars) {
    EXPECT_EQ(truncate_chars("áéíóú", 3), "áéí");
    EXPECT_EQ(truncate_chars("áéíóú", 3).size(), 6u);
    EXPECT_EQ(truncate_chars("áéíóú", 0), "");
    EXPECT_EQ(truncate_chars("ab", 10), "ab");
    EXPECT_EQ(truncate_chars("a🐞b", 2), "a🐞");
}

TEST(Text, StripWhitespace) {
    EXPECT_EQ(strip_whitespace("  YWJj\r\n    ZGVm\r\n\tZw"), "YWJjZGVmZw");
    // No-break, em, ideographic and narrow no-break spaces and the next-line character take two or
    // three bytes in UTF-8, so a byte-wise isspace() would miss them.
    EXPECT_EQ(strip_whitespace("a\u00a0b\u2003c\u3000d\u0085e\u202f"), "abcde");
    // Other control characters stay.
    EXPECT_EQ(strip_whitespace("a\x01 b"), "a\x01" "b");
}

TEST(Text, Trim) {
    // The line separator U+2028 counts as white space too.
    EXPECT_EQ(trim_unicode("\u00a0 Magyar \t\u2028"), "Magyar");
    EXPECT_EQ(trim_end_unicode("  x  \n"), "  x");
    EXPECT_EQ(trim_unicode(" \t "), "");
}

TEST(Text, TrimUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("\u00a0 4.0.0\u2003\n"), "4.0.0");
    EXPECT_EQ(trim_unicode("   "), "");
    // White space between other characters stays.
    EXPECT_EQ(trim_unicode("a b"), "a b");
}

TEST(Text, SplitToSlices) {
    // Three separators give four pieces: empty ones in the middle and at the end are kept. Empty
    // input likewise gives one empty piece, not none.
    auto p = split_to_slices("a..b.", '.');
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0], "a");
    EXPECT_EQ(p[1], "");
    EXPECT_EQ(p[2], "b");
    EXPECT_EQ(p[3], "");
    auto one = split_to_slices("", '.');
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0], "");
}

TEST(Text, DedupStrings) {
    // Equal neighbours collapse, but the later "a" stays because "b" stands between; sort first to
    // remove all duplicates.
    std::vector<std::string> v{"a", "a", "b", "a"};
    dedup_strings(v);
    EXPECT_EQ(v, (std::vector<std::string>{"a", "b", "a"}));
}

TEST(Text, ModKeyPairs) {
    // A local type with a key() method is enough for the pairing.
    struct Ref {
        std::string ns, name, version;
        std::string key() const { return ns + "-" + name; }
    };
    std::vector<Ref> mods{{"b", "Mod", "1.0.0"}, {"A", "x", "2.0.0"}};
    auto pairs = mod_key_pairs(mods);
    ASSERT_EQ(pairs.size(), 2u);
    // The input order is kept: "b-Mod" stays ahead of "A-x".
    EXPECT_EQ(pairs[0].first, "b-Mod");
    EXPECT_EQ(pairs[0].second.version, "1.0.0");
    EXPECT_EQ(pairs[1].first, "A-x");
}

TEST(Text, LowerCasing) {
    // The É stays, as its bytes lie outside ASCII.
    EXPECT_EQ(ascii_lower("AbC-É"), "abc-É");
    EXPECT_EQ(to_lower_unicode("ÁRVÍZTŰRŐ Tükör"), "árvíztűrő tükör");
    // Full lower-casing: capital I with dot above becomes i and a combining dot.
    EXPECT_EQ(to_lower_unicode("\u0130"), "i\u0307");
    // Final sigma by context; ill-formed bytes become U+FFFD; outside the BMP.
    EXPECT_EQ(to_lower_unicode("\u039f\u03a3 \u03a3\u039f"), "\u03bf\u03c2 \u03c3\u03bf");
    // The stray 0xFF and the lead byte cut off at the end each become one U+FFFD, while the valid
    // É between them is still lowered.
    EXPECT_EQ(to_lower_unicode("\xff" "\u00c9\xc3"), "\ufffd\u00e9\ufffd");
    // Lowering can change the byte length: U+1E9E takes three bytes and U+00DF two.
    EXPECT_EQ(to_lower_unicode("\U00010400 \u1e9e"), "\U00010428 \u00df");
    // Stable sort by lower-cased key keeps equal keys in input order.
    std::vector<std::string> keys{"b-Mod", "Foo-Bar", "A-mod", "foo-bar"};
    // "Foo-Bar" and "foo-bar" share the key "foo-bar", so the stable sort leaves them as they
    // came.
    std::stable_sort(keys.begin(), keys.end(),
                     [](const std::string& a, const std::string& b) { return to_lower_unicode(a) < to_lower_unicode(b); });
    EXPECT_EQ(keys, (std::vector<std::string>{"A-mod", "b-Mod", "Foo-Bar", "foo-bar"}));
}

TEST(Text, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8("árvíz 🐞"));
    EXPECT_FALSE(is_valid_utf8("\xff"));
    // A two-byte lead with nothing after it.
    EXPECT_FALSE(is_valid_utf8("\xc3"));
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST(Text, Utf8DecodingAndLossyText) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in;
        std::optional<uint32_t> cp;
        // len is the step past the character, 1 for broken input; broken_len is how many bytes one
        // replacement covers in lossy text. For E2 82 41, the first two bytes give one U+FFFD and
        // "A" survives; C0 AF gives one in all.
        size_t len, broken_len;
        std::string lossy;  // lossy_utf8_text of the whole input
    } cases[] = {
        {"a", 'a', 1, 1, "a"},
        {"\xC3\xA1", 0xE1, 2, 2, "\xC3\xA1"},
        {"\xF0\x9F\x90\x9E", 0x1F41E, 4, 4, "\xF0\x9F\x90\x9E"},
        {"\xff", std::nullopt, 1, 1, r},
        {"\xE2\x82" "A", std::nullopt, 1, 2, r + "A"},          // broken after two bytes: one replacement
        {"\xE2\x82", std::nullopt, 1, 1, r + r},                 // cut off at the end: one a byte
        {"\xC0\xAF", std::nullopt, 1, 2, r},                     // overlong
        {"\xED\xA0\x80", std::nullopt, 1, 3, r},                // surrogate
        {"\xF4\x90\x80\x80", std::nullopt, 1, 4, r},           // above U+10FFFF
        {"\x80", std::nullopt, 1, 1, r},
    };
    for (const auto& c : cases) {
        Utf8Char d = decode_utf8_at(c.in, 0);
        EXPECT_EQ(d.cp, c.cp) << c.in;
        EXPECT_EQ(d.len, c.len) << c.in;
        EXPECT_EQ(d.broken_len, c.broken_len) << c.in;
        EXPECT_EQ(lossy_utf8_text(c.in), c.lossy) << c.in;
        // Each valid input here is a single character, so encoding its code point must give back
        // the whole input.
        if (c.cp) {
            std::string back;
            append_utf8(back, *c.cp);
            EXPECT_EQ(back, c.in);
        }
    }
}

// Manifests come in UTF-8 with or without a BOM and in UTF-16 with one.
TEST(Text, DecodesUtf8AndUtf16WithTheirBom) {
    const std::string r = "\xEF\xBF\xBD";
    // Writes the BOM and then the low byte of each unit first. U+1F41E is the pair D83D DC1E,
    // which becomes 3D D8 1E DC.
    auto le = [](std::u16string_view units) {
        std::string out = "\xFF\xFE";
        for (char16_t u : units) {
            out.push_back(static_cast<char>(u & 0xFF));
            out.push_back(static_cast<char>(u >> 8));
        }
        return out;
    };
    auto be = [](std::u16string_view units) {
        std::string out = "\xFE\xFF";
        for (char16_t u : units) {
            out.push_back(static_cast<char>(u >> 8));
            out.push_back(static_cast<char>(u & 0xFF));
        }
        return out;
    };
    // Leading BOMs are dropped even when doubled. In the lone high surrogate row, substr(2)
    // removes the second BOM so that "b" directly follows D83D; the broken unit becomes one
    // replacement and "b" is still read.
    const std::pair<std::string, std::string> cases[] = {
        {"{\"a\": \"\xC3\xA9\"}", "{\"a\": \"\xC3\xA9\"}"},
        {"\xEF\xBB\xBF{}", "{}"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "{}"},
        {"{\"a\": \"\xE9\"}", "{\"a\": \"" + r + "\"}"},  // a code-page byte
        {le(u"{\"n\": \"Caf\u00e9 \U0001F41E\"}\r\n"), "{\"n\": \"Caf\xC3\xA9 \xF0\x9F\x90\x9E\"}\r\n"},
        {be(u"{\"n\": \"Caf\u00e9 \U0001F41E\"}"), "{\"n\": \"Caf\xC3\xA9 \xF0\x9F\x90\x9E\"}"},
        {le(u"\uFEFF{}"), "{}"},
        {le(u"a") + "\x3D\xD8" + le(u"b").substr(2), "a" + r + "b"},  // a high surrogate alone
        {le(u"a") + "\x1E\xDC", "a" + r},                              // a low surrogate alone
        {le(u"a") + "b", "a" + r},                                     // half a unit at the end
        {"\xFF\xFE", ""},
        {"", ""},
    };
    // With NotUtf8::Replace a bad byte becomes U+FFFD and no code page is tried. PrintToString
    // makes the raw bytes readable in a failure.
    for (const auto& [in, want] : cases)
        EXPECT_EQ(decode_outside_text(in, NotUtf8::Replace).text, want) << testing::PrintToString(in);
}

// What a file came in is told back, and writing it back gives its bytes again.
TEST(Text, OutsideTextKeepsItsFormThroughARoundTrip) {
    using vorda::test::latin1_bytes;
    using vorda::test::utf16_with_bom;
    using vorda::test::with_crlf;
    // The euro sign is chosen because Windows-1252 has it at 0x80 while Latin-1 lacks it; the
    // Windows-1252 row therefore appends that byte by hand.
    const std::string text = "[Caf\xC3\xA9]\nName = J\xC3\xBCrgen \xE2\x82\xAC\n";  // "[Café]", "Jürgen €"
    struct Case {
        const char* what;
        std::string bytes;
        TextEncoding encoding;
        bool bom;
        LineEnds ends;
        std::string want;
    };
    // Line ends are recorded but not normalised, so the CRLF rows expect "\r\n" in the text. The
    // five bytes Windows-1252 leaves undefined map to the code points of the same value, 0x81 to
    // U+0081, which lets them be written back unchanged.
    const Case cases[] = {
        {"UTF-8", text, TextEncoding::Utf8, false, LineEnds::Lf, text},
        {"UTF-8 with BOM", "\xEF\xBB\xBF" + text, TextEncoding::Utf8, true, LineEnds::Lf, text},
        {"UTF-16 LE", utf16_with_bom(text, true), TextEncoding::Utf16Le, true, LineEnds::Lf, text},
        {"UTF-16 BE", utf16_with_bom(text, false), TextEncoding::Utf16Be, true, LineEnds::Lf, text},
        {"CRLF", with_crlf(text), TextEncoding::Utf8, false, LineEnds::Crlf, with_crlf(text)},
        {"Windows-1252", latin1_bytes("[Caf\xC3\xA9]\r\nName = J\xC3\xBCrgen ") + "\x80\r\n", TextEncoding::Windows1252,
         false, LineEnds::Crlf, with_crlf(text)},
        {"mixed ends", "a\r\nb\nc", TextEncoding::Utf8, false, LineEnds::Mixed, "a\r\nb\nc"},
        {"undefined 1252 bytes", "\x81\x8D\x8F\x90\x9D", TextEncoding::Windows1252, false, LineEnds::None,
         "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D"},
    };
    for (const Case& c : cases) {
        // The Windows-1252 fallback applies to input that has no BOM and is not valid UTF-8; valid
        // UTF-8 rows keep their encoding.
        OutsideText got = decode_outside_text(c.bytes, NotUtf8::Windows1252);
        EXPECT_EQ(got.text, c.want) << c.what;
        EXPECT_EQ(got.form.encoding, c.encoding) << c.what;
        EXPECT_EQ(got.form.bom, c.bom) << c.what;
        EXPECT_EQ(got.form.line_ends, c.ends) << c.what;
        // The form goes back untouched, as it alone carries the BOM and the encoding, which the
        // text no longer shows.
        auto back = encode_outside_text(got.text, got.form);
        ASSERT_TRUE(back.ok()) << c.what;
        EXPECT_EQ(*back, c.bytes) << c.what;
    }
    // An edit in a CRLF file that brings "\n" alone gets the file's line end.
    TextForm crlf{TextEncoding::Utf8, false, LineEnds::Crlf};
    // The "\r\n" already present is not doubled.
    EXPECT_EQ(encode_outside_text("a\nb\r\nc\n", crlf).value(), "a\r\nb\r\nc\r\n");
    // Formats that are UTF-8 by definition, and those that name paths.
    EXPECT_EQ(decode_outside_text("a\xE9", NotUtf8::Replace).text, "a\xEF\xBF\xBD");
    // A Linux path is a string of bytes, so the odd byte stays as it is and the text still names
    // the same file; the BOM is removed all the same.
    EXPECT_EQ(decode_outside_text("\xEF\xBB\xBF/mnt/j\xE9", NotUtf8::Bytes).text, "/mnt/j\xE9");
    // A BOM says UTF-8: a broken byte after it is damage, not a code page,
    // and writing the text back would change it, so that is refused.
    for (const std::string& damaged : {std::string("\xEF\xBB\xBF" "a\xE9"), std::string("\xFF\xFE" "a\0\x3D\xD8", 6)}) {
        // The second sample ends in a high surrogate without its partner, and its explicit length
        // keeps the zero byte of the UTF-16 "a".
        OutsideText got = decode_outside_text(damaged, NotUtf8::Windows1252);
        EXPECT_EQ(got.text, "a\xEF\xBF\xBD");
        EXPECT_TRUE(got.form.damaged);
        EXPECT_FALSE(encode_outside_text(got.text, got.form).ok());
    }
}

TEST(Text, AnEncodingThatCannotHoldACharacterRefusesIt) {
    TextForm cp1252{TextEncoding::Windows1252, false, LineEnds::Lf};
    // The character is refused with its code point named, not swapped for a substitute, so nothing
    // is lost unnoticed.
    auto r = encode_outside_text("Name = G\xC5\x91z\n", cp1252);  // "ő" is not in Windows-1252
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "The file is in Windows-1252, which cannot hold \u201c\xC5\x91\u201d (U+0151)");
    // U+20AC and U+0160 sit at 0x80 and 0x8A, away from their code points, while U+00FF keeps its
    // value.
    EXPECT_EQ(encode_outside_text("\xE2\x82\xAC \xC5\xA0 \xC3\xBF", cp1252).value(), "\x80 \x8A \xFF");
    // UTF-16 holds every character, beyond the first plane too.
    EXPECT_EQ(encode_outside_text("\xF0\x9F\x90\x9E", {TextEncoding::Utf16Le, true, LineEnds::None}).value(),
              "\xFF\xFE\x3D\xD8\x1E\xDC");
}

TEST(Text, VersionOrderNewestFirst) {
    std::vector<std::string> v{"1.0.0", "1.10.0", "1.2.0", "1.2.0-beta", "2.0", "1.0"};
    // A negative result means that the first version is the newer one, which puts it in front.
    std::stable_sort(v.begin(), v.end(),
                     [](const std::string& a, const std::string& b) { return compare_versions_newest_first(a, b) < 0; });
    // Numbers compare as numbers, so 1.10.0 precedes 1.2.0. "2.0" and "1.0" lack a third part, so
    // they follow all full versions, however high they are.
    EXPECT_EQ(v, (std::vector<std::string>{"1.10.0", "1.2.0", "1.2.0-beta", "1.0.0", "2.0", "1.0"}));

    struct Case { const char* newer; const char* older; };
    // "v1.0.0" and "01.0.0" are not valid versions either and lose to 0.0.1; two invalid ones
    // compare as text. Build metadata, which SemVer leaves out of precedence, breaks ties here.
    const Case cases[] = {
        {"1.0.0", "1.0.0-rc.1"},
        {"1.0.0-rc.1", "1.0.0-beta.11"},
        {"1.0.0-beta.11", "1.0.0-beta.2"},
        {"1.0.0-beta", "1.0.0-alpha.1"},
        {"1.0.0-alpha.beta", "1.0.0-alpha.1"},
        {"1.0.0-alpha.1", "1.0.0-alpha"},
        {"1.0.0+build.2", "1.0.0+build.1"},
        {"1.0.0+b", "1.0.0"},
        {"0.0.1", "v1.0.0"},
        {"0.0.1", "01.0.0"},
        {"b", "a"},
    };
    // Both directions are checked, since a comparison that is not antisymmetric would break the
    // sort.
    for (const auto& c : cases) {
        EXPECT_LT(compare_versions_newest_first(c.newer, c.older), 0) << c.newer << " vs " << c.older;
        EXPECT_GT(compare_versions_newest_first(c.older, c.newer), 0) << c.older << " vs " << c.newer;
    }
    EXPECT_EQ(compare_versions_newest_first("1.2.3", "1.2.3"), 0);
    EXPECT_EQ(compare_versions_newest_first("x", "x"), 0);
}

TEST(Progress, FormatCount) {
    EXPECT_EQ(format_count(10000, 10000), "10000/10000");
    // The total picks the format: above 10000 the numbers are shown as bytes, and 10001 / 1024
    // gives 9.8 KB. A total of exactly 10000 is still a plain count.
    EXPECT_EQ(format_count(0, 10001), "0 B / 9.8 KB");
    EXPECT_EQ(format_count(3, 7), "3/7");
}

TEST(Progress, ReportBytesDoneSharesOneCounter) {
    std::atomic<uint64_t> counter{0};
    uint64_t total = 150;
    std::vector<ProgressCount> seen;
    // The callback runs on both threads, so the vector needs a lock.
    std::mutex m;
    ProgressCallback cb = [&](ProgressEvent e) {
        std::lock_guard<std::mutex> l(m);
        seen.push_back(std::get<ProgressCount>(e));
    };
    // Both reporters add to the same counter, so each report carries the joint sum and not the
    // reporter's own share.
    ReportBytesDone a(counter, cb, total), b(counter, cb, total);
    std::thread t1([&] { a(100); });
    std::thread t2([&] { b(50); });
    t1.join();
    t2.join();
    // Adding nothing still sends a report, with the sum unchanged at 150.
    b(0);
    ASSERT_EQ(seen.size(), 3u);
    // Either thread may add first, and the reports may arrive in the other order, so the two are
    // sorted: 100 or 50 first, then 150.
    uint64_t first = std::min(seen[0].done, seen[1].done), second = std::max(seen[0].done, seen[1].done);
    EXPECT_TRUE(first == 100 || first == 50);
    EXPECT_EQ(second, 150u);
    EXPECT_EQ(seen[2].done, 150u);
    EXPECT_EQ(seen[2].total, 150u);
}
