# vorda-cli, the command-line program, built into the build root. Its parts
# form a plain library (not part of vorda_core) so the tests can link them.
add_library(vorda_cli_parts STATIC
  src/bin/cli_result.cpp
  src/bin/cli_args.cpp
  src/bin/cli_terminal.cpp
  src/bin/cli_context.cpp
  src/bin/cli_run.cpp
  src/bin/cli_profiles.cpp
  src/bin/cli_pack.cpp
  src/bin/cli_owner.cpp
  src/bin/cli_mods.cpp
  src/bin/cli_shell.cpp
  src/bin/cli_game.cpp)
target_include_directories(vorda_cli_parts PUBLIC ${PROJECT_SOURCE_DIR}/src)
# The translation table is looked up from vorda_base, which lists no
# dependency on it; naming it again after vorda_core keeps the link order right.
target_link_libraries(vorda_cli_parts PUBLIC vorda_core vorda_translations)

add_executable(vorda-cli src/bin/vorda_cli.cpp)
target_link_libraries(vorda-cli PRIVATE vorda_cli_parts)
set_target_properties(vorda-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

vorda_test(cli_test SOURCES tests/cli_test.cpp DEPS vorda_cli_parts vorda_fake_forge vorda_fake_discord)

if(VORDA_BUILD_TESTS)
  vorda_test(cli_e2e_test SOURCES tests/cli_e2e_test.cpp DEPS vorda_test_process PkgConfig::HTTPLIB SQLite::SQLite3)
  add_dependencies(cli_e2e_test vorda-cli)
  foreach(_fake vorda-fake-forge vorda-fake-thunderstore)
    if(TARGET ${_fake})
      add_dependencies(cli_e2e_test ${_fake})
    endif()
  endforeach()
endif()
