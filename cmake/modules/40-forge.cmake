# Forge client and login: the REST client for Forgejo/Gitea and GitLab, the
# stored logins, the token login and the OAuth browser login.
vorda_module(vorda_forge
  SOURCES
    src/remote/client.cpp
    src/remote/packages.cpp
    src/remote/repos.cpp
    src/remote/manifest_file.cpp
    src/remote/history.cpp
    src/auth/credentials.cpp
    src/auth/oauth.cpp
  DEPS vorda_config vorda_http vorda_base
  PRIVATE_DEPS OpenSSL::Crypto)

foreach(_t auth_credentials_test auth_oauth_test)
  vorda_test(${_t} SOURCES tests/${_t}.cpp DEPS vorda_forge vorda_fake_forge)
endforeach()
vorda_test(remote_test SOURCES tests/remote_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_forge vorda_fake_forge vorda_translations)
# The retries of every transfer, Thunderstore's and the forge's.
vorda_test(transfer_retry_test SOURCES tests/transfer_retry_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_ts vorda_forge vorda_fake_forge vorda_fake_thunderstore vorda_translations PkgConfig::LIBZIP)
