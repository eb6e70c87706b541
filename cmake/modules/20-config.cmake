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

vorda_test(config_test SOURCES tests/config_test.cpp DEPS vorda_config)
vorda_test(manifest_test SOURCES tests/manifest_test.cpp DEPS vorda_config)
vorda_test(profiles_test SOURCES tests/profiles_test.cpp DEPS vorda_config SQLite::SQLite3)
vorda_test(gale_test SOURCES tests/gale_test.cpp DEPS vorda_config SQLite::SQLite3)
vorda_test(snapshots_test SOURCES tests/snapshots_test.cpp DEPS vorda_config)
