# Core services (src/lib) and the managed-area patterns with the profile lock
# (src/scope).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

vorda_module(vorda_base
  SOURCES
    src/lib/error.cpp
    src/lib/json.cpp
    src/lib/fsutil.cpp
    src/lib/paths.cpp
    src/lib/applog.cpp
    src/lib/text.cpp
    src/lib/progress.cpp
    src/lib/game_running.cpp
    src/lib/i18n.cpp
    src/lib/process.cpp
    src/lib/autostart.cpp
    src/lib/migrate.cpp
    src/lib/localtime.cpp
    src/lib/semver.cpp
    src/lib/record_read.cpp
    src/lib/pool.cpp
    src/lib/durable.cpp
    src/lib/state_file.cpp
    src/scope/scope.cpp
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS OpenSSL::Crypto PkgConfig::ICU_UC)
# i18n.cpp reads translation_table, which vorda_translations defines: linked
# through vorda_base's interface it always lands after vorda_base on a link
# line, whatever order a target lists its libraries in. A program with a table
# of its own (vorda-mcp's empty one, the translation tests' small one) adds it
# as object files; the linker takes those before any library member, so the
# real table is never pulled in beside them.
target_link_libraries(vorda_base INTERFACE vorda_translations)

# HTTP client (libcurl) and the process-wide download rate limit.
vorda_module(vorda_http SOURCES src/lib/http.cpp src/remote/throttle.cpp DEPS vorda_base CURL::libcurl)

# The built-in English/Hungarian table, and an empty one for vorda-mcp.
# Plain libraries: only the real table goes into vorda_core.
add_library(vorda_translations STATIC src/lib/translations.cpp)
target_include_directories(vorda_translations PUBLIC ${PROJECT_SOURCE_DIR}/src)
set_property(GLOBAL APPEND PROPERTY VORDA_CORE_LIBS vorda_translations)
add_library(vorda_no_translations STATIC src/lib/translations_none.cpp)
target_include_directories(vorda_no_translations PUBLIC ${PROJECT_SOURCE_DIR}/src)
