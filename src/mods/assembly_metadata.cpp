/*
 * Finds out from a .NET assembly's bytes, without loading it, which namespaces, global types and
 * BepInEx plugins it declares, and what those plugins depend on or exclude. First the PE headers
 * are walked to get the offset and size of the metadata, then the metadata's streams are found and
 * the layout of its tables is worked out. That layout must be complete before a row can be
 * fetched, because a table starts where the one before it ends. Attribute rows are then matched to
 * their types and turned into plugins. Broken structure gives an error, while an attribute of an
 * unread form is skipped.
 */
#include "mods/assembly_metadata.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <map>
#include <optional>

#include <fmt/format.h>

namespace vorda {

namespace {

Error refused(std::string_view why) { return Error(fmt::format("Not a .NET assembly: {}", why)); }

// Little-endian reads that fail instead of reading past the end.
class Bytes {
public:
    explicit Bytes(std::string_view b) : b_(b) {}
    size_t size() const { return b_.size(); }
    // Compares by subtraction instead of computing at + n, which could wrap around for large
    // values taken from the file. The first test must come first: it keeps the subtraction from
    // going below zero.
    bool has(uint64_t at, uint64_t n) const { return at <= b_.size() && n <= b_.size() - at; }
    // Builds the value from the lowest byte up, so the bytes 4D 5A read as 0x5A4D. n may be at
    // most 8, the width of the result. Comparing the returned optional with != to a constant is
    // also true when the read failed, so signature checks need no separate test.
    std::optional<uint64_t> le(uint64_t at, unsigned n) const {
        if (!has(at, n)) return std::nullopt;
        uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(b_[at + i])} << (8 * i);
        return v;
    }
    // A range that does not fit gives an empty view, the same as a range of length zero; callers
    // that must tell the two apart have to ask has() first.
    std::string_view sub(uint64_t at, uint64_t n) const { return has(at, n) ? b_.substr(at, n) : std::string_view(); }

private:
    std::string_view b_;
};

// ECMA-335 II.23.2: a compressed unsigned integer at pos; pos moves past it.
std::optional<uint32_t> compressed_uint(std::string_view b, size_t& pos) {
    if (pos >= b.size()) return std::nullopt;
    auto at = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[pos + i])); };
    uint32_t first = at(0);
    // The top bits of the first byte give the length: 0xxxxxxx is one byte, 10xxxxxx two and
    // 110xxxxx four, with the high part first, unlike the little-endian reads above. For example
    // 03 is 3, 80 80 is 128 and C0 00 40 00 is 16384. On failure pos is left where it was.
    if ((first & 0x80) == 0) {
        pos += 1;
        return first;
    }
    if ((first & 0xC0) == 0x80) {
        if (b.size() - pos < 2) return std::nullopt;
        uint32_t v = ((first & 0x3F) << 8) | at(1);
        pos += 2;
        return v;
    }
    if ((first & 0xE0) == 0xC0) {
        if (b.size() - pos < 4) return std::nullopt;
        uint32_t v = ((first & 0x1F) << 24) | (at(1) << 16) | (at(2) << 8) | at(3);
        pos += 4;
        return v;
    }
    // First bytes from 0xE0 up start no number. 0xFF, which marks a null string in attribute
    // values, falls here too, so attribute_args tests for it before calling.
    return std::nullopt;
}

// The numbers are the table numbers of the metadata format. They serve as bit positions in the
// header's mask of present tables and as indexes into schema() and the arrays of Tables, so they
// must not be renumbered.
enum Table : unsigned {
    kModule = 0x00, kTypeRef = 0x01, kTypeDef = 0x02, kFieldPtr = 0x03, kField = 0x04, kMethodPtr = 0x05,
    kMethodDef = 0x06, kParamPtr = 0x07, kParam = 0x08, kInterfaceImpl = 0x09, kMemberRef = 0x0A,
    kConstant = 0x0B, kCustomAttribute = 0x0C, kFieldMarshal = 0x0D, kDeclSecurity = 0x0E, kClassLayout = 0x0F,
    kFieldLayout = 0x10, kStandAloneSig = 0x11, kEventMap = 0x12, kEventPtr = 0x13, kEvent = 0x14,
    kPropertyMap = 0x15, kPropertyPtr = 0x16, kProperty = 0x17, kMethodSemantics = 0x18, kMethodImpl = 0x19,
    kModuleRef = 0x1A, kTypeSpec = 0x1B, kImplMap = 0x1C, kFieldRva = 0x1D, kEncLog = 0x1E, kEncMap = 0x1F,
    kAssembly = 0x20, kAssemblyProcessor = 0x21, kAssemblyOs = 0x22, kAssemblyRef = 0x23,
    kAssemblyRefProcessor = 0x24, kAssemblyRefOs = 0x25, kFile = 0x26, kExportedType = 0x27,
    kManifestResource = 0x28, kNestedClass = 0x29, kGenericParam = 0x2A, kMethodSpec = 0x2B,
    kGenericParamConstraint = 0x2C,
    kTableCount = 0x2D,
};

// Column kinds: fixed widths, heap indexes, simple and coded table indexes.
enum class Col : uint8_t {
    U8x2, U16, U32, Str, Guid, Blob,
    // a simple index into one table: the table follows in `table`
    Idx,
    TypeDefOrRef, HasConstant, HasCustomAttribute, HasFieldMarshal, HasDeclSecurity, MemberRefParent,
    HasSemantics, MethodDefOrRef, MemberForwarded, Implementation, CustomAttributeType, ResolutionScope,
    TypeOrMethodDef,
};

// One column of a table row. Its width in bytes is not fixed here, since for heap and table
// indexes it depends on the file; read_tables works it out.
struct Column {
    Col kind;
    unsigned table = 0;
};

// Describes an index that can point into one of several tables: the low tag_bits of the value
// select an entry of tables by position, and the remaining bits are the row. The order of the list
// is therefore part of the format.
struct Coded {
    unsigned tag_bits;
    std::vector<int> tables;  // -1: a tag no table has
};

const Coded& coded(Col c) {
    static const std::map<Col, Coded> kCoded = {
        {Col::TypeDefOrRef, {2, {kTypeDef, kTypeRef, kTypeSpec}}},
        {Col::HasConstant, {2, {kField, kParam, kProperty}}},
        {Col::HasCustomAttribute,
         {5, {kMethodDef, kField, kTypeRef, kTypeDef, kParam, kInterfaceImpl, kMemberRef, kModule, kDeclSecurity,
              kProperty, kEvent, kStandAloneSig, kModuleRef, kTypeSpec, kAssembly, kAssemblyRef, kFile,
              kExportedType, kManifestResource, kGenericParam, kGenericParamConstraint, kMethodSpec}}},
        {Col::HasFieldMarshal, {1, {kField, kParam}}},
        {Col::HasDeclSecurity, {2, {kTypeDef, kMethodDef, kAssembly}}},
        {Col::MemberRefParent, {3, {kTypeDef, kTypeRef, kModuleRef, kMethodDef, kTypeSpec}}},
        {Col::HasSemantics, {1, {kEvent, kProperty}}},
        {Col::MethodDefOrRef, {1, {kMethodDef, kMemberRef}}},
        {Col::MemberForwarded, {1, {kField, kMethodDef}}},
        {Col::Implementation, {2, {kFile, kAssemblyRef, kExportedType}}},
        {Col::CustomAttributeType, {3, {-1, -1, kMethodDef, kMemberRef, -1}}},
        {Col::ResolutionScope, {2, {kModule, kModuleRef, kAssemblyRef, kTypeRef}}},
        {Col::TypeOrMethodDef, {1, {kTypeDef, kMethodDef}}},
    };
    // Throws for a kind without an entry, so callers must handle the fixed widths, heap indexes
    // and Col::Idx before they ask. A new coded kind needs an entry here as well as in Col.
    return kCoded.at(c);
}

const std::array<std::vector<Column>, kTableCount>& schema() {
    using C = Column;
    // The position in the outer array is the table number and the position in a row is the column
    // number given to Tables::get. Tables that are never looked at must be described too: a wrong
    // column would give a wrong row size and shift the start of the tables after it.
    static const std::array<std::vector<Column>, kTableCount> kSchema = {{
        /*Module*/ {C{Col::U16}, C{Col::Str}, C{Col::Guid}, C{Col::Guid}, C{Col::Guid}},
        /*TypeRef*/ {C{Col::ResolutionScope}, C{Col::Str}, C{Col::Str}},
        /*TypeDef*/
        {C{Col::U32}, C{Col::Str}, C{Col::Str}, C{Col::TypeDefOrRef}, C{Col::Idx, kField}, C{Col::Idx, kMethodDef}},
        /*FieldPtr*/ {C{Col::Idx, kField}},
        /*Field*/ {C{Col::U16}, C{Col::Str}, C{Col::Blob}},
        /*MethodPtr*/ {C{Col::Idx, kMethodDef}},
        /*MethodDef*/ {C{Col::U32}, C{Col::U16}, C{Col::U16}, C{Col::Str}, C{Col::Blob}, C{Col::Idx, kParam}},
        /*ParamPtr*/ {C{Col::Idx, kParam}},
        /*Param*/ {C{Col::U16}, C{Col::U16}, C{Col::Str}},
        /*InterfaceImpl*/ {C{Col::Idx, kTypeDef}, C{Col::TypeDefOrRef}},
        /*MemberRef*/ {C{Col::MemberRefParent}, C{Col::Str}, C{Col::Blob}},
        /*Constant*/ {C{Col::U8x2}, C{Col::HasConstant}, C{Col::Blob}},
        /*CustomAttribute*/ {C{Col::HasCustomAttribute}, C{Col::CustomAttributeType}, C{Col::Blob}},
        /*FieldMarshal*/ {C{Col::HasFieldMarshal}, C{Col::Blob}},
        /*DeclSecurity*/ {C{Col::U16}, C{Col::HasDeclSecurity}, C{Col::Blob}},
        /*ClassLayout*/ {C{Col::U16}, C{Col::U32}, C{Col::Idx, kTypeDef}},
        /*FieldLayout*/ {C{Col::U32}, C{Col::Idx, kField}},
        /*StandAloneSig*/ {C{Col::Blob}},
        /*EventMap*/ {C{Col::Idx, kTypeDef}, C{Col::Idx, kEvent}},
        /*EventPtr*/ {C{Col::Idx, kEvent}},
        /*Event*/ {C{Col::U16}, C{Col::Str}, C{Col::TypeDefOrRef}},
        /*PropertyMap*/ {C{Col::Idx, kTypeDef}, C{Col::Idx, kProperty}},
        /*PropertyPtr*/ {C{Col::Idx, kProperty}},
        /*Property*/ {C{Col::U16}, C{Col::Str}, C{Col::Blob}},
        /*MethodSemantics*/ {C{Col::U16}, C{Col::Idx, kMethodDef}, C{Col::HasSemantics}},
        /*MethodImpl*/ {C{Col::Idx, kTypeDef}, C{Col::MethodDefOrRef}, C{Col::MethodDefOrRef}},
        /*ModuleRef*/ {C{Col::Str}},
        /*TypeSpec*/ {C{Col::Blob}},
        /*ImplMap*/ {C{Col::U16}, C{Col::MemberForwarded}, C{Col::Str}, C{Col::Idx, kModuleRef}},
        /*FieldRVA*/ {C{Col::U32}, C{Col::Idx, kField}},
        /*EncLog*/ {C{Col::U32}, C{Col::U32}},
        /*EncMap*/ {C{Col::U32}},
        /*Assembly*/
        {C{Col::U32}, C{Col::U16}, C{Col::U16}, C{Col::U16}, C{Col::U16}, C{Col::U32}, C{Col::Blob}, C{Col::Str},
         C{Col::Str}},
        /*AssemblyProcessor*/ {C{Col::U32}},
        /*AssemblyOS*/ {C{Col::U32}, C{Col::U32}, C{Col::U32}},
        /*AssemblyRef*/
        {C{Col::U16}, C{Col::U16}, C{Col::U16}, C{Col::U16}, C{Col::U32}, C{Col::Blob}, C{Col::Str}, C{Col::Str},
         C{Col::Blob}},
        /*AssemblyRefProcessor*/ {C{Col::U32}, C{Col::Idx, kAssemblyRef}},
        /*AssemblyRefOS*/ {C{Col::U32}, C{Col::U32}, C{Col::U32}, C{Col::Idx, kAssemblyRef}},
        /*File*/ {C{Col::U32}, C{Col::Str}, C{Col::Blob}},
        /*ExportedType*/ {C{Col::U32}, C{Col::U32}, C{Col::Str}, C{Col::Str}, C{Col::Implementation}},
        /*ManifestResource*/ {C{Col::U32}, C{Col::U32}, C{Col::Str}, C{Col::Implementation}},
        /*NestedClass*/ {C{Col::Idx, kTypeDef}, C{Col::Idx, kTypeDef}},
        /*GenericParam*/ {C{Col::U16}, C{Col::U16}, C{Col::TypeOrMethodDef}, C{Col::Str}},
        /*MethodSpec*/ {C{Col::MethodDefOrRef}, C{Col::Blob}},
        /*GenericParamConstraint*/ {C{Col::Idx, kGenericParam}, C{Col::TypeDefOrRef}},
    }};
    return kSchema;
}

// Rows per table beyond which a file is refused: a table index is 24 bits.
constexpr uint32_t kMaxRows = 1u << 24;
// Strings longer than this are refused (names, GUIDs and versions are short).
constexpr size_t kMaxString = 4096;
// Types and attributes looked at, at most.
constexpr uint32_t kMaxTypes = 1u << 18;

// The decoded layout of the metadata, with views into the caller's bytes, which must outlive it.
// read_tables fills rows first, then widths, row_size and start, which get() combines to reach a
// single value.
struct Tables {
    Bytes strings{{}};
    Bytes blobs{{}};
    std::string_view blob_heap;
    std::string_view string_heap;
    std::array<uint32_t, kTableCount> rows{};
    std::array<uint64_t, kTableCount> start{};  // offset in the #~ stream
    std::array<std::vector<uint8_t>, kTableCount> widths;
    std::array<uint32_t, kTableCount> row_size{};
    std::string_view stream;
    unsigned str_w = 2, guid_w = 2, blob_w = 2;

    // The value of column col of row (1-based) of a table; none when out of range.
    std::optional<uint32_t> get(unsigned table, uint32_t row, size_t col) const {
        if (row == 0 || row > rows[table] || col >= widths[table].size()) return std::nullopt;
        // Rows are counted from 1 and row 0 means no row, hence the row - 1. With a start of 100,
        // a row size of 14 and widths 4, 2, 2, column 2 of row 3 lies at 100 + 28 + 6 = 134.
        uint64_t at = start[table] + uint64_t{row - 1} * row_size[table];
        for (size_t c = 0; c < col; ++c) at += widths[table][c];
        Bytes b(stream);
        auto v = b.le(at, widths[table][col]);
        if (!v) return std::nullopt;
        return static_cast<uint32_t>(*v);
    }

    std::optional<std::string_view> string_at(uint32_t index) const {
        // Index 0 is normally the empty string, but in a missing or empty heap even index 0 gives
        // none, which callers treat as an index out of range.
        if (index >= string_heap.size()) return std::nullopt;
        // The window is one byte longer than the longest allowed string, so that a string of
        // exactly kMaxString bytes still shows its terminator, while a longer one is found to have
        // none.
        std::string_view rest = string_heap.substr(index, kMaxString + 1);
        size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) return std::nullopt;
        return rest.substr(0, nul);
    }

    std::optional<std::string_view> blob_at(uint32_t index) const {
        if (index >= blob_heap.size()) return std::nullopt;
        // A blob starts with its own compressed length. pos moves past that prefix, so the length
        // is compared with what is left after it, and the returned view holds the content alone.
        size_t pos = index;
        auto len = compressed_uint(blob_heap, pos);
        if (!len || *len > blob_heap.size() - pos) return std::nullopt;
        return blob_heap.substr(pos, *len);
    }

    // A coded index split into (table, row); none for a tag no table has.
    std::optional<std::pair<unsigned, uint32_t>> decode(Col kind, uint32_t value) const {
        const Coded& c = coded(kind);
        // For HasCustomAttribute with its 5 tag bits, the value 99 gives tag 99 & 31 = 3, which is
        // TypeDef, and row 99 >> 5 = 3. The row is not checked against the table here; get() or
        // the caller does that.
        uint32_t tag = value & ((1u << c.tag_bits) - 1);
        if (tag >= c.tables.size() || c.tables[tag] < 0) return std::nullopt;
        return std::make_pair(static_cast<unsigned>(c.tables[tag]), value >> c.tag_bits);
    }
};

unsigned index_width(const std::array<uint32_t, kTableCount>& rows, Column col) {
    // An index takes two bytes while the row count of its target table fits: 65535 rows still give
    // 2, 65536 give 4.
    if (col.kind == Col::Idx) return rows[col.table] < (1u << 16) ? 2 : 4;
    const Coded& c = coded(col.kind);
    uint32_t most = 0;
    for (int t : c.tables)
        if (t >= 0) most = std::max(most, rows[static_cast<unsigned>(t)]);
    // The tag takes bits away from the row number, so the largest possible target table decides.
    // With 2 tag bits the limit is 2^14 = 16384 rows, with 5 tag bits it is 2^11 = 2048; from that
    // count on the index is four bytes wide.
    return most < (1u << (16 - c.tag_bits)) ? 2 : 4;
}

Result<Tables> read_tables(std::string_view metadata) {
    Bytes md(metadata);
    if (md.le(0, 4) != 0x424A5342u) return refused("no metadata signature");
    auto version_len = md.le(12, 4);
    if (!version_len || *version_len > 255) return refused("a metadata version of a bad length");
    // The version text is padded to a multiple of four: a length of 10 takes 12 bytes, so the
    // stream count's header starts at 28. The sum is done in 64 bits and cannot wrap.
    uint64_t pos = 16 + ((*version_len + 3) & ~uint64_t{3});
    auto stream_count = md.le(pos + 2, 2);
    if (!stream_count || *stream_count > 16) return refused("a bad number of metadata streams");
    pos += 4;
    Tables t;
    bool have_tables = false;
    for (uint64_t i = 0; i < *stream_count; ++i) {
        auto offset = md.le(pos, 4);
        auto size = md.le(pos + 4, 4);
        if (!offset || !size || !md.has(*offset, *size)) return refused("a stream outside the metadata");
        pos += 8;
        // Takes at most 32 bytes for the name, and fewer near the end of the metadata, because
        // sub() would return nothing at all for a window that does not fit. An empty window has no
        // terminator and is refused below.
        std::string_view name_area = md.sub(pos, std::min<uint64_t>(32, md.size() - std::min<uint64_t>(pos, md.size())));
        size_t nul = name_area.find('\0');
        if (nul == std::string_view::npos) return refused("a stream name without its end");
        std::string_view name = name_area.substr(0, nul);
        // The name and its terminator are padded to four bytes, so "#~" takes 4, "#Blob" 8 and
        // "#Strings" 12. A wrong step here would misread the headers of the streams that follow.
        pos += (nul + 1 + 3) & ~size_t{3};
        std::string_view body = metadata.substr(*offset, *size);
        // Streams with other names are passed over. If a name occurs twice, the later stream
        // replaces the earlier one.
        if (name == "#~") {
            t.stream = body;
            have_tables = true;
        } else if (name == "#-") {
            return refused("uncompressed metadata tables");
        } else if (name == "#Strings") {
            t.string_heap = body;
        } else if (name == "#Blob") {
            t.blob_heap = body;
        }
    }
    if (!have_tables) return refused("no metadata tables");

    Bytes s(t.stream);
    auto heap_sizes = s.le(6, 1);
    auto valid = s.le(8, 8);
    if (!heap_sizes || !valid) return refused("a cut table header");
    if (*heap_sizes & ~0x07u) return refused("unknown heap size flags");
    // One flag bit per heap tells whether indexes into it are four bytes wide instead of two.
    // These widths enter the row sizes below, so they have to be known first.
    t.str_w = (*heap_sizes & 1) ? 4 : 2;
    t.guid_w = (*heap_sizes & 2) ? 4 : 2;
    t.blob_w = (*heap_sizes & 4) ? 4 : 2;
    uint64_t at = 24;
    // The row counts are stored one after another for the set bits alone, so at moves on only when
    // a table is present. A table whose bit is clear keeps the count 0.
    for (unsigned i = 0; i < 64; ++i) {
        if (!((*valid >> i) & 1)) continue;
        auto n = s.le(at, 4);
        if (!n) return refused("cut table row counts");
        at += 4;
        if (*n > kMaxRows) return refused("a table of too many rows");
        if (i < kTableCount) {
            t.rows[i] = static_cast<uint32_t>(*n);
        } else if (*n != 0) {
            // Tables past the last one known here could only come after the
            // ones read, but their sizes are unknown: such a file is not a
            // plugin's.
            return refused("an unknown metadata table");
        }
    }
    // This pass has to wait for all row counts, because a column may index a table with a higher
    // number, and the size of that table decides the column's width.
    const auto& tables = schema();
    for (unsigned i = 0; i < kTableCount; ++i) {
        uint32_t size = 0;
        for (const Column& c : tables[i]) {
            unsigned w = 0;
            switch (c.kind) {
            case Col::U8x2: w = 2; break;
            case Col::U16: w = 2; break;
            case Col::U32: w = 4; break;
            case Col::Str: w = t.str_w; break;
            case Col::Guid: w = t.guid_w; break;
            case Col::Blob: w = t.blob_w; break;
            default: w = index_width(t.rows, c); break;
            }
            t.widths[i].push_back(static_cast<uint8_t>(w));
            size += w;
        }
        t.row_size[i] = size;
        // Tables lie back to back in the order of their numbers. An empty table also gets its
        // widths and a start but takes up no bytes. The product below is 64-bit, as is the running
        // position.
        t.start[i] = at;
        uint64_t bytes = uint64_t{t.rows[i]} * size;
        if (!s.has(at, bytes)) return refused("tables larger than their stream");
        at += bytes;
    }
    return t;
}

std::string full_type_name(std::string_view ns, std::string_view name) {
    return ns.empty() ? std::string(name) : fmt::format("{}.{}", ns, name);
}

// The parameter types of a constructor's signature: 'S' a string, 'I' a
// 32-bit integer or an enum (BepInEx's flags are), '?' anything else.
std::optional<std::string> constructor_params(std::string_view sig) {
    size_t pos = 0;
    // The bit 0x20 marks a signature of an instance method, which a constructor is. The bytes 20
    // 02 01 0E 08 thus read as instance, two parameters, returning void, string, 32-bit integer,
    // and give "SI".
    if (sig.empty() || (static_cast<unsigned char>(sig[0]) & 0x20) == 0) return std::nullopt;
    ++pos;
    auto count = compressed_uint(sig, pos);
    if (!count || *count > 16 || pos >= sig.size() || sig[pos] != 0x01) return std::nullopt;  // returns void
    ++pos;
    std::string out;
    for (uint32_t i = 0; i < *count; ++i) {
        if (pos >= sig.size()) return std::nullopt;
        unsigned char type = static_cast<unsigned char>(sig[pos++]);
        if (type == 0x0E) {
            out += 'S';
        } else if (type == 0x08) {
            out += 'I';
        } else if (type == 0x11) {
            // An enum is followed by a compressed reference to its type, which has to be stepped
            // over to reach the next parameter. Which enum it is does not matter here.
            if (!compressed_uint(sig, pos)) return std::nullopt;
            out += 'I';
        } else {
            out += '?';
            // The text is then shorter than the parameter count, but its '?' makes attribute_args
            // give up on the attribute, so the missing letters are not mistaken for a shorter
            // constructor.
            return out;  // the rest cannot be read without knowing this one
        }
    }
    return out;
}

// One decoded constructor argument. is_string tells which of the other two members counts; text
// stays empty for a null string, whereas an empty string is a present text of length 0.
struct Arg {
    bool is_string = false;
    std::optional<std::string> text;  // none for a null string
    int64_t number = 0;
};

// The fixed arguments of a custom attribute's value blob (II.23.3).
std::optional<std::vector<Arg>> attribute_args(std::string_view blob, std::string_view params) {
    // A value starts with the 16-bit number 1, stored as 01 00. The arguments follow without type
    // marks, so they can be read only with the letters from constructor_params; named arguments
    // after them are ignored.
    if (blob.size() < 2 || blob[0] != 0x01 || blob[1] != 0x00) return std::nullopt;
    size_t pos = 2;
    std::vector<Arg> out;
    for (char p : params) {
        Arg a;
        if (p == 'S') {
            a.is_string = true;
            if (pos >= blob.size()) return std::nullopt;
            if (static_cast<unsigned char>(blob[pos]) == 0xFF) {
                ++pos;
            } else {
                auto len = compressed_uint(blob, pos);
                if (!len || *len > blob.size() - pos || *len > kMaxString) return std::nullopt;
                a.text = std::string(blob.substr(pos, *len));
                pos += *len;
            }
        } else if (p == 'I') {
            if (blob.size() - pos < 4) return std::nullopt;
            // Going through int32_t keeps the sign: FF FF FF FF becomes -1 and not 4294967295.
            // Enum arguments are read as four bytes in the same way.
            a.number = static_cast<int32_t>(Bytes(blob).le(pos, 4).value());
            pos += 4;
        } else {
            return std::nullopt;
        }
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

// head may be just the beginning of the file, as long as it holds the headers, while file_size is
// the size of the whole. The span returned is checked against file_size, so it may lie beyond head
// and be read separately.
Result<MetadataSpan> locate_cli_metadata(std::string_view head, uint64_t file_size) {
    Bytes b(head);
    if (b.le(0, 2) != 0x5A4Du) return refused("no MZ header");
    auto pe = b.le(0x3C, 4);
    if (!pe || b.le(*pe, 4) != 0x00004550u) return refused("no PE header");
    auto sections = b.le(*pe + 6, 2);
    auto optional_size = b.le(*pe + 20, 2);
    if (!sections || !optional_size || *sections == 0 || *sections > 96) return refused("a bad section count");
    const uint64_t opt = *pe + 24;
    auto magic = b.le(opt, 2);
    if (!magic) return refused("a cut optional header");
    uint64_t dirs;
    // The two optional header forms, 32-bit and 64-bit, differ in the size of their fixed part, so
    // the data directories start at 96 or 112. The directory count is the four bytes just before
    // them.
    if (*magic == 0x10B) dirs = opt + 96;
    else if (*magic == 0x20B) dirs = opt + 112;
    else return refused("an unknown optional header");
    auto dir_count = b.le(dirs - 4, 4);
    // The CLI header is directory entry 14, so at least 15 entries must be declared, and all 15
    // must also fit within the stated size of the optional header.
    if (!dir_count || *dir_count < 15 || dirs + 15 * 8 > opt + *optional_size) return refused("no CLI header entry");
    auto cli_rva = b.le(dirs + 14 * 8, 4);
    auto cli_size = b.le(dirs + 14 * 8 + 4, 4);
    if (!cli_rva || !cli_size || *cli_rva == 0 || *cli_size < 72) return refused("no CLI header");

    const uint64_t table = opt + *optional_size;
    // This check covers all section headers of 40 bytes each, which is why file_offset may
    // dereference its reads without testing them.
    if (!b.has(table, *sections * 40)) return refused("section headers past the file's start");
    auto file_offset = [&](uint64_t rva, uint64_t n) -> std::optional<uint64_t> {
        for (uint64_t i = 0; i < *sections; ++i) {
            uint64_t s = table + i * 40;
            uint64_t va = *b.le(s + 12, 4);
            uint64_t raw_size = *b.le(s + 16, 4);
            uint64_t raw = *b.le(s + 20, 4);
            // Maps a memory address to a file position through the first section whose stored
            // bytes hold the whole range. With a section at address 0x2000 stored from 0x200,
            // address 0x2008 becomes 0x208. The stored size is used, since bytes beyond it are not
            // in the file.
            if (rva >= va && rva - va < raw_size && n <= raw_size - (rva - va)) {
                uint64_t off = raw + (rva - va);
                if (off > file_size || n > file_size - off) return std::nullopt;
                return off;
            }
        }
        return std::nullopt;
    };
    auto cli = file_offset(*cli_rva, 72);
    if (!cli) return refused("a CLI header outside the file");
    // The CLI header must lie in the bytes given too: it is read from them.
    auto md_rva = b.le(*cli + 8, 4);
    auto md_size = b.le(*cli + 12, 4);
    if (!md_rva || !md_size) return refused("a CLI header past the file's start");
    if (*md_size < 32 || *md_size > kMaxMetadataBytes) return refused("metadata of a bad size");
    auto md = file_offset(*md_rva, *md_size);
    if (!md) return refused("metadata outside the file");
    return MetadataSpan{*md, *md_size};
}

Result<AssemblyPlugins> read_metadata_plugins(std::string_view metadata) {
    VORDA_TRY_ASSIGN(Tables t, read_tables(metadata));
    // Bounds the memory and work below, which grow with the number of types and attributes.
    if (t.rows[kTypeDef] > kMaxTypes || t.rows[kCustomAttribute] > kMaxTypes) return refused("too many types");
    auto str = [&](unsigned table, uint32_t row, size_t col) -> std::optional<std::string_view> {
        auto idx = t.get(table, row, col);
        if (!idx) return std::nullopt;
        return t.string_at(*idx);
    };

    AssemblyPlugins out;
    if (t.rows[kAssembly] > 0) {
        auto name = str(kAssembly, 1, 7);
        if (!name) return refused("a string index out of range");
        out.assembly = std::string(*name);
    }

    // Nested types name no namespace of their own: their outer type's counts.
    std::vector<bool> nested(t.rows[kTypeDef] + 1, false);
    for (uint32_t r = 1; r <= t.rows[kNestedClass]; ++r) {
        auto inner = t.get(kNestedClass, r, 0);
        if (!inner || *inner == 0 || *inner > t.rows[kTypeDef]) return refused("a nested type out of range");
        nested[*inner] = true;
    }
    std::vector<std::string> type_names(t.rows[kTypeDef] + 1);
    // The first method row of each type, to find the type of a constructor.
    std::vector<uint32_t> method_start(t.rows[kTypeDef] + 2, t.rows[kMethodDef] + 1);
    for (uint32_t r = 1; r <= t.rows[kTypeDef]; ++r) {
        auto name = str(kTypeDef, r, 1);
        auto ns = str(kTypeDef, r, 2);
        auto methods = t.get(kTypeDef, r, 5);
        if (!name || !ns || !methods) return refused("a string index out of range");
        // One past the last method is allowed: a type without methods at the end of the table
        // points there.
        if (*methods == 0 || *methods > t.rows[kMethodDef] + 1) return refused("a method list out of range");
        method_start[r] = *methods;
        type_names[r] = full_type_name(*ns, *name);
        // The name is stored before this skip on purpose, since a nested type can still carry a
        // plugin attribute and its name is looked up later.
        if (nested[r] || *name == "<Module>" || name->empty()) continue;
        if (!ns->empty()) out.namespaces.emplace_back(*ns);
        else if (name->find('<') == std::string_view::npos) out.global_types.emplace_back(*name);
    }
    for (auto* v : {&out.namespaces, &out.global_types}) {
        std::sort(v->begin(), v->end());
        v->erase(std::unique(v->begin(), v->end()), v->end());
    }
    // type_of_method searches method_start by halving, which gives a meaningless owner unless the
    // starts never decrease. Equal starts are fine and mean that the earlier type has no methods.
    for (uint32_t r = 2; r <= t.rows[kTypeDef]; ++r)
        if (method_start[r] < method_start[r - 1]) return refused("method lists out of order");
    auto type_of_method = [&](uint32_t method) -> uint32_t {
        // The owner is the last type whose method list starts at or before it.
        auto first = method_start.begin() + 1;
        auto last = method_start.begin() + 1 + t.rows[kTypeDef];
        // The distance is itself the 1-based type row. With starts 1, 4, 4, method 2 belongs to
        // type 1 and method 4 to type 3, type 2 being empty. A method before the first start gives
        // 0, no type.
        return static_cast<uint32_t>(std::upper_bound(first, last, method) - first);
    };

    enum class Kind { Plugin, Dependency, Incompatibility };
    struct Found {
        uint32_t type;
        Kind kind;
        std::vector<Arg> args;
        std::string params;
    };
    std::vector<Found> found;
    // Keyed by the constructor's table and row, because many attributes can share one constructor.
    // An entry without a value is a result too: it records that this constructor is not one of the
    // three BepInEx attributes.
    std::map<std::pair<unsigned, uint32_t>, std::optional<std::pair<Kind, std::string>>> ctor_cache;
    for (uint32_t r = 1; r <= t.rows[kCustomAttribute]; ++r) {
        auto parent = t.get(kCustomAttribute, r, 0);
        auto type = t.get(kCustomAttribute, r, 1);
        auto value = t.get(kCustomAttribute, r, 2);
        if (!parent || !type || !value) return refused("a cut attribute");
        // Done before the owner is looked at, so a bad blob index refuses the file even when the
        // attribute sits on something other than a type.
        if (!t.blob_at(*value)) return refused("a blob index out of range");
        auto owner = t.decode(Col::HasCustomAttribute, *parent);
        if (!owner || owner->first != kTypeDef) continue;
        if (owner->second == 0 || owner->second > t.rows[kTypeDef]) return refused("an attribute of no type");
        auto ctor = t.decode(Col::CustomAttributeType, *type);
        if (!ctor) return refused("an attribute of no constructor");
        auto cached = ctor_cache.find(*ctor);
        if (cached == ctor_cache.end()) {
            // The attribute's class and the constructor's signature, from a
            // reference into another assembly or a method of this one.
            std::optional<std::string_view> ns, name, sig;
            if (ctor->first == kMemberRef) {
                auto cls = t.get(kMemberRef, ctor->second, 0);
                auto sig_index = t.get(kMemberRef, ctor->second, 2);
                if (!cls || !sig_index) return refused("an attribute constructor out of range");
                sig = t.blob_at(*sig_index);
                // A parent in any other table leaves ns and name unset, so the constructor is
                // cached as not of interest instead of refusing the file.
                auto parent_ref = t.decode(Col::MemberRefParent, *cls);
                if (parent_ref && parent_ref->first == kTypeRef) {
                    ns = str(kTypeRef, parent_ref->second, 2);
                    name = str(kTypeRef, parent_ref->second, 1);
                    if (!ns || !name) return refused("an attribute class out of range");
                } else if (parent_ref && parent_ref->first == kTypeDef) {
                    ns = str(kTypeDef, parent_ref->second, 2);
                    name = str(kTypeDef, parent_ref->second, 1);
                    if (!ns || !name) return refused("an attribute class out of range");
                }
            } else {
                if (ctor->second == 0 || ctor->second > t.rows[kMethodDef])
                    return refused("an attribute constructor out of range");
                auto sig_index = t.get(kMethodDef, ctor->second, 4);
                if (!sig_index) return refused("an attribute constructor out of range");
                sig = t.blob_at(*sig_index);
                if (uint32_t cls = type_of_method(ctor->second)) {
                    ns = str(kTypeDef, cls, 2);
                    name = str(kTypeDef, cls, 1);
                }
            }
            if (!sig) return refused("a blob index out of range");
            std::optional<std::pair<Kind, std::string>> what;
            // The class is recognised by namespace and name alone; the assembly it is referenced
            // from is not compared.
            if (ns && name && *ns == "BepInEx") {
                auto params = constructor_params(*sig);
                if (params && *name == "BepInPlugin") what.emplace(Kind::Plugin, *params);
                else if (params && *name == "BepInDependency") what.emplace(Kind::Dependency, *params);
                else if (params && *name == "BepInIncompatibility") what.emplace(Kind::Incompatibility, *params);
            }
            cached = ctor_cache.emplace(*ctor, what).first;
        }
        if (!cached->second) continue;
        auto blob = t.blob_at(*value);
        if (!blob) return refused("a blob index out of range");
        auto args = attribute_args(*blob, cached->second->second);
        if (!args) continue;  // a form BepInEx does not read either
        found.push_back(Found{owner->second, cached->second->first, std::move(*args), cached->second->second});
    }

    auto text = [](const std::vector<Arg>& a, size_t i) -> std::string {
        return i < a.size() && a[i].is_string && a[i].text ? *a[i].text : std::string();
    };
    // Plugins are collected in a pass of their own, because a type's dependency attributes may
    // come before its plugin attribute. The map holds positions rather than pointers, as the
    // vector may move its elements while it grows.
    std::map<uint32_t, size_t> plugin_of_type;
    std::vector<uint32_t> plugin_types;
    for (const Found& f : found) {
        // The first usable plugin attribute of a type wins. One with an empty guid is dropped
        // below without being entered in the map, so a later one on the same type can still count.
        if (f.kind != Kind::Plugin || f.params != "SSS" || plugin_of_type.count(f.type)) continue;
        DeclaredPlugin p;
        p.guid = text(f.args, 0);
        p.name = text(f.args, 1);
        p.version = text(f.args, 2);
        p.type = type_names[f.type];
        if (p.guid.empty()) continue;
        plugin_of_type[f.type] = out.plugins.size();
        out.plugins.push_back(std::move(p));
    }
    for (const Found& f : found) {
        auto it = plugin_of_type.find(f.type);
        // Dependencies and incompatibilities on a type that is not a listed plugin are dropped.
        if (it == plugin_of_type.end()) continue;
        DeclaredPlugin& p = out.plugins[it->second];
        std::string guid = text(f.args, 0);
        if (guid.empty()) continue;
        if (f.kind == Kind::Dependency) {
            DeclaredDependency d{guid, false, {}};
            // args has one entry for each letter of params, so "SI" guarantees a second one. In
            // BepInEx's dependency flags 1 is hard and 2 is soft: a value of 1 leaves soft false,
            // 2 or 3 sets it. The forms "S" and "SS" stay hard.
            if (f.params == "SI") d.soft = (f.args[1].number & 2) != 0;
            else if (f.params == "SS") d.min_version = text(f.args, 1);
            else if (f.params != "S") continue;
            p.dependencies.push_back(std::move(d));
        } else if (f.kind == Kind::Incompatibility && f.params == "S") {
            p.incompatibilities.push_back(std::move(guid));
        }
    }
    return out;
}

// With the whole file given, its size serves as both limits, so the located span lies within file
// and substr cannot go out of range.
Result<AssemblyPlugins> read_assembly_plugins(std::string_view file) {
    VORDA_TRY_ASSIGN(MetadataSpan span, locate_cli_metadata(file, file.size()));
    return read_metadata_plugins(file.substr(span.offset, span.size));
}

}  // namespace vorda
