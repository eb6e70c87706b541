#include "gui/shell/fonts.hpp"

#include <fcntl.h>
#include <imgui.h>
#include <imgui_freetype.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <array>
#include <climits>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "lib/fsutil.hpp"
#include "lib/i18n.hpp"
#include "lib/text.hpp"
#include "lib/translations.hpp"
#include "lib/unique_fd.hpp"

namespace vorda {

namespace {

std::array<ImFont*, static_cast<size_t>(FontRole::Count)> g_fonts{};
float g_scale = 1.0f;

std::filesystem::path first_existing(const std::vector<std::filesystem::path>& folders,
                                     std::initializer_list<const char*> names) {
    for (const std::filesystem::path& dir : folders)
        for (const char* name : names) {
            std::error_code ec;
            std::filesystem::path p = dir / name;
            if (std::filesystem::is_regular_file(p, ec)) return p;
        }
    return {};
}

// Text ranges: Latin-1 and Latin Extended-A (Hungarian's ő and ű), general
// punctuation, the euro sign, arrows and the replacement character. Kept
// small: every glyph is rasterised for every role at start-up.
const ImWchar kTextRanges[] = {
    0x0020, 0x017F, 0x2000, 0x206F, 0x20AC, 0x20AC, 0x2190, 0x21FF, 0xFFFD, 0xFFFD, 0,
};

// Symbols and emoji of the labels not in the translation table's texts.
const char32_t kExtraSymbols[] = U"⚙⬆⬇✔✖⏰🔄📋📁💾📸🌐🐞⚠➡•🔍👋📌✓✗★☆⭐🗑🔗🔒⏸▶⏹✏📂🎮🚀❌✅ℹ⟳⟲↻";

bool in_text_ranges(char32_t c) {
    for (const ImWchar* r = kTextRanges; r[0]; r += 2)
        if (c >= r[0] && c <= r[1]) return true;
    return false;
}

// A symbol the text font's ranges leave out; from the arrows on, Symbola
// also backs the text font's own. Below the space there is nothing to draw.
void add_codepoint(std::set<char32_t>& out, char32_t c) {
    if (c >= 0x20 && c != 0xFFFD && (c >= 0x2190 || !in_text_ranges(c))) out.insert(c);
}

void add_utf8(std::set<char32_t>& out, std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        Utf8Char ch = decode_utf8_at(s, i);
        if (ch.cp) add_codepoint(out, *ch.cp);
        i += ch.len;
    }
}

// Symbol ranges for Symbola: every symbol the program's texts use.
const std::vector<ImWchar>& symbol_ranges() {
    static const std::vector<ImWchar> ranges = [] {
        std::set<char32_t> cps;
        for (const TranslationPair& pair : builtin_translation_table()) {
            add_utf8(cps, pair.en);
            add_utf8(cps, pair.hu);
        }
        for (const char32_t* c = kExtraSymbols; *c; ++c) add_codepoint(cps, *c);
        std::vector<ImWchar> r;
        for (char32_t c : cps) {
            if (!r.empty() && r.back() + 1 == c) {
                r.back() = static_cast<ImWchar>(c);
                continue;
            }
            r.push_back(static_cast<ImWchar>(c));
            r.push_back(static_cast<ImWchar>(c));
        }
        r.push_back(0);
        return r;
    }();
    return ranges;
}

// A font file mapped read-only, once, and shared by every atlas build for the
// program's lifetime: the toolkit would otherwise keep a copy of the (large)
// file per font size, and FreeType reads only the tables and glyphs it needs,
// so most of Symbola's 3 MB is never read at all. Package upgrades replace
// the system's fonts by renaming, and a new bundle is unpacked beside the old
// one; a mapping keeps the file it was made from.
struct FontData {
    const char* bytes = nullptr;
    size_t size = 0;
};

FontData font_data(const std::filesystem::path& file) {
    static std::map<std::filesystem::path, FontData> cache;
    auto it = cache.find(file);
    if (it != cache.end()) return it->second;
    FontData data;
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<uintmax_t>(st.st_size) <= static_cast<uintmax_t>(INT_MAX)) {
        void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd.get(), 0);
        if (p != MAP_FAILED) data = {static_cast<const char*>(p), static_cast<size_t>(st.st_size)};
    }
    if (data.bytes) cache.emplace(file, data);  // a file that could not be mapped is tried again next build
    return data;
}

ImFont* add_shared_font(ImFontAtlas& atlas, const std::filesystem::path& file, float px, ImFontConfig cfg,
                        const ImWchar* ranges) {
    FontData data = font_data(file);
    if (!data.bytes) return nullptr;
    // The toolkit only reads the data (its pointer is not const).
    cfg.FontData = const_cast<char*>(data.bytes);
    cfg.FontDataSize = static_cast<int>(data.size);
    cfg.FontDataOwnedByAtlas = true;  // no copy made on adding
    cfg.SizePixels = px;
    cfg.GlyphRanges = ranges;
    ImFont* font = atlas.AddFont(&cfg);
    atlas.ConfigData.back().FontDataOwnedByAtlas = false;  // and none freed on clearing
    return font;
}

}  // namespace

bool glyph_ranges_cover(char32_t c) {
    if (in_text_ranges(c)) return true;
    const std::vector<ImWchar>& symbols = symbol_ranges();
    for (size_t i = 0; i + 1 < symbols.size(); i += 2)
        if (c >= symbols[i] && c <= symbols[i + 1]) return true;
    return false;
}

std::vector<std::filesystem::path> font_folders(const std::optional<std::filesystem::path>& own_exe) {
    std::vector<std::filesystem::path> folders;
    // A program unpacked from the portable bundle carries its fonts, so that
    // the window looks the same on a system without them.
    if (own_exe && own_exe->has_parent_path())
        folders.push_back(own_exe->parent_path().parent_path() / "share" / "vorda" / "fonts");
    for (const char* dir : {"/usr/share/fonts/truetype/dejavu", "/usr/share/fonts/truetype/ancient-scripts",
                            "/usr/share/fonts/truetype/symbola", "/usr/share/fonts/TTF", "/usr/share/fonts/truetype",
                            "/usr/local/share/fonts"})
        folders.emplace_back(dir);
    return folders;
}

FontFiles find_font_files(const std::vector<std::filesystem::path>& folders) {
    FontFiles f;
    f.regular = first_existing(folders, {"DejaVuSans.ttf"});
    f.bold = first_existing(folders, {"DejaVuSans-Bold.ttf"});
    f.oblique = first_existing(folders, {"DejaVuSans-Oblique.ttf"});
    f.mono = first_existing(folders, {"DejaVuSansMono.ttf"});
    f.symbols = first_existing(folders, {"Symbola_hint.ttf", "Symbola.ttf", "Symbola.otf"});
    return f;
}

FontFiles find_font_files() { return find_font_files(font_folders(own_executable())); }

float font_size(FontRole role) {
    switch (role) {
        case FontRole::Body: return 15.0f;
        case FontRole::Small: return 13.0f;
        case FontRole::Button: return 17.0f;
        case FontRole::Large: return 18.0f;
        case FontRole::Heading: return 22.0f;
        case FontRole::Strong: return 18.0f;
        case FontRole::Italic: return 15.0f;
        case FontRole::Mono: return 14.0f;
        case FontRole::Count: break;
    }
    return 15.0f;
}

float ui_scale() { return g_scale; }

bool build_fonts(ImFontAtlas& atlas, const FontFiles& files, float zoom) {
    g_scale = zoom;
    atlas.Clear();
    g_fonts.fill(nullptr);
    atlas.FontBuilderIO = ImGuiFreeType::GetBuilderForFreeType();
    // Light hinting snaps glyphs to the pixel grid vertically only: as crisp
    // at these sizes, and it rasterises in about half the time of the fonts'
    // own hinting programs, which the first frame waits for.
    atlas.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_LightHinting;
    atlas.Flags |= ImFontAtlasFlags_NoPowerOfTwoHeight;

    bool ok = !files.regular.empty();
    for (size_t i = 0; i < g_fonts.size() && ok; ++i) {
        FontRole role = static_cast<FontRole>(i);
        const std::filesystem::path* file = &files.regular;
        if (role == FontRole::Strong && !files.bold.empty()) file = &files.bold;
        if (role == FontRole::Italic && !files.oblique.empty()) file = &files.oblique;
        if (role == FontRole::Mono && !files.mono.empty()) file = &files.mono;
        float px = font_size(role) * zoom;
        ImFontConfig cfg;
        cfg.OversampleH = cfg.OversampleV = 1;
        ImFont* font = add_shared_font(atlas, *file, px, cfg, kTextRanges);
        if (!font) {
            ok = false;
            break;
        }
        // Every role gets the symbols: hints in small print and README
        // italics quote button labels ("⬇ Update now"), and log lines carry
        // them too. The symbol set is a few dozen glyphs.
        if (!files.symbols.empty()) {
            ImFontConfig merge;
            merge.MergeMode = true;
            merge.OversampleH = merge.OversampleV = 1;
            // The symbol font's hinting program is slow and adds little at these sizes.
            merge.FontBuilderFlags = ImGuiFreeTypeBuilderFlags_NoHinting;
            add_shared_font(atlas, files.symbols, px, merge, symbol_ranges().data());
        }
        g_fonts[i] = font;
    }
    if (ok && atlas.Build()) return true;

    atlas.Clear();
    g_fonts.fill(nullptr);
    ImFontConfig cfg;
    cfg.SizePixels = 13.0f * zoom;
    atlas.AddFontDefault(&cfg);
    atlas.Build();
    return false;
}

std::unique_ptr<ImFontAtlas> make_font_atlas(const FontFiles& files, float zoom) {
    auto atlas = std::make_unique<ImFontAtlas>();
    build_fonts(*atlas, files, zoom);  // leaves the one-channel pixels the window uploads
    return atlas;
}

ImFont* ui_font(FontRole role) {
    // Null stands for the atlas's default font in PushFont.
    return g_fonts[static_cast<size_t>(role)];
}

}  // namespace vorda
