// What a fuzz target does when a property of the code under test does not
// hold: print the property and abort, so libFuzzer keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                  \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

#include <cstdlib>
#include <string>

#include <stdlib.h>

// Points VORDA_HOME (and HOME) at a new temporary folder, so that what the
// code under test logs or stores never reaches the user's own files.
inline std::string fuzz_private_home(const char* name) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorda-fuzz-" + name + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    ::setenv("VORDA_HOME", tmpl.c_str(), 1);
    ::setenv("HOME", tmpl.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (tmpl + "/xdg-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (tmpl + "/xdg-config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (tmpl + "/xdg-cache").c_str(), 1);
    ::setenv("VORDA_GALE_DIR", (tmpl + "/gale").c_str(), 1);
    return tmpl;
}
