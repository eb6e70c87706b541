# The desktop program: Dear ImGui (32-bit characters, FreeType rasteriser),
# the GUI library vorda_gui, the executable `vorda` and its tests.
if(NOT VORDA_BUILD_GUI)
  return()
endif()

find_package(glfw3 REQUIRED)
find_package(OpenGL REQUIRED)
find_package(Freetype REQUIRED)
pkg_check_modules(STB REQUIRED IMPORTED_TARGET stb)

set(VORDA_IMGUI_DIR ${PROJECT_SOURCE_DIR}/third_party/imgui)

# The toolkit itself, without a window: the draw tests use it headless.
add_library(vorda_imgui STATIC
  ${VORDA_IMGUI_DIR}/imgui.cpp
  ${VORDA_IMGUI_DIR}/imgui_draw.cpp
  ${VORDA_IMGUI_DIR}/imgui_tables.cpp
  ${VORDA_IMGUI_DIR}/imgui_widgets.cpp
  ${VORDA_IMGUI_DIR}/misc/freetype/imgui_freetype.cpp
  src/gui/shell/item_hooks.cpp)
target_include_directories(vorda_imgui SYSTEM PUBLIC ${VORDA_IMGUI_DIR} ${VORDA_IMGUI_DIR}/misc/freetype)
target_include_directories(vorda_imgui PUBLIC ${PROJECT_SOURCE_DIR}/src)
# Assertions through our handler; item hooks for the draw tests.
target_compile_definitions(vorda_imgui PUBLIC IMGUI_USE_WCHAR32 IMGUI_ENABLE_FREETYPE IMGUI_DISABLE_OBSOLETE_FUNCTIONS
  IMGUI_ENABLE_TEST_ENGINE "IMGUI_USER_CONFIG=\"gui/shell/imgui_config.hpp\"")
target_link_libraries(vorda_imgui PUBLIC Freetype::Freetype)
target_compile_options(vorda_imgui PRIVATE -w)

# The GLFW platform and OpenGL 3 renderer backends.
add_library(vorda_imgui_backends STATIC
  ${VORDA_IMGUI_DIR}/backends/imgui_impl_glfw.cpp
  ${VORDA_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
target_include_directories(vorda_imgui_backends SYSTEM PUBLIC ${VORDA_IMGUI_DIR}/backends)
target_link_libraries(vorda_imgui_backends PUBLIC vorda_imgui glfw OpenGL::GL ${CMAKE_DL_LIBS})
target_compile_options(vorda_imgui_backends PRIVATE -w)
# The renderer calls libGL directly (see gui/shell/gl_functions.hpp).
set_source_files_properties(${VORDA_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp PROPERTIES
  COMPILE_DEFINITIONS IMGUI_IMPL_OPENGL_LOADER_CUSTOM
  COMPILE_OPTIONS "-include;${PROJECT_SOURCE_DIR}/src/gui/shell/gl_functions.hpp")

# Frame, jobs and pages of the desktop program (no window code: main.cpp and
# window.cpp own GLFW).
add_library(vorda_gui STATIC
  src/gui/jobs/wake.cpp
  src/gui/jobs/jobs.cpp
  src/gui/jobs/progress_sink.cpp
  src/gui/jobs/game_watcher.cpp
  src/gui/jobs/browser.cpp
  src/gui/jobs/frame_jobs.cpp
  src/gui/shell/app.cpp
  src/gui/shell/crash_banner.cpp
  src/gui/shell/desktop_integration.cpp
  src/gui/shell/icon.cpp
  src/gui/shell/status.cpp
  src/gui/shell/widgets.cpp
  src/gui/shell/imgui_compat.cpp
  src/gui/shell/pending.cpp
  src/gui/shell/open_request.cpp
  src/gui/shell/main_window.cpp
  src/gui/shell/frame.cpp
  src/gui/shell/closing.cpp
  src/gui/shell/fonts.cpp)
target_include_directories(vorda_gui PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vorda_gui PUBLIC vorda_core vorda_imgui vorda_translations)

# libcurl is loaded on the first transfer, ICU on the first non-ASCII text,
# libzip on the first archive and libcrypto on the first digest (the
# gui/*_on_demand.cpp files define the functions the library calls);
# --as-needed then leaves them and every library they need off the start-up
# list.
# libzip's soname follows its ABI (libzip.so.4 on Debian 12, .so.5 on 13): the
# forwarding file opens the one of the libzip this build compiles against.
find_library(VORDA_LIBZIP_FILE zip HINTS ${LIBZIP_LIBRARY_DIRS} REQUIRED)
file(REAL_PATH ${VORDA_LIBZIP_FILE} _vorda_libzip_real)
execute_process(COMMAND ${CMAKE_OBJDUMP} -p ${_vorda_libzip_real} OUTPUT_VARIABLE _vorda_libzip_dump RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT _vorda_libzip_dump MATCHES "SONAME +(libzip\\.so\\.[0-9]+)")
  message(FATAL_ERROR "No soname found in ${_vorda_libzip_real}")
endif()
set_source_files_properties(src/gui/zip_on_demand.cpp PROPERTIES COMPILE_DEFINITIONS VORDA_LIBZIP_SONAME="${CMAKE_MATCH_1}")

add_executable(vorda src/gui/main.cpp src/gui/shell/window.cpp src/gui/curl_on_demand.cpp src/gui/icu_on_demand.cpp
  src/gui/zip_on_demand.cpp src/gui/crypto_on_demand.cpp)
target_link_libraries(vorda PRIVATE vorda_gui vorda_imgui_backends PkgConfig::STB ${CMAKE_DL_LIBS})
target_link_options(vorda PRIVATE -Wl,--as-needed -Wl,-O1)
set_target_properties(vorda PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR})

if(VORDA_BUILD_TESTS)
  # Headless toolkit context for the draw tests.
  add_library(vorda_gui_harness STATIC tests/support/gui_harness.cpp)
  target_include_directories(vorda_gui_harness PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_gui_harness PUBLIC vorda_gui)

  # Real-window tests: a private Xvfb server and the X questions they ask.
  find_package(X11 REQUIRED)
  add_library(vorda_xvfb_support STATIC tests/support/xvfb.cpp)
  target_include_directories(vorda_xvfb_support PUBLIC ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(vorda_xvfb_support PUBLIC vorda_base X11::X11)
  target_compile_definitions(vorda_xvfb_support PRIVATE VORDA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()

vorda_test(gui_jobs_test SOURCES tests/gui_jobs_test.cpp DEPS vorda_gui)
vorda_test(gui_shell_test SOURCES tests/gui_shell_test.cpp DEPS vorda_gui_harness)
if(TARGET gui_shell_test)
  # The glyph test reads the desktop's sources for the characters they draw.
  target_compile_definitions(gui_shell_test PRIVATE VORDA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
vorda_test(gui_browser_test SOURCES tests/gui_browser_test.cpp DEPS vorda_gui)
vorda_test(gui_open_request_test SOURCES tests/gui_open_request_test.cpp DEPS vorda_gui)
vorda_test(gui_navigation_test SOURCES tests/gui_navigation_test.cpp DEPS vorda_gui_harness)
vorda_test(gui_curl_on_demand_test SOURCES tests/gui_curl_on_demand_test.cpp src/gui/curl_on_demand.cpp
  DEPS vorda_http PkgConfig::HTTPLIB ${CMAKE_DL_LIBS})
if(VORDA_BUILD_TESTS)
  target_link_options(gui_curl_on_demand_test PRIVATE -Wl,--as-needed)
endif()
vorda_test(gui_icu_on_demand_test SOURCES tests/gui_icu_on_demand_test.cpp src/gui/icu_on_demand.cpp
  DEPS vorda_base ${CMAKE_DL_LIBS})
if(VORDA_BUILD_TESTS)
  target_link_options(gui_icu_on_demand_test PRIVATE -Wl,--as-needed)
endif()
# Linked with every forwarding file of `vorda`: the archive reader's module
# also brings the HTTP client and ICU, and libcurl would load libcrypto.
vorda_test(gui_zip_crypto_on_demand_test SOURCES tests/gui_zip_crypto_on_demand_test.cpp src/gui/zip_on_demand.cpp
  src/gui/crypto_on_demand.cpp src/gui/curl_on_demand.cpp src/gui/icu_on_demand.cpp
  DEPS vorda_ts vorda_base ${CMAKE_DL_LIBS})
if(VORDA_BUILD_TESTS)
  target_link_options(gui_zip_crypto_on_demand_test PRIVATE -Wl,--as-needed)
endif()
vorda_test(gui_window_test SERIAL SOURCES tests/gui_window_test.cpp DEPS vorda_xvfb_support vorda_fake_forge vorda_core)
if(VORDA_BUILD_TESTS)
  target_compile_definitions(gui_window_test PRIVATE VORDA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  add_dependencies(gui_window_test vorda)
endif()

# Desktop benchmark (run by hand): start to first frame and idle CPU.
if(VORDA_BUILD_BENCH AND VORDA_BUILD_TESTS)
  add_executable(gui_anchor bench/gui_anchor.cpp)
  target_link_libraries(gui_anchor PRIVATE vorda_imgui_backends)
  add_executable(gui_bench bench/gui_bench.cpp)
  target_link_libraries(gui_bench PRIVATE vorda_xvfb_support)
  add_dependencies(gui_bench vorda gui_anchor)
endif()
# Every button shows its whole label, on every page, in both languages.
vorda_test(gui_button_fit_test SOURCES tests/gui_button_fit_test.cpp tests/support/builtin_translations.cpp
  DEPS vorda_gui_harness)
