# vorda-mcp, the MCP server, built into the build root. Its parts form a plain
# library (not part of vorda_core) so the tests can link them. It answers in
# English and links no translation table.
set(_vorda_mcp_libs vorda_launch vorda_sync vorda_forge vorda_ts vorda_config vorda_http vorda_base)

add_library(vorda_mcp_parts STATIC
  src/bin/mcp/server.cpp
  src/bin/mcp/catalogue.cpp
  src/bin/mcp/tools.cpp
  src/bin/mcp/write.cpp
  src/bin/mcp/github.cpp)
target_include_directories(vorda_mcp_parts PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorda_mcp_parts PUBLIC ${_vorda_mcp_libs} PRIVATE PkgConfig::ICU_UC)

add_executable(vorda-mcp src/bin/vorda_mcp.cpp)
target_link_libraries(vorda-mcp PRIVATE vorda_mcp_parts)
set_target_properties(vorda-mcp PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

vorda_test(mcp_test SOURCES tests/mcp_test.cpp DEPS vorda_mcp_parts)
# The end-to-end suite runs the built vorda-mcp against fakes it hosts
# itself, and publishes test modpacks with the library.
vorda_test(mcp_e2e_test
  SOURCES tests/mcp_e2e_test.cpp
  DEPS ${_vorda_mcp_libs} vorda_fake_github vorda_fake_forge vorda_fake_thunderstore vorda_test_process
       PkgConfig::LIBZIP OpenSSL::SSL OpenSSL::Crypto)
if(VORDA_BUILD_TESTS)
  add_dependencies(mcp_e2e_test vorda-mcp)
endif()

# The readers of a profile's mods in all three programs, walked over a local mod.
vorda_test(local_mod_readers_test
  SOURCES tests/local_mod_readers_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_cli_parts vorda_mcp_parts vorda_gui_mods_logic vorda_translations vorda_fake_thunderstore
       PkgConfig::LIBZIP OpenSSL::SSL OpenSSL::Crypto)
