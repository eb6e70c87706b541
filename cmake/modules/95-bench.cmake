# Benchmarks (built in CI, run by hand; see README).
if(VORDA_BUILD_BENCH AND VORDA_BUILD_TESTS)
  add_executable(sync_bench bench/sync_bench.cpp)
  target_include_directories(sync_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(sync_bench PRIVATE vorda_sync vorda_fake_forge)
  add_executable(install_bench bench/install_bench.cpp)
  target_include_directories(install_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(install_bench PRIVATE vorda_profile_code vorda_ts vorda_fake_thunderstore PkgConfig::LIBZIP)
endif()
# Mod screens: headless frames of the Mods page and the Mod browser, and the
# listing's peak memory.
if(VORDA_BUILD_BENCH AND VORDA_BUILD_TESTS AND VORDA_BUILD_GUI)
  add_executable(gui_mods_bench bench/gui_mods_bench.cpp)
  target_include_directories(gui_mods_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(gui_mods_bench PRIVATE vorda_gui_harness vorda_fake_thunderstore)
endif()
