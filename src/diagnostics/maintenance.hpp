// Clean-up actions of a profile: leftover staging folders and the BepInEx cache.
#pragma once

#include <cstdint>

#include "config/config.hpp"
#include "lib/error.hpp"

namespace vorda {

// Removes ".vorda-tmp" and ".brevik-tmp" from the profile folder under the
// profile lock; the bytes of the regular files removed. Snapshot folders of
// the profile and profile folders that a killed take or import left
// unfinished go too (not counted). Runs while the game
// runs and on read-only Gale profiles too.
Result<uint64_t> clean_temp_folders(const Profile& profile);
// Removes BepInEx/cache under the profile lock; refuses read-only Gale
// profiles, a running game and a BepInEx folder that is a symbolic link.
Result<uint64_t> clear_bepinex_cache(const Profile& profile);

}  // namespace vorda
