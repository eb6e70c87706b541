# Modpack publishing and sync: the profile scan with its hash cache, the worker
# and transfer pools, the file-set helpers, publishing, updating, verifying,
# repairing, rollback and history, scheduled publishing, Discord announcements
# and the modpack access check.
# Neighbours are linked when their libraries exist in this tree.
set(_vorda_sync_deps)
foreach(_lib vorda_forge vorda_ts vorda_config vorda_http vorda_base)
  if(TARGET ${_lib})
    list(APPEND _vorda_sync_deps ${_lib})
  endif()
endforeach()

vorda_module(vorda_sync
  SOURCES
    src/pool.cpp
    src/scan.cpp
    src/filesets.cpp
    src/state_file.cpp
    src/schedule.cpp
    src/discord.cpp
    src/access.cpp
    src/transfer.cpp
    src/push.cpp
    src/pull.cpp
    src/verify.cpp
    src/history.cpp
  DEPS ${_vorda_sync_deps}
  PRIVATE_DEPS nlohmann_json::nlohmann_json)

# The UI text table goes in as an object: the base library's lookups come
# after it on the link line.
set(_vorda_sync_table $<TARGET_OBJECTS:vorda_translations>)

vorda_test(scan_test SOURCES tests/scan_test.cpp ${_vorda_sync_table} DEPS vorda_sync)
vorda_test(pool_test SOURCES tests/pool_test.cpp ${_vorda_sync_table} DEPS vorda_sync)
vorda_test(filesets_test SOURCES tests/filesets_test.cpp ${_vorda_sync_table} DEPS vorda_sync)
vorda_test(schedule_test SOURCES tests/schedule_test.cpp ${_vorda_sync_table} DEPS vorda_sync)

if(VORDA_BUILD_TESTS)
  add_library(vorda_fake_discord STATIC tests/fakes/fake_discord.cpp)
  target_include_directories(vorda_fake_discord PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_fake_discord PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
  add_executable(vorda-fake-discord tests/fakes/fake_discord_main.cpp)
  target_link_libraries(vorda-fake-discord PRIVATE vorda_fake_discord)
endif()
vorda_test(discord_test SOURCES tests/discord_test.cpp ${_vorda_sync_table} DEPS vorda_sync vorda_fake_discord)
if(TARGET vorda_fake_forge)
  vorda_test(sync_e2e_test SOURCES tests/sync_e2e_test.cpp ${_vorda_sync_table} DEPS vorda_sync vorda_fake_forge)
  vorda_test(push_test SOURCES tests/push_test.cpp ${_vorda_sync_table} DEPS vorda_sync vorda_fake_forge)
  vorda_test(pull_test SOURCES tests/pull_test.cpp ${_vorda_sync_table} DEPS vorda_sync vorda_fake_forge)
  vorda_test(verify_test SOURCES tests/verify_test.cpp ${_vorda_sync_table} DEPS vorda_sync vorda_fake_forge)
  vorda_test(history_test SOURCES tests/history_test.cpp ${_vorda_sync_table} DEPS vorda_sync vorda_fake_forge)
endif()
