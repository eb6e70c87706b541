# Modpack screens of the desktop program: the Update, Join, Publish (with the
# forge login panel) and History pages, and the jobs they start.
if(NOT VORDA_BUILD_GUI)
  return()
endif()

target_sources(vorda_gui PRIVATE
  src/gui/update/update_logic.cpp
  src/gui/update/update_page.cpp
  src/gui/update/pack_ui.cpp
  src/gui/join/join_logic.cpp
  src/gui/join/join_page.cpp
  src/gui/publish/publish_logic.cpp
  src/gui/publish/publish_page.cpp
  src/gui/publish/login_panel.cpp
  src/gui/history/history_logic.cpp
  src/gui/history/history_page.cpp
  src/gui/jobs/pack_jobs.cpp)

vorda_test(gui_join_test SOURCES tests/gui_join_test.cpp DEPS vorda_gui)
vorda_test(gui_history_test SOURCES tests/gui_history_test.cpp DEPS vorda_gui_harness)
vorda_test(gui_publish_test SOURCES tests/gui_publish_test.cpp DEPS vorda_gui_harness)
vorda_test(gui_update_test SOURCES tests/gui_update_test.cpp DEPS vorda_gui_harness)
vorda_test(gui_pack_jobs_test SOURCES tests/gui_pack_jobs_test.cpp DEPS vorda_gui_harness vorda_fake_forge vorda_fake_discord)
# The real window under Xvfb: join and update through the mouse and keyboard.
vorda_test(gui_pack_window_test SERIAL SOURCES tests/gui_pack_window_test.cpp DEPS vorda_xvfb_support vorda_fake_forge vorda_core)
if(VORDA_BUILD_TESTS)
  add_dependencies(gui_pack_window_test vorda)
endif()
