# HTTP client (libcurl).
vorda_module(vorda_http SOURCES src/http.cpp DEPS vorda_base CURL::libcurl)
vorda_test(http_test
  SOURCES tests/http_test.cpp
  DEPS vorda_http PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
