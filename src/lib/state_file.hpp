// Small JSON state files of the configuration folder that are read leniently
// (a bad file counts as empty) but must never be silently overwritten.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "lib/error.hpp"

namespace vorda {

// Before a state file is rewritten: when it exists but cannot be read, or its
// text is not accepted by `is_valid`, it is renamed aside to
// "{name}.broken-{%Y%m%d-%H%M%S}" (a free name beside it) and the move is
// logged. Fails when the file cannot be moved aside; then it must not be written.
Status set_aside_if_broken(const std::filesystem::path& file, const std::function<bool(std::string_view)>& is_valid);

}  // namespace vorda
