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
