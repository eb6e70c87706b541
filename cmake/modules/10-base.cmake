# Core services.
vorda_module(vorda_base
  SOURCES
    src/error.cpp
  DEPS nlohmann_json::nlohmann_json
  PRIVATE_DEPS OpenSSL::Crypto)
