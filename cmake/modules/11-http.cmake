# HTTP client (libcurl).
vorda_module(vorda_http SOURCES src/http.cpp DEPS vorda_base CURL::libcurl)
