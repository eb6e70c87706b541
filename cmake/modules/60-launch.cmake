# Game launch and diagnostics: Steam library locator, game and Steam
# discovery, launch arguments, the Proton registry override, launching, crash
# detection, redaction, the system report and the diagnostics archive.
vorda_module(vorda_launch
  SOURCES
    src/steam_locator/steam_locator.cpp
    src/launch/discovery.cpp
    src/launch/args.cpp
    src/launch/launch_process.cpp
    src/launch/wine_reg.cpp
    src/diagnostics/crash.cpp
    src/diagnostics/redact.cpp
    src/launch/launch.cpp
    src/diagnostics/diagnostics.cpp
    src/diagnostics/maintenance.cpp
  DEPS vorda_sync vorda_forge vorda_ts vorda_config vorda_base
  PRIVATE_DEPS PkgConfig::LIBZIP)

foreach(_t steam_locator_test launch_discovery_test launch_args_test launch_wine_reg_test diagnostics_crash_test
    diagnostics_redact_test launch_test diagnostics_test diagnostics_maintenance_test)
  vorda_test(${_t}
    SOURCES tests/${_t}.cpp
    DEPS vorda_launch vorda_sync vorda_forge vorda_ts vorda_config vorda_http vorda_base PkgConfig::LIBZIP)
endforeach()

# Every reader of a file from outside, in every form players' files come in.
vorda_test(outside_text_test
  SOURCES tests/outside_text_test.cpp
  DEPS vorda_launch vorda_profile_code vorda_sync vorda_forge vorda_ts vorda_config vorda_http vorda_base
       PkgConfig::LIBZIP SQLite::SQLite3)
if(VORDA_BUILD_TESTS)
  target_compile_definitions(diagnostics_crash_test PRIVATE VORDA_PLUGIN_FIXTURES="${VORDA_PLUGIN_FIXTURES}")
  if(VORDA_MCS)
    add_dependencies(diagnostics_crash_test vorda_plugin_fixtures)
  endif()
endif()
