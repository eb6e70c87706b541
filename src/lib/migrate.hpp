// Start-up migration from the former folders of the name "brevik".
#pragma once

#include <chrono>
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

// How long the rewrite of profile paths waits for config.lock; past it the
// rewrite is left for the next start (a problem message says so). Only a
// start that finds a path to rewrite asks for the lock at all.
inline constexpr std::chrono::milliseconds kMigrationLockWait{2000};

// Moves the former folders to the current ones and rewrites profile paths in
// config.json; every outcome is a message.
std::vector<MigrationMessage> migrate_legacy_dirs(const ProjectDirs& former, const ProjectDirs& current);

// The messages kept by the first run_startup_migration of this process.
std::vector<MigrationMessage> startup_migration_messages();

}  // namespace vorda
