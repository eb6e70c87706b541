# libFuzzer targets over the parsers that read outside input; configured only
# in the clang fuzz build folder (scripts/fuzz.sh). Seed corpora live in
# tests/fuzz/corpus/<target>.
if(VORDA_FUZZ)
  function(vorda_fuzz_target name)
    cmake_parse_arguments(F "" "" "SOURCES;DEPS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${name} PRIVATE ${F_DEPS})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/fuzz)
    set_property(GLOBAL APPEND PROPERTY VORDA_FUZZ_TARGETS ${name})
  endfunction()

  vorda_fuzz_target(fuzz_json SOURCES tests/fuzz/fuzz_json.cpp DEPS vorda_base)
  vorda_fuzz_target(fuzz_glob SOURCES tests/fuzz/fuzz_glob.cpp DEPS vorda_base)
  vorda_fuzz_target(fuzz_keyvalues SOURCES tests/fuzz/fuzz_keyvalues.cpp DEPS vorda_launch)
  vorda_fuzz_target(fuzz_invite SOURCES tests/fuzz/fuzz_invite.cpp DEPS vorda_config)
  vorda_fuzz_target(fuzz_manifest SOURCES tests/fuzz/fuzz_manifest.cpp DEPS vorda_config)
  vorda_fuzz_target(fuzz_ts_records SOURCES tests/fuzz/fuzz_ts_records.cpp DEPS vorda_ts)
  vorda_fuzz_target(fuzz_profile_code SOURCES tests/fuzz/fuzz_profile_code.cpp DEPS vorda_profile_code)
  vorda_fuzz_target(fuzz_assembly SOURCES tests/fuzz/fuzz_assembly.cpp DEPS vorda_ts)
  vorda_fuzz_target(fuzz_mcp_line
    SOURCES tests/fuzz/fuzz_mcp_line.cpp
    DEPS vorda_mcp_parts)

  get_property(_vorda_fuzz_targets GLOBAL PROPERTY VORDA_FUZZ_TARGETS)
  add_custom_target(vorda_fuzz DEPENDS ${_vorda_fuzz_targets})
endif()
