# What `cmake --install` puts in place (GNUInstallDirs; default prefix
# /usr/local): the three programs, the desktop entry and icon, the profile
# files' MIME type, the AppStream metadata, the manual pages and vorda-cli's
# shell completions, and the Debian package made of them
# (scripts/package-deb.sh).
include(GNUInstallDirs)

# `ninja install` installs what was built; scripts/package-deb.sh builds the
# programs alone first, so a package never waits for the test programs.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

# The program's id lives with the code that writes its entry for an AppImage.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/gui/shell/desktop_integration.hpp _vorda_id_line REGEX "kDesktopAppId = \"")
string(REGEX REPLACE ".*kDesktopAppId = \"([^\"]+)\".*" "\\1" VORDA_APP_ID "${_vorda_id_line}")
if(NOT VORDA_APP_ID MATCHES "^[a-z]+\\.[A-Za-z0-9_]+\\.[A-Za-z0-9_]+$")
  message(FATAL_ERROR "No desktop id found in src/gui/shell/desktop_integration.hpp")
endif()
set(VORDA_RELEASE_DATE 2026-12-16)
set(VORDA_RELEASE_DATE_RFC2822 "Wed, 16 Dec 2026 12:00:00 +0000")
set(VORDA_WEB_ADDRESS "https://vorda-modpack.org" CACHE STRING
  "The project's web address (the metadata's homepage; it serves screenshot.png)")
set(VORDA_PACKAGE_MAINTAINER "The vorda developers <maintainers@vorda-modpack.org>" CACHE STRING
  "The Debian package's maintainer")

set(_vorda_share ${PROJECT_BINARY_DIR}/share)

# vorda-cli's manual page and completions come from the usage text `help` prints.
add_executable(vorda-cli-docs src/bin/cli_docs.cpp)
target_link_libraries(vorda-cli-docs PRIVATE vorda_cli_parts)
set(_vorda_cli_docs
  ${_vorda_share}/vorda-cli.1 ${_vorda_share}/vorda-cli.bash ${_vorda_share}/_vorda-cli ${_vorda_share}/vorda-cli.fish)
add_custom_command(OUTPUT ${_vorda_cli_docs}
  COMMAND vorda-cli-docs ${_vorda_share} ${PROJECT_VERSION} ${VORDA_RELEASE_DATE}
  DEPENDS vorda-cli-docs
  COMMENT "Writing vorda-cli's manual page and shell completions from its usage text")

configure_file(packaging/vorda.1.in ${_vorda_share}/vorda.1 @ONLY)
configure_file(packaging/vorda-mcp.1.in ${_vorda_share}/vorda-mcp.1 @ONLY)
configure_file(packaging/metainfo.xml.in ${_vorda_share}/${VORDA_APP_ID}.metainfo.xml @ONLY)
# The package's version carries the Debian release it is built on, as a
# backport's does (1.2.0~deb12u1, 1.2.0~deb13u1): the two releases' packages
# have different names, the newer release's sorts higher (an upgrade from 12
# to 13 replaces it), and a plain 1.2.0 sorts above both.
set(VORDA_DEB_VERSION ${PROJECT_VERSION})
set(VORDA_DEB_DISTRIBUTION unstable)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release _vorda_os_release REGEX "^(ID|VERSION_ID|VERSION_CODENAME)=")
  if(_vorda_os_release MATCHES "(^|;)ID=\"?debian\"?(;|$)" AND _vorda_os_release MATCHES "VERSION_ID=\"?([0-9]+)\"?")
    set(VORDA_DEB_VERSION "${PROJECT_VERSION}~deb${CMAKE_MATCH_1}u1")
    if(_vorda_os_release MATCHES "VERSION_CODENAME=([a-z]+)")
      set(VORDA_DEB_DISTRIBUTION ${CMAKE_MATCH_1})
    endif()
  endif()
endif()
configure_file(packaging/changelog.in ${_vorda_share}/changelog @ONLY)
file(READ ${PROJECT_SOURCE_DIR}/third_party/imgui/LICENSE.txt VORDA_IMGUI_LICENSE)
configure_file(packaging/copyright.in ${_vorda_share}/copyright @ONLY)

# Manual pages and the changelog compressed as Debian's policy wants them
# (-n: no name or time stamp, so the same input gives the same bytes).
find_program(VORDA_GZIP gzip REQUIRED)
set(_vorda_gz)
foreach(_page vorda.1 vorda-cli.1 vorda-mcp.1 changelog)
  add_custom_command(OUTPUT ${_vorda_share}/${_page}.gz
    COMMAND ${VORDA_GZIP} -9nc ${_vorda_share}/${_page} > ${_vorda_share}/${_page}.gz
    DEPENDS ${_vorda_share}/${_page})
  list(APPEND _vorda_gz ${_vorda_share}/${_page}.gz)
endforeach()

set(_vorda_desktop_files)
if(VORDA_BUILD_GUI)
  # The installed desktop entry and icon, written by the code that writes them
  # for an AppImage, with the icon the program carries.
  add_executable(vorda-desktop-files src/gui/desktop_files.cpp)
  target_link_libraries(vorda-desktop-files PRIVATE vorda_gui)
  set(_vorda_desktop_files ${_vorda_share}/${VORDA_APP_ID}.desktop ${_vorda_share}/${VORDA_APP_ID}.png
    ${_vorda_share}/${VORDA_APP_ID}.xml)
  add_custom_command(OUTPUT ${_vorda_desktop_files}
    COMMAND vorda-desktop-files ${_vorda_share}
    DEPENDS vorda-desktop-files
    COMMENT "Writing the desktop entry, the icon and the profile files' MIME type")
endif()
add_custom_target(vorda_install_files ALL DEPENDS ${_vorda_cli_docs} ${_vorda_gz} ${_vorda_desktop_files})

# ---- Install rules ----
install(TARGETS vorda-cli vorda-mcp RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
if(VORDA_BUILD_GUI)
  install(TARGETS vorda RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${_vorda_share}/${VORDA_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${_vorda_share}/${VORDA_APP_ID}.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps)
  install(FILES ${_vorda_share}/${VORDA_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  # The package's triggers (shared-mime-info's, desktop-file-utils') rebuild
  # the MIME and desktop databases from these; a local installation runs
  # update-mime-database and update-desktop-database itself.
  install(FILES ${_vorda_share}/${VORDA_APP_ID}.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages)
  install(FILES ${_vorda_share}/vorda.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()
install(FILES ${_vorda_share}/vorda-cli.1.gz ${_vorda_share}/vorda-mcp.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_vorda_share}/vorda-cli.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME vorda-cli)
# zsh reads a system's own completions from vendor-completions and a local
# installation's from site-functions; the prefix is known only at install time.
install(CODE "if(CMAKE_INSTALL_PREFIX MATCHES \"(^|/)usr/?$\")
  set(VORDA_ZSH_FOLDER vendor-completions)
else()
  set(VORDA_ZSH_FOLDER site-functions)
endif()")
install(FILES ${_vorda_share}/_vorda-cli DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/\${VORDA_ZSH_FOLDER}")
install(FILES ${_vorda_share}/vorda-cli.fish DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${_vorda_share}/copyright ${_vorda_share}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

# ---- The Debian package (cpack -G DEB, through scripts/package-deb.sh) ----
find_program(VORDA_DPKG dpkg)
if(VORDA_DPKG)
  execute_process(COMMAND ${VORDA_DPKG} --print-architecture OUTPUT_VARIABLE _vorda_arch OUTPUT_STRIP_TRAILING_WHITESPACE)
else()
  set(_vorda_arch amd64)
endif()

# vorda opens libcurl, libzip, ICU and libcrypto with dlopen, so
# dpkg-shlibdeps does not see them in it: their packages are named here, found
# from the libraries this build links.
find_program(VORDA_DPKG_QUERY dpkg-query)
set(_vorda_dlopen_packages)
if(VORDA_DPKG_QUERY)
  set(_vorda_dlopen_libraries)
  foreach(_lib ${CURL_LIBRARIES} ${OPENSSL_CRYPTO_LIBRARY})
    list(APPEND _vorda_dlopen_libraries ${_lib})
  endforeach()
  foreach(_name zip icuuc)
    find_library(_vorda_lib_${_name} ${_name})
    list(APPEND _vorda_dlopen_libraries ${_vorda_lib_${_name}})
  endforeach()
  foreach(_lib ${_vorda_dlopen_libraries})
    if(NOT _lib)
      continue()
    endif()
    file(REAL_PATH ${_lib} _real)
    execute_process(COMMAND ${VORDA_DPKG_QUERY} -S ${_real} OUTPUT_VARIABLE _owner ERROR_QUIET
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
    if(_rc EQUAL 0 AND _owner MATCHES "^([a-z0-9][a-z0-9.+-]*)(:[a-z0-9]+)?: ")
      list(APPEND _vorda_dlopen_packages ${CMAKE_MATCH_1})
    else()
      message(WARNING "The package of ${_real} (loaded by vorda on demand) is not known: it is left out of Depends")
    endif()
  endforeach()
endif()
list(REMOVE_DUPLICATES _vorda_dlopen_packages)
string(REPLACE ";" ", " _vorda_depends "${_vorda_dlopen_packages}")
if(VORDA_BUILD_GUI)
  # The fonts are read by path: the text font is needed, the symbols and the
  # oblique face are used when there.
  string(APPEND _vorda_depends ", fonts-dejavu-core")
endif()

set(CPACK_PACKAGE_NAME vorda)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "The vorda developers")
set(CPACK_PACKAGE_CONTACT "${VORDA_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keep a group of friends on one identical Lethal Company modpack")
set(CPACK_PACKAGE_DESCRIPTION
  "vorda manages mod profiles of the game Lethal Company on Linux (Thunderstore
mods on the BepInEx loader) and keeps a group of friends on one identical
modpack, published to a repository on a self-hosted Forgejo/Gitea or GitLab
server; everyone else joins with an invite code and then updates, verifies and
repairs their copy from it.
.
The package holds the desktop program vorda, the command-line program
vorda-cli (for terminals, scripts and cron) and vorda-mcp, an MCP server that
lets AI agents inspect profiles, mods and logs.")
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${VORDA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VORDA_WEB_ADDRESS}/")
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_vorda_arch})
set(CPACK_DEBIAN_PACKAGE_VERSION ${VORDA_DEB_VERSION})
set(CPACK_DEBIAN_FILE_NAME "vorda_${VORDA_DEB_VERSION}_${_vorda_arch}.deb")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${_vorda_depends}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
  "xdg-utils, xdg-desktop-portal, xdg-desktop-portal-gtk | xdg-desktop-portal-backend, fonts-dejavu-extra, fonts-symbola")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_OUTPUT_FILE_PREFIX ${PROJECT_BINARY_DIR})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/cpack)
# Folders the system owns are not the package's to create with its own modes.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)

# The installed files, the conventions of the programs and the completions,
# checked against the built programs.
vorda_test(install_test SOURCES tests/install_test.cpp DEPS vorda_cli_parts vorda_test_process)
if(VORDA_BUILD_TESTS)
  target_compile_definitions(install_test PRIVATE VORDA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VORDA_CMAKE_COMMAND="${CMAKE_COMMAND}" VORDA_PROJECT_VERSION="${PROJECT_VERSION}")
  add_dependencies(install_test vorda-cli vorda-mcp vorda_install_files)
  if(VORDA_BUILD_GUI)
    add_dependencies(install_test vorda)
  endif()
endif()

# ---- The portable bundle (scripts/package-bundle.sh) ----
# What a `cmake --install` under the bundle's own folder does not hold:
# install.sh, and the fonts the desktop program draws with (found beside it
# in share/vorda/fonts, so that the window looks the same on a system without
# them). Installed by `cmake --install --component bundle` alone. The
# libraries are gathered by the script, from the programs' own needs and the
# list written here of the ones the desktop program opens on demand, which no
# linker sees in it.
configure_file(packaging/bundle/install.sh.in ${_vorda_share}/bundle/install.sh @ONLY
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${_vorda_share}/bundle/install.sh DESTINATION . COMPONENT bundle EXCLUDE_FROM_ALL)
if(VORDA_BUILD_GUI)
  set(_vorda_font_folders /usr/share/fonts/truetype/dejavu /usr/share/fonts/truetype/ancient-scripts
    /usr/share/fonts/truetype/symbola /usr/share/fonts/TTF /usr/share/fonts/truetype)
  foreach(_font DejaVuSans.ttf DejaVuSans-Bold.ttf DejaVuSans-Oblique.ttf DejaVuSansMono.ttf Symbola_hint.ttf)
    string(MAKE_C_IDENTIFIER ${_font} _font_var)
    find_file(VORDA_FONT_${_font_var} ${_font} PATHS ${_vorda_font_folders} NO_DEFAULT_PATH)
    if(VORDA_FONT_${_font_var})
      install(FILES ${VORDA_FONT_${_font_var}} DESTINATION ${CMAKE_INSTALL_DATADIR}/vorda/fonts
        COMPONENT bundle EXCLUDE_FROM_ALL)
    else()
      install(CODE "message(FATAL_ERROR \"The bundle carries ${_font}, which is not installed (scripts/setup-debian.sh)\")"
        COMPONENT bundle EXCLUDE_FROM_ALL)
    endif()
  endforeach()
  set(_vorda_on_demand)
  foreach(_name zip icuuc)
    find_library(_vorda_lib_${_name} ${_name})
  endforeach()
  foreach(_lib ${CURL_LIBRARIES} ${OPENSSL_CRYPTO_LIBRARY} ${_vorda_lib_zip} ${_vorda_lib_icuuc})
    file(REAL_PATH ${_lib} _real)
    list(APPEND _vorda_on_demand ${_real})
  endforeach()
  list(JOIN _vorda_on_demand "\n" _vorda_on_demand)
  file(GENERATE OUTPUT ${_vorda_share}/bundle/on-demand-libraries CONTENT "${_vorda_on_demand}\n")
endif()

# install.sh, run on a folder shaped like the unpacked bundle.
vorda_test(bundle_install_test SOURCES tests/bundle_install_test.cpp DEPS vorda_test_process)
