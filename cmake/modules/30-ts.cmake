# Thunderstore client and mod installation: API client and records, download
# and icon caches, dependency resolution, the package installer, the mod
# operations with the installed list, holds, update check and diff, and the
# mods' configuration files.
set(_vorda_ts_sources
  src/ts/version_order.cpp
  src/ts/records.cpp
  src/ts/client.cpp
  src/ts/fetch.cpp
  src/ts/zip_read.cpp
  src/ts/download.cpp
  src/ts/mod_folders.cpp
  src/ts/install.cpp
  src/ts/resolve.cpp)
foreach(_f
    src/mods/operations.cpp
    src/mods/installed.cpp
    src/mods/updates.cpp
    src/mods/holds.cpp
    src/mods/diff.cpp
    src/cfgfiles.cpp)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_f})
    list(APPEND _vorda_ts_sources ${_f})
  endif()
endforeach()

vorda_module(vorda_ts
  SOURCES ${_vorda_ts_sources}
  DEPS vorda_config vorda_http vorda_base
  PRIVATE_DEPS PkgConfig::LIBZIP)

if(VORDA_BUILD_TESTS AND EXISTS ${PROJECT_SOURCE_DIR}/tests/fakes/fake_thunderstore_main.cpp)
  add_library(vorda_fake_thunderstore STATIC tests/fakes/fake_thunderstore.cpp)
  target_include_directories(vorda_fake_thunderstore PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_fake_thunderstore
    PUBLIC PkgConfig::HTTPLIB Threads::Threads
    PRIVATE nlohmann_json::nlohmann_json PkgConfig::LIBZIP)

  add_executable(vorda-fake-thunderstore tests/fakes/fake_thunderstore_main.cpp)
  target_link_libraries(vorda-fake-thunderstore PRIVATE vorda_fake_thunderstore)

  foreach(_t ts_client_test ts_install_test mods_test cfgfiles_test)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${_t}.cpp)
      vorda_test(${_t}
        SOURCES tests/${_t}.cpp
        DEPS vorda_ts vorda_base vorda_translations vorda_fake_thunderstore PkgConfig::LIBZIP OpenSSL::SSL OpenSSL::Crypto)
    endif()
  endforeach()
endif()
