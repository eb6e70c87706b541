# The table of every state file of the configuration folder over the states
# it can be in when a program writes it.
vorda_test(state_files_test
  SOURCES tests/state_files_test.cpp
  DEPS vorda_launch vorda_sync vorda_forge vorda_ts vorda_config vorda_http vorda_base)
