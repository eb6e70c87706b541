// Bytes for transfer fixtures: pseudo-random ones that do not compress, the
// same for the same seed, and the SHA-256 a manifest or listing names them by.
#pragma once

#include <cstddef>
#include <random>
#include <string>

#include "lib/fsutil.hpp"

namespace vorda::testing {

inline std::string noise_bytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
    return s;
}

inline std::string hash_of(const std::string& s) { return to_hex(sha256_digest(s)); }

}  // namespace vorda::testing
