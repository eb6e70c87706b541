// Turning an access-denied answer of the forge into the one message that the
// modpack is private or does not exist.
#pragma once

#include <cstdint>
#include <vector>

#include "lib/error.hpp"
#include "remote/remote.hpp"

namespace vorda {

// The error to report for a request made with the client: for a 401, 403 or
// 404 answer, asks the forge once without any token whether the repository is
// visible, and when it is not, wraps the error in the private-pack message.
// Never fails itself.
Error check_pack_access(const ForgeClient& client, Error error);

// True when some error in the chain is a forge HTTP error with one of these statuses.
bool error_has_http_status(const Error& error, const std::vector<uint16_t>& statuses);

// True when some error in the chain displays exactly the private-pack message.
bool error_is_private_pack(const Error& error);

}  // namespace vorda
