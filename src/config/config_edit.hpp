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

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "config/config.hpp"
#include "lib/error.hpp"

namespace vorda {

using ConfigEdit = std::function<Status(AppConfig&)>;

struct ConfigEditOptions {
    // The writer's whole configuration (the copy a program loaded at its
    // start and kept): when config.json is missing, or does not parse and was
    // set aside, at the time of the edit, this copy with `edit` applied is
    // written instead of the defaults with `edit` applied, which would drop
    // every profile. Without one such an edit is refused. A copy that carries
    // a load problem counts as none.
    const AppConfig* whole_copy = nullptr;
    // How long to wait for config.lock; none: as long as another holder keeps
    // it. A wait that runs out fails (is_state_file_busy) without writing.
    std::optional<std::chrono::milliseconds> lock_wait;
};

// Reads config.json as it is now under config.lock, applies `edit` and writes
// the result. A file that does not parse is set aside first (the notice,
// "config.json cannot be read (…), set aside: …", is logged and queued for
// the user: take_set_aside_notices). Fails without writing when the file must
// be left in place (unreadable, not UTF-8, written by a newer version), when
// it is missing or broken and there is no whole copy, when the lock is not
// had in time, when `edit` fails, or when the write fails. Returns the
// configuration as written.
Result<AppConfig> edit_config_file(const ConfigEdit& edit, const ConfigEditOptions& options = {});
// The same on another file (its lock beside it), for callers and tests that
// name the file.
Result<AppConfig> edit_config_file_at(const std::filesystem::path& file, const ConfigEdit& edit,
                                      const ConfigEditOptions& options = {});

// Applies to `current` what changed from `before` to `after`: profiles added,
// removed, or changed field by field (the link's fields one by one), the
// active profile, the servers by address, each setting, the legacy token.
// What did not change between `before` and `after` keeps `current`'s value.
void apply_config_changes(const AppConfig& before, const AppConfig& after, AppConfig& current);
// Whether apply_config_changes(before, after, …) would change anything: a
// save that carries nothing needs neither the file nor its lock.
bool config_has_changes(const AppConfig& before, const AppConfig& after);

// Whether a change could be saved now: config.json loads (or is missing, or
// is corrupt and would be set aside) and its folder takes a new file. Lets a
// command check before it makes anything that the change would have to
// record. Under config.lock (a version-1 file is migrated by the load), with
// the wait of `lock_wait` (none: as long as it takes).
Status check_config_saveable(std::optional<std::chrono::milliseconds> lock_wait = std::nullopt);

}  // namespace vorda
