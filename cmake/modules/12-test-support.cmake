# Test support and the fake servers (each also a standalone program), read
# before the suites that use them.
if(VORDA_BUILD_TESTS)
  # Process runner for the end-to-end suites.
  add_library(vorda_test_process STATIC tests/support/process.cpp)
  target_include_directories(vorda_test_process PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_test_process PUBLIC Threads::Threads)

  add_library(vorda_fake_thunderstore STATIC tests/fakes/fake_thunderstore.cpp)
  target_include_directories(vorda_fake_thunderstore PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_fake_thunderstore
    PUBLIC PkgConfig::HTTPLIB Threads::Threads
    PRIVATE nlohmann_json::nlohmann_json PkgConfig::LIBZIP)
  add_executable(vorda-fake-thunderstore tests/fakes/fake_thunderstore_main.cpp)
  target_link_libraries(vorda-fake-thunderstore PRIVATE vorda_fake_thunderstore)

  add_library(vorda_fake_forge STATIC
    tests/fakes/fake_forge.cpp
    tests/fakes/fake_forgejo.cpp
    tests/fakes/fake_gitlab.cpp)
  target_include_directories(vorda_fake_forge PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_fake_forge PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)
  add_executable(vorda-fake-forge tests/fakes/fake_forge_main.cpp)
  target_link_libraries(vorda-fake-forge PRIVATE vorda_fake_forge)

  add_library(vorda_fake_discord STATIC tests/fakes/fake_discord.cpp)
  target_include_directories(vorda_fake_discord PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_fake_discord PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json Threads::Threads)
  add_executable(vorda-fake-discord tests/fakes/fake_discord_main.cpp)
  target_link_libraries(vorda-fake-discord PRIVATE vorda_fake_discord)

  add_library(vorda_fake_github STATIC tests/fakes/fake_github.cpp)
  target_include_directories(vorda_fake_github PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_fake_github PUBLIC PkgConfig::HTTPLIB Threads::Threads PRIVATE nlohmann_json::nlohmann_json)
  add_executable(vorda-fake-github tests/fakes/fake_github_main.cpp)
  target_link_libraries(vorda-fake-github PRIVATE vorda_fake_github)
endif()

# No include in src/ points up a layer (see src/README.md).
if(VORDA_BUILD_TESTS)
  add_test(NAME layers COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-layers.sh)
endif()

# Suites of the core services.
vorda_test(lib_json_test SOURCES tests/lib_json_test.cpp DEPS vorda_base)
vorda_test(lib_fsutil_test SOURCES tests/lib_fsutil_test.cpp DEPS vorda_base)
vorda_test(lib_paths_log_test SOURCES tests/lib_paths_log_test.cpp DEPS vorda_base)
vorda_test(lib_text_test SOURCES tests/lib_text_test.cpp DEPS vorda_base)
vorda_test(lib_base64_test SOURCES tests/lib_base64_test.cpp DEPS vorda_base)
vorda_test(scope_test SOURCES tests/scope_test.cpp DEPS vorda_base)
vorda_test(lib_game_running_test SOURCES tests/lib_game_running_test.cpp DEPS vorda_base)
vorda_test(remote_throttle_test SOURCES tests/remote_throttle_test.cpp DEPS vorda_http)
# The translation tests carry a small table of their own.
vorda_test(lib_i18n_test SOURCES tests/lib_i18n_test.cpp tests/lib_i18n_test_table.cpp DEPS vorda_base)
vorda_test(lib_process_test SOURCES tests/lib_process_test.cpp DEPS vorda_base)
vorda_test(lib_autostart_test SOURCES tests/lib_autostart_test.cpp DEPS vorda_base)
vorda_test(lib_migrate_test SOURCES tests/lib_migrate_test.cpp DEPS vorda_base)
vorda_test(lib_pool_test SOURCES tests/lib_pool_test.cpp DEPS vorda_base)
vorda_test(lib_progress_test SOURCES tests/lib_progress_test.cpp DEPS vorda_base)
vorda_test(lib_durable_test SOURCES tests/lib_durable_test.cpp DEPS vorda_base)
vorda_test(lib_translations_test SOURCES tests/lib_translations_test.cpp DEPS vorda_translations)
if(TARGET lib_translations_test)
  # The coverage test reads the programs' sources for the texts they translate.
  target_compile_definitions(lib_translations_test PRIVATE VORDA_SOURCE_DIR="${PROJECT_SOURCE_DIR}/src")
endif()
vorda_test(lib_http_test
  SOURCES tests/lib_http_test.cpp
  DEPS vorda_http PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
vorda_test(support_process_test SOURCES tests/support_process_test.cpp DEPS vorda_test_process)
