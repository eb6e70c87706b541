// libcurl loaded when the first transfer needs it, not at start: the desktop
// program links this file in place of libcurl. libcurl and the thirty-odd
// libraries it needs (TLS, Kerberos, LDAP, SSH, ...) would otherwise all be
// mapped and relocated before main() runs, and the window's first frame would
// wait for them although it makes no request.
//
// Each function the HTTP client calls is defined here with libcurl's own
// signature and forwards to the real one, found with dlsym after a single
// dlopen. The definitions are hidden, so the loaded libcurl never binds its
// own calls to these. The HTTP client calls nothing of curl until its first
// transfer, so making a client loads nothing. When libcurl cannot be loaded,
// curl_global_init fails and curl_easy_strerror says why, so the client
// reports it like any other start-up failure of the library.
#define CURL_DISABLE_TYPECHECK 1
#include "gui/on_demand_library.hpp"

#include <curl/curl.h>

#include <cstdarg>
#include <string>

#define VORDA_CURL_SHIM extern "C" __attribute__((visibility("hidden")))

namespace {

struct CurlApi {
    decltype(&::curl_global_init) global_init;
    decltype(&::curl_free) free;
    decltype(&::curl_easy_strerror) easy_strerror;
    decltype(&::curl_easy_init) easy_init;
    decltype(&::curl_easy_cleanup) easy_cleanup;
    decltype(&::curl_easy_reset) easy_reset;
    decltype(&::curl_easy_setopt) easy_setopt;
    decltype(&::curl_easy_getinfo) easy_getinfo;
    decltype(&::curl_slist_append) slist_append;
    decltype(&::curl_slist_free_all) slist_free_all;
    decltype(&::curl_share_init) share_init;
    decltype(&::curl_share_setopt) share_setopt;
    decltype(&::curl_share_cleanup) share_cleanup;
    decltype(&::curl_multi_init) multi_init;
    decltype(&::curl_multi_cleanup) multi_cleanup;
    decltype(&::curl_multi_add_handle) multi_add_handle;
    decltype(&::curl_multi_remove_handle) multi_remove_handle;
    decltype(&::curl_multi_perform) multi_perform;
    decltype(&::curl_multi_poll) multi_poll;
    decltype(&::curl_multi_info_read) multi_info_read;
    decltype(&::curl_url) url;
    decltype(&::curl_url_cleanup) url_cleanup;
    decltype(&::curl_url_get) url_get;
    decltype(&::curl_url_set) url_set;
};

bool load(vorda::OnDemandLibrary& lib, CurlApi& a) {
    return lib.open("libcurl.so.4") &&
           (lib.find("curl_global_init", a.global_init) & lib.find("curl_free", a.free) &
            lib.find("curl_easy_strerror", a.easy_strerror) & lib.find("curl_easy_init", a.easy_init) &
            lib.find("curl_easy_cleanup", a.easy_cleanup) & lib.find("curl_easy_reset", a.easy_reset) &
            lib.find("curl_easy_setopt", a.easy_setopt) & lib.find("curl_easy_getinfo", a.easy_getinfo) &
            lib.find("curl_slist_append", a.slist_append) &
            lib.find("curl_slist_free_all", a.slist_free_all) & lib.find("curl_share_init", a.share_init) &
            lib.find("curl_share_setopt", a.share_setopt) & lib.find("curl_share_cleanup", a.share_cleanup) &
            lib.find("curl_multi_init", a.multi_init) & lib.find("curl_multi_cleanup", a.multi_cleanup) &
            lib.find("curl_multi_add_handle", a.multi_add_handle) &
            lib.find("curl_multi_remove_handle", a.multi_remove_handle) &
            lib.find("curl_multi_perform", a.multi_perform) & lib.find("curl_multi_poll", a.multi_poll) &
            lib.find("curl_multi_info_read", a.multi_info_read) & lib.find("curl_url", a.url) &
            lib.find("curl_url_cleanup", a.url_cleanup) & lib.find("curl_url_get", a.url_get) &
            lib.find("curl_url_set", a.url_set));
}

constinit vorda::OnDemandApi<CurlApi> g_curl{"libcurl", load};

// The handle curl_url_get reads: const since curl 8, not in curl 7. The
// forwarding definition takes the type the installed release declares.
template <class F>
struct FirstParameter;
template <class R, class P, class... Rest>
struct FirstParameter<R(P, Rest...)> {
    using type = P;
};
using UrlGetHandle = FirstParameter<decltype(::curl_url_get)>::type;

// The real functions, or null when libcurl cannot be used.
const CurlApi* api() { return g_curl.get(); }

}  // namespace

VORDA_CURL_SHIM CURLcode curl_global_init(long flags) {
    const CurlApi* a = api();
    return a ? a->global_init(flags) : CURLE_FAILED_INIT;
}

VORDA_CURL_SHIM const char* curl_easy_strerror(CURLcode code) {
    const CurlApi* a = api();
    return a ? a->easy_strerror(code) : g_curl.error().c_str();
}

VORDA_CURL_SHIM void curl_free(void* p) {
    if (const CurlApi* a = api()) a->free(p);
}

VORDA_CURL_SHIM CURL* curl_easy_init(void) {
    const CurlApi* a = api();
    return a ? a->easy_init() : nullptr;
}

VORDA_CURL_SHIM void curl_easy_cleanup(CURL* h) {
    if (const CurlApi* a = api()) a->easy_cleanup(h);
}

VORDA_CURL_SHIM void curl_easy_reset(CURL* h) {
    if (const CurlApi* a = api()) a->easy_reset(h);
}

// The option's number tells the type of its one argument, as libcurl itself
// reads it: long, object pointer, function pointer, curl_off_t, blob pointer.
VORDA_CURL_SHIM CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
    const CurlApi* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, option);
    CURLcode rc;
    if (option < CURLOPTTYPE_OBJECTPOINT)
        rc = a->easy_setopt(h, option, va_arg(ap, long));
    else if (option < CURLOPTTYPE_FUNCTIONPOINT)
        rc = a->easy_setopt(h, option, va_arg(ap, void*));
    else if (option < CURLOPTTYPE_OFF_T)
        rc = a->easy_setopt(h, option, va_arg(ap, void (*)()));
    else if (option < CURLOPTTYPE_BLOB)
        rc = a->easy_setopt(h, option, va_arg(ap, curl_off_t));
    else
        rc = a->easy_setopt(h, option, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

// Every piece of information is written through one pointer.
VORDA_CURL_SHIM CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
    const CurlApi* a = api();
    if (!a) return CURLE_FAILED_INIT;
    va_list ap;
    va_start(ap, info);
    CURLcode rc = a->easy_getinfo(h, info, va_arg(ap, void*));
    va_end(ap);
    return rc;
}

VORDA_CURL_SHIM curl_slist* curl_slist_append(curl_slist* list, const char* line) {
    const CurlApi* a = api();
    return a ? a->slist_append(list, line) : nullptr;
}

VORDA_CURL_SHIM void curl_slist_free_all(curl_slist* list) {
    if (const CurlApi* a = api()) a->slist_free_all(list);
}

VORDA_CURL_SHIM CURLSH* curl_share_init(void) {
    const CurlApi* a = api();
    return a ? a->share_init() : nullptr;
}

// What to share (an int), the lock functions, or their user data.
VORDA_CURL_SHIM CURLSHcode curl_share_setopt(CURLSH* share, CURLSHoption option, ...) {
    const CurlApi* a = api();
    if (!a) return CURLSHE_NOT_BUILT_IN;
    va_list ap;
    va_start(ap, option);
    CURLSHcode rc;
    switch (option) {
        case CURLSHOPT_SHARE:
        case CURLSHOPT_UNSHARE: rc = a->share_setopt(share, option, va_arg(ap, int)); break;
        case CURLSHOPT_LOCKFUNC:
        case CURLSHOPT_UNLOCKFUNC: rc = a->share_setopt(share, option, va_arg(ap, void (*)())); break;
        default: rc = a->share_setopt(share, option, va_arg(ap, void*)); break;
    }
    va_end(ap);
    return rc;
}

VORDA_CURL_SHIM CURLSHcode curl_share_cleanup(CURLSH* share) {
    const CurlApi* a = api();
    return a ? a->share_cleanup(share) : CURLSHE_INVALID;
}

VORDA_CURL_SHIM CURLM* curl_multi_init(void) {
    const CurlApi* a = api();
    return a ? a->multi_init() : nullptr;
}

VORDA_CURL_SHIM CURLMcode curl_multi_cleanup(CURLM* m) {
    const CurlApi* a = api();
    return a ? a->multi_cleanup(m) : CURLM_BAD_HANDLE;
}

VORDA_CURL_SHIM CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
    const CurlApi* a = api();
    return a ? a->multi_add_handle(m, h) : CURLM_BAD_HANDLE;
}

VORDA_CURL_SHIM CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
    const CurlApi* a = api();
    return a ? a->multi_remove_handle(m, h) : CURLM_BAD_HANDLE;
}

VORDA_CURL_SHIM CURLMcode curl_multi_perform(CURLM* m, int* running) {
    const CurlApi* a = api();
    return a ? a->multi_perform(m, running) : CURLM_BAD_HANDLE;
}

VORDA_CURL_SHIM CURLMcode curl_multi_poll(CURLM* m, struct curl_waitfd extra_fds[], unsigned int extra_nfds,
                                          int timeout_ms, int* ret) {
    const CurlApi* a = api();
    return a ? a->multi_poll(m, extra_fds, extra_nfds, timeout_ms, ret) : CURLM_BAD_HANDLE;
}

VORDA_CURL_SHIM CURLMsg* curl_multi_info_read(CURLM* m, int* queued) {
    const CurlApi* a = api();
    return a ? a->multi_info_read(m, queued) : nullptr;
}

VORDA_CURL_SHIM CURLU* curl_url(void) {
    const CurlApi* a = api();
    return a ? a->url() : nullptr;
}

VORDA_CURL_SHIM void curl_url_cleanup(CURLU* u) {
    if (const CurlApi* a = api()) a->url_cleanup(u);
}

VORDA_CURL_SHIM CURLUcode curl_url_get(UrlGetHandle u, CURLUPart what, char** part, unsigned int flags) {
    const CurlApi* a = api();
    return a ? a->url_get(u, what, part, flags) : CURLUE_BAD_HANDLE;
}

VORDA_CURL_SHIM CURLUcode curl_url_set(CURLU* u, CURLUPart what, const char* part, unsigned int flags) {
    const CurlApi* a = api();
    return a ? a->url_set(u, what, part, flags) : CURLUE_BAD_HANDLE;
}
