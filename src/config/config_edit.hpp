// The one way any program changes config.json.
//
// Three programs may change the file at the same time, and each holds a copy
// of it in memory that can be older than the file. A change is therefore
// never "save my copy": it is a read–modify–write of the file as it is now,
// under the exclusive lock "config.lock" beside it, written atomically. A copy
// kept for drawing (the desktop program's) is saved as the difference between
// the file as that copy last saw it and the copy now, applied to the file as
// it is now, so that neither an outside change nor one's own is lost.
#pragma once

#include <filesystem>
#include <functional>

#include "config/config.hpp"
#include "lib/error.hpp"

namespace vorda {

using ConfigEdit = std::function<Status(AppConfig&)>;

// Reads config.json as it is now (a missing file is the default
// configuration; a corrupt one is set aside first, as at start), applies
// `edit` and writes the result. Fails without writing when the file must be
// left in place (unreadable, not UTF-8, written by a newer version), when
// `edit` fails, or when the write fails. Returns the configuration as written.
Result<AppConfig> edit_config_file(const ConfigEdit& edit);
// The same on another file (its lock beside it), for callers and tests that
// name the file.
Result<AppConfig> edit_config_file_at(const std::filesystem::path& file, const ConfigEdit& edit);

// Applies to `current` what changed from `before` to `after`: profiles added,
// removed, or changed field by field (the link's fields one by one), the
// active profile, the servers by address, each setting, the legacy token.
// What did not change between `before` and `after` keeps `current`'s value.
void apply_config_changes(const AppConfig& before, const AppConfig& after, AppConfig& current);

// Whether a change could be saved now: config.json loads (or is missing) and
// its folder takes a new file. Lets a command check before it makes anything
// that the change would have to record.
Status check_config_saveable();

}  // namespace vorda
