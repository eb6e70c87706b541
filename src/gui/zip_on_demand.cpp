// libzip loaded when the first archive is read or written, not at start: the
// desktop program links this file in place of libzip, so neither it nor the
// libraries it needs (libcrypto, libbz2) are mapped before main() runs.
//
// Each function the library's archive code calls is defined here with
// libzip's own signature and forwards to the real one, found with dlsym after
// a single dlopen; the list below is every libzip function the program calls.
// The definitions are hidden, so the loaded libzip never binds its own calls
// to these. When libzip cannot be loaded, opening an archive fails and its
// error text says why, so the callers report it like any other archive that
// cannot be opened.
#include "gui/on_demand_library.hpp"

// Declared without libzip's default visibility: the definitions below are hidden.
#define ZIP_EXTERN
#include <zip.h>

#include <string>

#define VORDA_ZIP_SHIM extern "C" __attribute__((visibility("hidden")))

namespace {

struct ZipApi {
    decltype(&::zip_open) open;
    decltype(&::zip_close) close;
    decltype(&::zip_discard) discard;
    decltype(&::zip_strerror) strerror;
    decltype(&::zip_get_error) get_error;
    decltype(&::zip_error_init_with_code) error_init_with_code;
    decltype(&::zip_error_code_system) error_code_system;
    decltype(&::zip_error_strerror) error_strerror;
    decltype(&::zip_error_fini) error_fini;
    decltype(&::zip_get_num_entries) get_num_entries;
    decltype(&::zip_get_name) get_name;
    decltype(&::zip_stat_init) stat_init;
    decltype(&::zip_stat_index) stat_index;
    decltype(&::zip_file_get_external_attributes) file_get_external_attributes;
    decltype(&::zip_fopen_index) fopen_index;
    decltype(&::zip_fread) fread;
    decltype(&::zip_fclose) fclose;
    decltype(&::zip_file_strerror) file_strerror;
    decltype(&::zip_source_buffer) source_buffer;
    decltype(&::zip_source_free) source_free;
    decltype(&::zip_file_add) file_add;
    decltype(&::zip_set_file_compression) set_file_compression;
    decltype(&::zip_file_set_dostime) file_set_dostime;
};

bool load(vorda::OnDemandLibrary& lib, ZipApi& a) {
    return lib.open(VORDA_LIBZIP_SONAME) &&
           (lib.find("zip_open", a.open) & lib.find("zip_close", a.close) & lib.find("zip_discard", a.discard) &
            lib.find("zip_strerror", a.strerror) & lib.find("zip_get_error", a.get_error) &
            lib.find("zip_error_init_with_code", a.error_init_with_code) &
            lib.find("zip_error_code_system", a.error_code_system) &
            lib.find("zip_error_strerror", a.error_strerror) & lib.find("zip_error_fini", a.error_fini) &
            lib.find("zip_get_num_entries", a.get_num_entries) & lib.find("zip_get_name", a.get_name) &
            lib.find("zip_stat_init", a.stat_init) & lib.find("zip_stat_index", a.stat_index) &
            lib.find("zip_file_get_external_attributes", a.file_get_external_attributes) &
            lib.find("zip_fopen_index", a.fopen_index) & lib.find("zip_fread", a.fread) &
            lib.find("zip_fclose", a.fclose) & lib.find("zip_file_strerror", a.file_strerror) &
            lib.find("zip_source_buffer", a.source_buffer) & lib.find("zip_source_free", a.source_free) &
            lib.find("zip_file_add", a.file_add) & lib.find("zip_set_file_compression", a.set_file_compression) &
            lib.find("zip_file_set_dostime", a.file_set_dostime));
}

constinit vorda::OnDemandApi<ZipApi> g_zip{"libzip", load};

// The real functions, or null when libzip cannot be used.
const ZipApi* api() { return g_zip.get(); }

}  // namespace

// Without libzip no archive is ever opened: the functions below that take an
// archive or one of its files are only reached with one libzip made.

VORDA_ZIP_SHIM zip_t* zip_open(const char* path, int flags, int* error) {
    const ZipApi* a = api();
    if (a) return a->open(path, flags, error);
    if (error) *error = ZIP_ER_INTERNAL;
    return nullptr;
}

VORDA_ZIP_SHIM int zip_close(zip_t* z) { return api()->close(z); }
VORDA_ZIP_SHIM void zip_discard(zip_t* z) { api()->discard(z); }
VORDA_ZIP_SHIM const char* zip_strerror(zip_t* z) { return api()->strerror(z); }
VORDA_ZIP_SHIM zip_error_t* zip_get_error(zip_t* z) { return api()->get_error(z); }

// The error of a failed zip_open: without libzip, its text is why libzip
// could not be loaded.
VORDA_ZIP_SHIM void zip_error_init_with_code(zip_error_t* e, int code) {
    if (const ZipApi* a = api()) {
        a->error_init_with_code(e, code);
        return;
    }
    e->zip_err = code;
    e->sys_err = 0;
    e->str = nullptr;
}

VORDA_ZIP_SHIM int zip_error_code_system(const zip_error_t* e) {
    const ZipApi* a = api();
    return a ? a->error_code_system(e) : 0;
}

VORDA_ZIP_SHIM const char* zip_error_strerror(zip_error_t* e) {
    const ZipApi* a = api();
    return a ? a->error_strerror(e) : g_zip.error().c_str();
}

VORDA_ZIP_SHIM void zip_error_fini(zip_error_t* e) {
    if (const ZipApi* a = api()) a->error_fini(e);
}

VORDA_ZIP_SHIM zip_int64_t zip_get_num_entries(zip_t* z, zip_flags_t flags) {
    return api()->get_num_entries(z, flags);
}

VORDA_ZIP_SHIM const char* zip_get_name(zip_t* z, zip_uint64_t index, zip_flags_t flags) {
    return api()->get_name(z, index, flags);
}

VORDA_ZIP_SHIM void zip_stat_init(zip_stat_t* st) {
    if (const ZipApi* a = api()) a->stat_init(st);
}

VORDA_ZIP_SHIM int zip_stat_index(zip_t* z, zip_uint64_t index, zip_flags_t flags, zip_stat_t* st) {
    return api()->stat_index(z, index, flags, st);
}

VORDA_ZIP_SHIM int zip_file_get_external_attributes(zip_t* z, zip_uint64_t index, zip_flags_t flags,
                                                    zip_uint8_t* opsys, zip_uint32_t* attributes) {
    return api()->file_get_external_attributes(z, index, flags, opsys, attributes);
}

VORDA_ZIP_SHIM zip_file_t* zip_fopen_index(zip_t* z, zip_uint64_t index, zip_flags_t flags) {
    return api()->fopen_index(z, index, flags);
}

VORDA_ZIP_SHIM zip_int64_t zip_fread(zip_file_t* f, void* buf, zip_uint64_t n) { return api()->fread(f, buf, n); }
VORDA_ZIP_SHIM int zip_fclose(zip_file_t* f) { return api()->fclose(f); }
VORDA_ZIP_SHIM const char* zip_file_strerror(zip_file_t* f) { return api()->file_strerror(f); }

VORDA_ZIP_SHIM zip_source_t* zip_source_buffer(zip_t* z, const void* data, zip_uint64_t n, int freep) {
    return api()->source_buffer(z, data, n, freep);
}

VORDA_ZIP_SHIM void zip_source_free(zip_source_t* s) {
    if (const ZipApi* a = api()) a->source_free(s);
}

VORDA_ZIP_SHIM zip_int64_t zip_file_add(zip_t* z, const char* name, zip_source_t* s, zip_flags_t flags) {
    return api()->file_add(z, name, s, flags);
}

VORDA_ZIP_SHIM int zip_set_file_compression(zip_t* z, zip_uint64_t index, zip_int32_t method, zip_uint32_t level) {
    return api()->set_file_compression(z, index, method, level);
}

VORDA_ZIP_SHIM int zip_file_set_dostime(zip_t* z, zip_uint64_t index, zip_uint16_t time, zip_uint16_t date,
                                        zip_flags_t flags) {
    return api()->file_set_dostime(z, index, time, date, flags);
}
