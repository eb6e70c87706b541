# Benchmarks of the sync subsystem (built in CI, run by hand; see bench/sync_bench.cpp).
if(VORDA_BUILD_BENCH AND TARGET vorda_sync AND TARGET vorda_fake_forge)
  add_executable(sync_bench bench/sync_bench.cpp $<TARGET_OBJECTS:vorda_translations>)
  target_include_directories(sync_bench PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(sync_bench PRIVATE vorda_sync vorda_fake_forge)
endif()
