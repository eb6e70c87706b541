# HTTP client (libcurl).
vorda_module(vorda_http SOURCES src/http.cpp DEPS vorda_base CURL::libcurl)
vorda_test(http_test
  SOURCES tests/http_test.cpp
  DEPS vorda_http PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)

# Process runner for the end-to-end suites.
if(VORDA_BUILD_TESTS)
  add_library(vorda_test_process STATIC tests/support/process.cpp)
  target_include_directories(vorda_test_process PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_test_process PUBLIC Threads::Threads)
  vorda_test(process_test SOURCES tests/process_test.cpp DEPS vorda_test_process)
endif()
