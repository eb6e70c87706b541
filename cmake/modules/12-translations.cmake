# The built-in English/Hungarian table, and an empty one for vorda-mcp.
# Plain libraries: only the real table goes into vorda_core.
add_library(vorda_translations STATIC src/translations.cpp)
target_include_directories(vorda_translations PUBLIC ${PROJECT_SOURCE_DIR}/src)
set_property(GLOBAL APPEND PROPERTY VORDA_CORE_LIBS vorda_translations)

add_library(vorda_no_translations STATIC src/translations_none.cpp)
target_include_directories(vorda_no_translations PUBLIC ${PROJECT_SOURCE_DIR}/src)

vorda_test(translations_test
  SOURCES tests/translations_test.cpp
  DEPS vorda_translations)
