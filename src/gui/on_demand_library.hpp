// A shared library opened on its first use, for the files that stand in for a
// library at link time (gui/*_on_demand.cpp): one dlopen, then one dlsym per
// function. The first reason the library cannot be used is kept in `error`
// for the callers' error texts; it stays empty while every step succeeds.
// The library is never closed: the functions found stay valid for the run.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace vorda {

struct OnDemandLibrary {
    constexpr explicit OnDemandLibrary(const char* name_in_errors) : label(name_in_errors) {}

    const char* label;  // as error texts name it ("libcurl")
    void* handle = nullptr;
    std::string error;

    // Opens `file` with every symbol bound at once and kept to itself.
    bool open(const char* file) {
        handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            error = std::string("cannot load ") + label + ": " + (why ? why : "unknown reason");
        }
        return handle != nullptr;
    }

    // Looks up `name` in the opened library into `out`.
    template <typename F>
    bool find(const char* name, F& out) {
        out = handle ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
        if (!out && error.empty()) error = std::string(label) + " has no " + name;
        return out != nullptr;
    }
};

// A library's table of functions, filled once, by the first caller on any
// thread, through `load` (which opens the file and finds every function).
// Constant-initialised: a forwarding function works even when it is called
// while other files' statics are still being made.
template <typename Api>
class OnDemandApi {
public:
    using Loader = bool (*)(OnDemandLibrary& lib, Api& api);
    constexpr OnDemandApi(const char* name_in_errors, Loader load) : lib_(name_in_errors), load_(load) {}

    // The functions, or null when the library cannot be used.
    const Api* get() {
        std::call_once(once_, [this] { loaded_ = load_(lib_, api_); });
        return loaded_ ? &api_ : nullptr;
    }
    // Why it cannot be used; read after get().
    const std::string& error() const { return lib_.error; }

private:
    OnDemandLibrary lib_;
    Loader load_;
    Api api_{};
    bool loaded_ = false;
    std::once_flag once_;
};

}  // namespace vorda
