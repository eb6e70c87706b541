# Forge client and login: the REST client for Forgejo/Gitea and GitLab, the
# stored logins, the token login and the OAuth browser login.
set(_vorda_forge_sources)
foreach(_f
    src/remote/client.cpp
    src/remote/packages.cpp
    src/remote/repos.cpp
    src/remote/manifest_file.cpp
    src/remote/history.cpp
    src/credentials.cpp
    src/auth/oauth.cpp)
  if(EXISTS ${PROJECT_SOURCE_DIR}/${_f})
    list(APPEND _vorda_forge_sources ${_f})
  endif()
endforeach()
if(_vorda_forge_sources)
  vorda_module(vorda_forge
    SOURCES ${_vorda_forge_sources}
    DEPS vorda_config vorda_http vorda_base
    PRIVATE_DEPS OpenSSL::Crypto)
endif()

if(VORDA_BUILD_TESTS)
  add_library(vorda_fake_forge STATIC
    tests/fakes/fake_forge.cpp
    tests/fakes/fake_forgejo.cpp
    tests/fakes/fake_gitlab.cpp)
  target_include_directories(vorda_fake_forge PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_fake_forge PUBLIC PkgConfig::HTTPLIB nlohmann_json::nlohmann_json OpenSSL::Crypto Threads::Threads)

  add_executable(vorda-fake-forge tests/fakes/fake_forge_main.cpp)
  target_link_libraries(vorda-fake-forge PRIVATE vorda_fake_forge)
endif()

if(TARGET vorda_forge)
  foreach(_t remote credentials oauth)
    if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${_t}_test.cpp)
      vorda_test(${_t}_test SOURCES tests/${_t}_test.cpp DEPS vorda_forge vorda_fake_forge)
    endif()
  endforeach()
endif()
