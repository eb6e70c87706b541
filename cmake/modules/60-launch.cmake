# Game launch and diagnostics: Steam library locator, game and Steam
# discovery, launch arguments, the Proton registry override, launching, crash
# detection, redaction, the system report and the diagnostics archive.
set(_vorda_launch_sources)
foreach(_f
    src/steam_locator.cpp
    src/discovery.cpp
    src/launch_args.cpp
    src/launch_process.cpp
    src/wine_reg.cpp
    src/crash.cpp
    src/redact.cpp
    src/launch.cpp
    src/diagnostics.cpp
    src/maintenance.cpp)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_f})
    list(APPEND _vorda_launch_sources ${_f})
  endif()
endforeach()

# Only the libraries the present sources use: discovery, launch arguments,
# the registry edit and the crash scan stand on the core and the config
# records (the clock lives there) alone.
set(_vorda_launch_deps vorda_base)
set(_vorda_launch_wanted vorda_config)
if(EXISTS ${PROJECT_SOURCE_DIR}/src/diagnostics.cpp)
  list(APPEND _vorda_launch_wanted vorda_ts vorda_forge vorda_sync)
endif()
list(REMOVE_DUPLICATES _vorda_launch_wanted)
foreach(_lib ${_vorda_launch_wanted})
  if(TARGET ${_lib})
    list(APPEND _vorda_launch_deps ${_lib})
  endif()
endforeach()

vorda_module(vorda_launch
  SOURCES ${_vorda_launch_sources}
  DEPS ${_vorda_launch_deps}
  PRIVATE_DEPS PkgConfig::LIBZIP)

# Static libraries in dependency order, the translation table last: the
# library code looks texts up through vorda_base.
set(_vorda_launch_test_libs ${_vorda_launch_deps})
list(REMOVE_ITEM _vorda_launch_test_libs vorda_base)
list(REVERSE _vorda_launch_test_libs)
if(TARGET vorda_http)
  list(APPEND _vorda_launch_test_libs vorda_http)
endif()
foreach(_t steam_locator_test discovery_test launch_args_test wine_reg_test crash_test redact_test launch_test
    diagnostics_test maintenance_test)
  if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${_t}.cpp)
    vorda_test(${_t}
      SOURCES tests/${_t}.cpp
      DEPS vorda_launch ${_vorda_launch_test_libs} vorda_base vorda_translations PkgConfig::LIBZIP)
  endif()
endforeach()
