# Configuration, profiles, the modpack manifest, Gale import and snapshots.
vorda_module(vorda_config
  SOURCES
    src/record_read.cpp
    src/modref.cpp
    src/localtime.cpp
    src/semver.cpp
    src/manifest.cpp
    src/config.cpp
    src/invite.cpp
    src/profile_fs.cpp
    src/profiles.cpp
    src/profile_copy.cpp
    src/gale.cpp
    src/snapshots.cpp
    src/folders.cpp
  DEPS vorda_base
  PRIVATE_DEPS SQLite::SQLite3)
