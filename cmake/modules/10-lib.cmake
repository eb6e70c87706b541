# Core services (src/lib) and the managed-area patterns with the profile lock
# (src/scope).
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

vorda_module(vorda_base
  SOURCES
    src/lib/error.cpp
    src/lib/json.cpp
    src/lib/fsutil.cpp
    src/lib/paths.cpp
    src/lib/pathutil.cpp
    src/lib/applog.cpp
    src/lib/text.cpp
    src/lib/progress.cpp
    src/lib/game_running.cpp
    src/lib/i18n.cpp
    src/lib/process.cpp
    src/lib/autostart.cpp
    src/lib/migrate.cpp
    src/lib/clock.cpp
    src/lib/localtime.cpp
    src/lib/semver.cpp
    src/lib/record_read.cpp
    src/lib/pool.cpp
    src/lib/durable.cpp
    src/lib/state_file.cpp
    src/lib/unique_fd.cpp
    src/lib/unfinished_folder.cpp
    src/lib/base64.cpp
    src/scope/scope.cpp
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS OpenSSL::Crypto PkgConfig::ICU_UC)

# HTTP client (libcurl) and the process-wide download rate limit.
vorda_module(vorda_http SOURCES src/lib/http.cpp src/lib/retry.cpp src/remote/throttle.cpp DEPS vorda_base CURL::libcurl)

# The built-in English/Hungarian table: linked and registered by the programs
# that translate, so not part of vorda_core.
add_library(vorda_translations STATIC src/lib/translations.cpp)
target_include_directories(vorda_translations PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorda_translations PUBLIC vorda_base)
