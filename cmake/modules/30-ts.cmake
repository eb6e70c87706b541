# Thunderstore client and mod installation: API client and records, download
# and icon caches, dependency resolution, the package installer, the mod
# operations with the installed list, holds, update check and diff, and the
# mods' configuration files.
vorda_module(vorda_ts
  SOURCES
    src/ts/version_order.cpp
    src/ts/records.cpp
    src/ts/client.cpp
    src/ts/fetch.cpp
    src/ts/zip_read.cpp
    src/ts/zip_write.cpp
    src/ts/download.cpp
    src/ts/mod_folders.cpp
    src/ts/install.cpp
    src/ts/resolve.cpp
    src/mods/operations.cpp
    src/mods/installed.cpp
    src/mods/updates.cpp
    src/mods/holds.cpp
    src/mods/diff.cpp
    src/cfgfiles/cfgfiles.cpp
  DEPS vorda_config vorda_http vorda_base
  PRIVATE_DEPS PkgConfig::LIBZIP)

foreach(_t ts_client_test ts_install_test mods_test cfgfiles_test)
  vorda_test(${_t}
    SOURCES tests/${_t}.cpp tests/support/builtin_translations.cpp
    DEPS vorda_ts vorda_base vorda_translations vorda_fake_thunderstore PkgConfig::LIBZIP OpenSSL::SSL OpenSSL::Crypto)
endforeach()
