// A shared library opened on its first use, for the files that stand in for a
// library at link time (gui/*_on_demand.cpp): one dlopen, then one dlsym per
// function. The first reason the library cannot be used is kept in `error`
// for the callers' error texts; it stays empty while every step succeeds.
// The library is never closed: the functions found stay valid for the run.
#pragma once

#include <dlfcn.h>

#include <string>

namespace vorda {

struct OnDemandLibrary {
    explicit OnDemandLibrary(const char* name_in_errors) : label(name_in_errors) {}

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

}  // namespace vorda
