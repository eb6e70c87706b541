// ICU's common library loaded when the first text needs it, not at start: the
// desktop program links this file in place of libicuuc, so neither it nor its
// 30 MB data library is mapped before main() runs or while the program idles.
//
// Each function the library's text code calls is defined here under ICU's own
// (versioned) name and signature and forwards to the real one, found with
// dlsym after a single dlopen; the list below is every ICU function the
// program calls. The definitions are hidden, so the loaded library never
// binds its own calls to these. The case mappings of an ASCII character are
// answered here without loading anything: glob patterns fold every character
// of every path they match, and most of those are ASCII.
//
// When the library cannot be loaded, the case mappings leave non-ASCII
// characters as they are and the string functions fail with
// U_FILE_ACCESS_ERROR (the callers then fall back to ASCII lower-casing).
#include "gui/on_demand_library.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/uvernum.h>


#define VORDA_ICU_SHIM extern "C" __attribute__((visibility("hidden")))
// The versioned name ICU's headers give a function ("u_tolower_72").
#define VORDA_ICU_NAME(f) VORDA_ICU_NAME_(f)
#define VORDA_ICU_NAME_(f) #f

namespace {

struct IcuApi {
    decltype(&::u_foldCase) fold_case;
    decltype(&::u_tolower) to_lower;
    decltype(&::u_toupper) to_upper;
    decltype(&::u_strFromUTF8WithSub) str_from_utf8_with_sub;
    decltype(&::u_strToUTF8) str_to_utf8;
    decltype(&::u_strToLower) str_to_lower;
};

bool load(vorda::OnDemandLibrary& lib, IcuApi& a) {
    return lib.open("libicuuc.so." U_ICU_VERSION_SHORT) &&
           (lib.find(VORDA_ICU_NAME(u_foldCase), a.fold_case) & lib.find(VORDA_ICU_NAME(u_tolower), a.to_lower) &
            lib.find(VORDA_ICU_NAME(u_toupper), a.to_upper) &
            lib.find(VORDA_ICU_NAME(u_strFromUTF8WithSub), a.str_from_utf8_with_sub) &
            lib.find(VORDA_ICU_NAME(u_strToUTF8), a.str_to_utf8) &
            lib.find(VORDA_ICU_NAME(u_strToLower), a.str_to_lower));
}

constinit vorda::OnDemandApi<IcuApi> g_icu{"ICU", load};

// The real functions, or null when ICU cannot be used.
const IcuApi* api() { return g_icu.get(); }

bool is_ascii(UChar32 c) { return c >= 0 && c < 0x80; }

UChar32 ascii_lower(UChar32 c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }
UChar32 ascii_upper(UChar32 c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }

bool failed_before(UErrorCode* e) { return e == nullptr || U_FAILURE(*e); }

}  // namespace

VORDA_ICU_SHIM UChar32 u_foldCase(UChar32 c, uint32_t options) {
    // ASCII folds to lower case; only the Turkic option treats 'I' apart.
    if (is_ascii(c) && (c != 'I' || (options & U_FOLD_CASE_EXCLUDE_SPECIAL_I) == 0)) return ascii_lower(c);
    const IcuApi* a = api();
    return a ? a->fold_case(c, options) : c;
}

VORDA_ICU_SHIM UChar32 u_tolower(UChar32 c) {
    if (is_ascii(c)) return ascii_lower(c);
    const IcuApi* a = api();
    return a ? a->to_lower(c) : c;
}

VORDA_ICU_SHIM UChar32 u_toupper(UChar32 c) {
    if (is_ascii(c)) return ascii_upper(c);
    const IcuApi* a = api();
    return a ? a->to_upper(c) : c;
}

VORDA_ICU_SHIM UChar* u_strFromUTF8WithSub(UChar* dest, int32_t capacity, int32_t* length, const char* src,
                                           int32_t src_length, UChar32 sub, int32_t* subs, UErrorCode* e) {
    if (failed_before(e)) return nullptr;
    const IcuApi* a = api();
    if (!a) {
        *e = U_FILE_ACCESS_ERROR;
        return nullptr;
    }
    return a->str_from_utf8_with_sub(dest, capacity, length, src, src_length, sub, subs, e);
}

VORDA_ICU_SHIM char* u_strToUTF8(char* dest, int32_t capacity, int32_t* length, const UChar* src, int32_t src_length,
                                 UErrorCode* e) {
    if (failed_before(e)) return nullptr;
    const IcuApi* a = api();
    if (!a) {
        *e = U_FILE_ACCESS_ERROR;
        return nullptr;
    }
    return a->str_to_utf8(dest, capacity, length, src, src_length, e);
}

VORDA_ICU_SHIM int32_t u_strToLower(UChar* dest, int32_t capacity, const UChar* src, int32_t src_length,
                                    const char* locale, UErrorCode* e) {
    if (failed_before(e)) return 0;
    const IcuApi* a = api();
    if (!a) {
        *e = U_FILE_ACCESS_ERROR;
        return 0;
    }
    return a->str_to_lower(dest, capacity, src, src_length, locale, e);
}
