# Modpack publishing and sync: the profile scan with its hash cache and the
# file-set helpers, publishing with the transfer pools, the access check,
# history, rollback and Discord announcements, updating, verifying and
# repairing, and scheduled publishing.
vorda_module(vorda_sync
  SOURCES
    src/scan/scan.cpp
    src/scan/filesets.cpp
    src/schedule/schedule.cpp
    src/push/discord.cpp
    src/push/access.cpp
    src/push/transfer.cpp
    src/push/push.cpp
    src/pull/pull.cpp
    src/pull/verify.cpp
    src/push/history.cpp
  DEPS vorda_forge vorda_ts vorda_config vorda_http vorda_base
  PRIVATE_DEPS nlohmann_json::nlohmann_json)

vorda_test(scan_test SOURCES tests/scan_test.cpp DEPS vorda_sync)
vorda_test(scan_filesets_test SOURCES tests/scan_filesets_test.cpp DEPS vorda_sync)
vorda_test(schedule_test SOURCES tests/schedule_test.cpp DEPS vorda_sync)
vorda_test(push_discord_test SOURCES tests/push_discord_test.cpp DEPS vorda_sync vorda_fake_discord)
foreach(_t sync_e2e_test push_test pull_test pull_verify_test push_history_test)
  vorda_test(${_t} SOURCES tests/${_t}.cpp DEPS vorda_sync vorda_fake_forge PkgConfig::LIBZIP)
endforeach()
