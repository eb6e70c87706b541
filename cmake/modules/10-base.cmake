# Core services.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

vorda_module(vorda_base
  SOURCES
    src/error.cpp
    src/json.cpp
    src/fsutil.cpp
    src/paths.cpp
    src/applog.cpp
    src/text.cpp
    src/progress.cpp
    src/scope.cpp
    src/game_running.cpp
    src/throttle.cpp
    src/i18n.cpp
    src/process.cpp
    src/autostart.cpp
    src/migrate.cpp
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS OpenSSL::Crypto PkgConfig::ICU_UC)
# i18n.cpp reads translation_table, which vorda_translations defines: linked
# through vorda_base's interface it always lands after vorda_base on a link
# line, whatever order a target lists its libraries in. A program with a table
# of its own (vorda-mcp's empty one, the translation tests' small one) adds it
# as object files; the linker takes those before any library member, so the
# real table is never pulled in beside them.
target_link_libraries(vorda_base INTERFACE vorda_translations)

vorda_test(base_json_test SOURCES tests/base_json_test.cpp DEPS vorda_base)
vorda_test(base_fsutil_test SOURCES tests/base_fsutil_test.cpp DEPS vorda_base)
vorda_test(base_paths_log_test SOURCES tests/base_paths_log_test.cpp DEPS vorda_base)
vorda_test(base_text_test SOURCES tests/base_text_test.cpp DEPS vorda_base)
vorda_test(scope_test SOURCES tests/scope_test.cpp DEPS vorda_base)
vorda_test(game_running_test SOURCES tests/game_running_test.cpp DEPS vorda_base)
vorda_test(throttle_test SOURCES tests/throttle_test.cpp DEPS vorda_base)
# The translation tests carry a small table of their own.
vorda_test(i18n_test SOURCES tests/i18n_test.cpp tests/i18n_test_table.cpp DEPS vorda_base)
vorda_test(base_process_test SOURCES tests/base_process_test.cpp DEPS vorda_base)
vorda_test(autostart_test SOURCES tests/autostart_test.cpp DEPS vorda_base)
vorda_test(migrate_test SOURCES tests/migrate_test.cpp DEPS vorda_base)
