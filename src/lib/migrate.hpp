// Start-up migration from the former folders of the name "brevik".
#pragma once

#include <string>
#include <vector>

#include "lib/paths.hpp"

namespace vorda {

struct MigrationMessage {
    enum class Kind { Info, Problem };
    Kind kind = Kind::Info;
    std::string text;
};

// First library call of every program: migrates (unless VORDA_HOME is set),
// starts the log, logs and keeps the messages. Never fails.
void run_startup_migration();

// Moves the former folders to the current ones and rewrites profile paths in
// config.json; every outcome is a message.
std::vector<MigrationMessage> migrate_legacy_dirs(const ProjectDirs& former, const ProjectDirs& current);

// The messages kept by the first run_startup_migration of this process.
std::vector<MigrationMessage> startup_migration_messages();

}  // namespace vorda
