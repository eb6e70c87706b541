# Profile codes and profile files: reading and writing them (YAML mod list and
# zip), Thunderstore's storage of codes, importing one into a new profile and
# exporting a profile as one.
pkg_check_modules(YAMLCPP REQUIRED IMPORTED_TARGET yaml-cpp)
vorda_module(vorda_profile_code
  SOURCES
    src/profile_code/profile_code.cpp
    src/profile_code/profile_import.cpp
  DEPS vorda_ts vorda_config vorda_http vorda_base
  PRIVATE_DEPS PkgConfig::YAMLCPP PkgConfig::LIBZIP)

vorda_test(profile_code_test
  SOURCES tests/profile_code_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_profile_code vorda_ts vorda_base vorda_translations vorda_fake_thunderstore PkgConfig::LIBZIP)

# vorda-cli's profile-code commands as a user runs them (the programs are built by 90-cli.cmake).
vorda_test(cli_profile_code_e2e_test SOURCES tests/cli_profile_code_e2e_test.cpp
  DEPS vorda_test_process vorda_fake_thunderstore PkgConfig::LIBZIP)
if(VORDA_BUILD_TESTS)
  add_dependencies(cli_profile_code_e2e_test vorda-cli vorda-fake-thunderstore)
endif()
