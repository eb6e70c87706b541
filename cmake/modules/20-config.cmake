# Configuration, profiles and the modpack manifest: config.json with invite
# codes and mod references, the manifest, profiles with their copies,
# snapshots and folders, and the Gale import.
vorda_module(vorda_config
  SOURCES
    src/config/modref.cpp
    src/manifest/manifest.cpp
    src/config/config.cpp
    src/config/config_edit.cpp
    src/config/invite.cpp
    src/config/startup.cpp
    src/profiles/profile_fs.cpp
    src/profiles/profiles.cpp
    src/profiles/profile_copy.cpp
    src/gale/gale.cpp
    src/profiles/snapshots.cpp
    src/profiles/folders.cpp
  DEPS vorda_base
  PRIVATE_DEPS SQLite::SQLite3)

vorda_test(config_test SOURCES tests/config_test.cpp DEPS vorda_config)
vorda_test(manifest_test SOURCES tests/manifest_test.cpp DEPS vorda_config)
vorda_test(profiles_test SOURCES tests/profiles_test.cpp DEPS vorda_config SQLite::SQLite3)
vorda_test(gale_test SOURCES tests/gale_test.cpp DEPS vorda_config SQLite::SQLite3)
# Suites that switch to Hungarian register the built-in table as the programs do.
vorda_test(profiles_snapshots_test
  SOURCES tests/profiles_snapshots_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_config vorda_translations)
