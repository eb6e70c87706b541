// Base64 (RFC 4648): the standard and the URL-safe alphabet.
#pragma once

#include <string>
#include <string_view>

#include "lib/error.hpp"

namespace vorda {

// Base64 with the standard or the URL-safe alphabet, with or without "=".
std::string base64_encode(std::string_view bytes, bool url_safe, bool pad);
// Standard alphabet, canonical "=" padding, no stray trailing bits.
Result<std::string> base64_decode_strict(std::string_view text);
// URL-safe alphabet only, no "=", no stray trailing bits.
Result<std::string> base64url_decode_strict(std::string_view text);

}  // namespace vorda
