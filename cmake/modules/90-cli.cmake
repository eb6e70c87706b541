# vorda-cli, the command-line program, built into the build root. Its parts
# form a plain library (not part of vorda_core) so the tests can link them.
add_library(vorda_cli_parts STATIC
  src/bin/cli/result.cpp
  src/bin/cli/args.cpp
  src/bin/cli/terminal.cpp
  src/bin/cli/context.cpp
  src/bin/cli/run.cpp
  src/bin/cli/profiles.cpp
  src/bin/cli/profile_code.cpp
  src/bin/cli/pack.cpp
  src/bin/cli/owner.cpp
  src/bin/cli/mods.cpp
  src/bin/cli/shell.cpp
  src/bin/cli/game.cpp
  src/bin/cli/usage.cpp)
target_include_directories(vorda_cli_parts PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorda_cli_parts PUBLIC vorda_core)

add_executable(vorda-cli src/bin/vorda_cli.cpp)
target_link_libraries(vorda-cli PRIVATE vorda_cli_parts vorda_translations)
set_target_properties(vorda-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

vorda_test(cli_test
  SOURCES tests/cli_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_cli_parts vorda_translations vorda_fake_forge vorda_fake_discord)
vorda_test(cli_e2e_test SOURCES tests/cli_e2e_test.cpp DEPS vorda_test_process vorda_fake_thunderstore PkgConfig::HTTPLIB SQLite::SQLite3 PkgConfig::LIBZIP)
if(VORDA_BUILD_TESTS)
  add_dependencies(cli_e2e_test vorda-cli vorda-fake-forge vorda-fake-thunderstore)
  target_compile_definitions(cli_e2e_test PRIVATE VORDA_PLUGIN_FIXTURES="${VORDA_PLUGIN_FIXTURES}")
  if(VORDA_MCS)
    add_dependencies(cli_e2e_test vorda_plugin_fixtures)
  endif()
endif()
vorda_test(cli_interrupt_e2e_test SOURCES tests/cli_interrupt_e2e_test.cpp DEPS vorda_test_process)
if(VORDA_BUILD_TESTS)
  add_dependencies(cli_interrupt_e2e_test vorda-cli)
endif()
