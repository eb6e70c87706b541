# Desktop mod screens: the Mods page's rows, sort orders and matchers, the
# README clean-up and Markdown reading, and the Mod browser's rules (pure
# logic, no window).
pkg_check_modules(MD4C REQUIRED IMPORTED_TARGET md4c)
add_library(vorda_gui_mods_logic STATIC
  src/gui/mods/mod_rows.cpp
  src/gui/mods/readme_clean.cpp
  src/gui/mods/markdown_doc.cpp
  src/gui/browse/browse_logic.cpp)
target_include_directories(vorda_gui_mods_logic PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorda_gui_mods_logic PUBLIC vorda_ts vorda_base fmt::fmt PRIVATE PkgConfig::MD4C)

foreach(_t gui_mods_rows_test gui_mods_readme_test gui_browse_logic_test)
  vorda_test(${_t}
    SOURCES tests/${_t}.cpp tests/support/builtin_translations.cpp
    DEPS vorda_gui_mods_logic vorda_ts vorda_base vorda_translations PkgConfig::MD4C)
endforeach()

# The mod screens' pages, icons, README viewer and jobs join the GUI library.
if(VORDA_BUILD_GUI)
  target_sources(vorda_gui PRIVATE
    src/gui/mods/mods_page.cpp
    src/gui/mods/markdown_view.cpp
    src/gui/mods/icon_texture.cpp
    src/gui/mods/links.cpp
    src/gui/browse/browse_page.cpp
    src/gui/jobs/mods_jobs.cpp
    src/gui/jobs/browse_jobs.cpp)
  target_link_libraries(vorda_gui PUBLIC vorda_gui_mods_logic PRIVATE PkgConfig::STB OpenGL::GL)
  vorda_test(gui_mods_page_test SOURCES tests/gui_mods_page_test.cpp DEPS vorda_gui_harness vorda_fake_thunderstore)
  # The mod screens in a real window against the fake Thunderstore.
  vorda_test(gui_mods_window_test SERIAL SOURCES tests/gui_mods_window_test.cpp DEPS vorda_xvfb_support vorda_fake_thunderstore)
  # A player's first steps in a real window with the keyboard alone.
  vorda_test(gui_keys_window_test SERIAL SOURCES tests/gui_keys_window_test.cpp DEPS vorda_xvfb_support vorda_fake_thunderstore)
  if(VORDA_BUILD_TESTS)
    add_dependencies(gui_mods_window_test vorda)
    add_dependencies(gui_keys_window_test vorda)
  endif()
endif()
