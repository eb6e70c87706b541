# The profile, launch, settings and Debug screens' logic that needs no window,
# and the desktop portal's file chooser, with their tests.
if(NOT VORDA_BUILD_GUI)
  return()
endif()

find_package(sdbus-c++ REQUIRED)
# Its release 2 changed a few calls (gui/shell/sdbus_calls.hpp holds both forms).
set_property(TARGET SDBusCpp::sdbus-c++ APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS
  VORDA_SDBUS_MAJOR=${sdbus-c++_VERSION_MAJOR})

add_library(vorda_gui_profiles_logic STATIC
  src/gui/shell/folder_chooser.cpp
  src/gui/settings/self_update.cpp
  src/gui/settings/settings_logic.cpp
  src/gui/launch/launch_logic.cpp
  src/gui/profiles/profile_card.cpp
  src/gui/profiles/profile_code_logic.cpp
  src/gui/debug/debug_info.cpp)
target_include_directories(vorda_gui_profiles_logic PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorda_gui_profiles_logic PUBLIC vorda_core vorda_translations PRIVATE SDBusCpp::sdbus-c++)

# The pages and their jobs belong to the desktop program's library.
target_sources(vorda_gui PRIVATE
  src/gui/shell/path_prompt.cpp
  src/gui/jobs/profile_jobs.cpp
  src/gui/settings/settings_page.cpp
  src/gui/profiles/profiles_page.cpp
  src/gui/profiles/profile_code_panel.cpp
  src/gui/jobs/profile_code_jobs.cpp
  src/gui/launch/launch_panel.cpp
  src/gui/debug/debug_page.cpp)
target_link_libraries(vorda_gui PUBLIC vorda_gui_profiles_logic)

if(VORDA_BUILD_TESTS)
  add_library(vorda_fake_portal STATIC tests/fakes/fake_portal.cpp)
  target_include_directories(vorda_fake_portal PUBLIC ${PROJECT_SOURCE_DIR}/tests PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vorda_fake_portal PUBLIC SDBusCpp::sdbus-c++ Threads::Threads)
endif()

vorda_test(gui_folder_chooser_test SOURCES tests/gui_folder_chooser_test.cpp DEPS vorda_gui_profiles_logic vorda_fake_portal)
vorda_test(gui_settings_test SOURCES tests/gui_settings_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_gui_harness vorda_fake_forge)
vorda_test(gui_launch_test SOURCES tests/gui_launch_test.cpp tests/support/builtin_translations.cpp DEPS vorda_gui_harness)
vorda_test(gui_profiles_test SOURCES tests/gui_profiles_test.cpp DEPS vorda_gui_harness)
vorda_test(gui_debug_test SOURCES tests/gui_debug_test.cpp DEPS vorda_gui_harness vorda_fake_forge)
# The screens in a real window: profiles, snapshots, language, launch, diagnostics.
vorda_test(gui_profiles_window_test SERIAL SOURCES tests/gui_profiles_window_test.cpp
  DEPS vorda_xvfb_support vorda_fake_thunderstore vorda_core PkgConfig::LIBZIP)
if(VORDA_BUILD_TESTS)
  add_dependencies(gui_profiles_window_test vorda)
endif()
# Profile codes and files on the Profiles and Join pages, headless against the fake Thunderstore.
vorda_test(gui_profile_code_test SOURCES tests/gui_profile_code_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_gui_harness vorda_fake_thunderstore PkgConfig::LIBZIP)
