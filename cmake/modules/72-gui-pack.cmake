# Modpack screens of the desktop program: the logic of the Update, Join,
# Publish and History pages.
add_library(vorda_gui_pack_logic STATIC
  src/gui/update/update_logic.cpp
  src/gui/join/join_logic.cpp
  src/gui/publish/publish_logic.cpp
  src/gui/history/history_logic.cpp)
target_include_directories(vorda_gui_pack_logic PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorda_gui_pack_logic PUBLIC vorda_sync vorda_forge vorda_config vorda_base fmt::fmt)

foreach(_t gui_update_test gui_join_test gui_publish_test gui_history_test)
  vorda_test(${_t} SOURCES tests/${_t}.cpp DEPS vorda_gui_pack_logic)
endforeach()
