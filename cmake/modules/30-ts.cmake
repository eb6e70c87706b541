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
    src/ts/changelog.cpp
    src/mods/local_mod.cpp
    src/mods/operations.cpp
    src/mods/installed.cpp
    src/mods/updates.cpp
    src/mods/holds.cpp
    src/mods/diff.cpp
    src/mods/assembly_metadata.cpp
    src/mods/plugin_index.cpp
    src/cfgfiles/cfgfiles.cpp
  DEPS vorda_config vorda_http vorda_base
  PRIVATE_DEPS PkgConfig::LIBZIP)

foreach(_t ts_client_test ts_install_test mods_test cfgfiles_test local_mod_test)
  vorda_test(${_t}
    SOURCES tests/${_t}.cpp tests/support/builtin_translations.cpp
    DEPS vorda_ts vorda_base vorda_translations vorda_fake_thunderstore PkgConfig::LIBZIP OpenSSL::SSL OpenSSL::Crypto)
endforeach()

# Plugin assemblies for the tests, built from tests/fixtures/plugins with the
# C# compiler: the loader's attribute classes in an assembly of their own, a
# plugin that references them, and one that declares them itself.
find_program(VORDA_MCS mcs)
if(VORDA_BUILD_TESTS)
  set(_fixture_dir ${PROJECT_BINARY_DIR}/fixtures/plugins)
  set(_fixture_src ${PROJECT_SOURCE_DIR}/tests/fixtures/plugins)
  if(VORDA_MCS)
    add_custom_command(
      OUTPUT ${_fixture_dir}/BepInEx.dll ${_fixture_dir}/LethalThings.dll ${_fixture_dir}/LCOuijaBoard.dll
             ${_fixture_dir}/LethalLevelLoader.dll ${_fixture_dir}/An0nPatches.dll
      COMMAND ${CMAKE_COMMAND} -E make_directory ${_fixture_dir}
      COMMAND ${VORDA_MCS} -nologo -target:library -out:${_fixture_dir}/BepInEx.dll ${_fixture_src}/bepinex_attributes.cs
      COMMAND ${VORDA_MCS} -nologo -target:library -r:${_fixture_dir}/BepInEx.dll -out:${_fixture_dir}/LethalThings.dll
              ${_fixture_src}/lethalthings.cs
      COMMAND ${VORDA_MCS} -nologo -target:library -out:${_fixture_dir}/LCOuijaBoard.dll ${_fixture_src}/ouija.cs
              ${_fixture_src}/bepinex_attributes.cs
      COMMAND ${VORDA_MCS} -nologo -target:library -r:${_fixture_dir}/BepInEx.dll
              -out:${_fixture_dir}/LethalLevelLoader.dll ${_fixture_src}/lethallevelloader.cs
      COMMAND ${VORDA_MCS} -nologo -target:library -r:${_fixture_dir}/BepInEx.dll -out:${_fixture_dir}/An0nPatches.dll
              ${_fixture_src}/an0n.cs
      DEPENDS ${_fixture_src}/bepinex_attributes.cs ${_fixture_src}/lethalthings.cs ${_fixture_src}/ouija.cs
              ${_fixture_src}/lethallevelloader.cs ${_fixture_src}/an0n.cs
      COMMENT "Building the plugin assemblies of the tests with mcs")
    add_custom_target(vorda_plugin_fixtures
      DEPENDS ${_fixture_dir}/BepInEx.dll ${_fixture_dir}/LethalThings.dll ${_fixture_dir}/LCOuijaBoard.dll
              ${_fixture_dir}/LethalLevelLoader.dll ${_fixture_dir}/An0nPatches.dll)
    set(VORDA_PLUGIN_FIXTURES ${_fixture_dir})
  else()
    message(STATUS "mcs not found: the tests over plugin assemblies skip (install mono-mcs)")
    set(VORDA_PLUGIN_FIXTURES "")
  endif()
  vorda_test(plugin_index_test
    SOURCES tests/plugin_index_test.cpp tests/support/builtin_translations.cpp
    DEPS vorda_ts vorda_base vorda_translations PkgConfig::LIBZIP)
  target_compile_definitions(plugin_index_test PRIVATE VORDA_PLUGIN_FIXTURES="${VORDA_PLUGIN_FIXTURES}")
  if(VORDA_MCS)
    add_dependencies(plugin_index_test vorda_plugin_fixtures)
  endif()
endif()
