// libcrypto loaded when the first SHA-256 digest is made, not at start: the
// desktop program links this file in place of libcrypto, so the large library
// is not mapped and relocated before main() runs.
//
// Each function the library's digest code calls is defined here with
// OpenSSL's own signature and forwards to the real one, found with dlsym after
// a single dlopen; the list below is every libcrypto function the program
// calls. The definitions are hidden, so the loaded libcrypto (and libcurl's
// TLS, which loads it too) never binds its own calls to these.
//
// A digest has no way to fail: without libcrypto the program would report
// wrong digests as right ones. So, as the dynamic loader does when a library
// the program needs is missing, it says why and ends with status 127.
#include "gui/on_demand_library.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>

#define VORDA_CRYPTO_SHIM extern "C" __attribute__((visibility("hidden")))

namespace {

struct CryptoApi {
    decltype(&::EVP_MD_fetch) md_fetch;
    decltype(&::EVP_sha256) sha256;
    decltype(&::EVP_MD_CTX_new) ctx_new;
    decltype(&::EVP_MD_CTX_free) ctx_free;
    decltype(&::EVP_DigestInit_ex) digest_init;
    decltype(&::EVP_DigestUpdate) digest_update;
    decltype(&::EVP_DigestFinal_ex) digest_final;
};

bool load(vorda::OnDemandLibrary& lib, CryptoApi& a) {
    return lib.open("libcrypto.so.3") && lib.find("EVP_MD_fetch", a.md_fetch) && lib.find("EVP_sha256", a.sha256) &&
           lib.find("EVP_MD_CTX_new", a.ctx_new) && lib.find("EVP_MD_CTX_free", a.ctx_free) &&
           lib.find("EVP_DigestInit_ex", a.digest_init) && lib.find("EVP_DigestUpdate", a.digest_update) &&
           lib.find("EVP_DigestFinal_ex", a.digest_final);
}

constinit vorda::OnDemandApi<CryptoApi> g_crypto{"libcrypto", load};

const CryptoApi& api() {
    if (const CryptoApi* a = g_crypto.get()) return *a;
    std::fprintf(stderr, "Error: %s\n", g_crypto.error().c_str());
    std::fflush(stderr);
    _exit(127);
}

}  // namespace

VORDA_CRYPTO_SHIM EVP_MD* EVP_MD_fetch(OSSL_LIB_CTX* ctx, const char* algorithm, const char* properties) {
    return api().md_fetch(ctx, algorithm, properties);
}

VORDA_CRYPTO_SHIM const EVP_MD* EVP_sha256(void) { return api().sha256(); }
VORDA_CRYPTO_SHIM EVP_MD_CTX* EVP_MD_CTX_new(void) { return api().ctx_new(); }
VORDA_CRYPTO_SHIM void EVP_MD_CTX_free(EVP_MD_CTX* ctx) { api().ctx_free(ctx); }

VORDA_CRYPTO_SHIM int EVP_DigestInit_ex(EVP_MD_CTX* ctx, const EVP_MD* type, ENGINE* impl) {
    return api().digest_init(ctx, type, impl);
}

VORDA_CRYPTO_SHIM int EVP_DigestUpdate(EVP_MD_CTX* ctx, const void* data, size_t n) {
    return api().digest_update(ctx, data, n);
}

VORDA_CRYPTO_SHIM int EVP_DigestFinal_ex(EVP_MD_CTX* ctx, unsigned char* md, unsigned int* size) {
    return api().digest_final(ctx, md, size);
}
