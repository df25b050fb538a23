# Installation of the korvane program (executable, desktop entry, icons, AppStream metadata,
# man page, copyright, changelog) and the Debian package that CPack makes from it:
#   cpack --config build/default/CPackConfig.cmake -G DEB
# Included from the top CMakeLists.txt after src/, so that the korvane target exists.
# korvane-sim and the tests stay development tools: only the "korvane" component is packaged.

if(NOT TARGET korvane)
  return()
endif()

# The one version string is the project's; the program prints it for --version.
target_compile_definitions(korvane PRIVATE KORVANE_VERSION="${PROJECT_VERSION}")

include(GNUInstallDirs)

# Names the desktop uses to tie the menu entry, the icon, the metadata and the window together.
set(KORVANE_APP_ID "example.korvane.Korvane")
set(KORVANE_WM_CLASS "Korvane") # the host's gdk_set_program_class
set(KORVANE_VENDOR "The Korvane developers")
set(KORVANE_MAINTAINER "${KORVANE_VENDOR} <packages@korvane.example>")
set(KORVANE_HOMEPAGE "https://korvane.example/")
# No licence is granted to others (package.json says UNLICENSED).
set(KORVANE_LICENSE "LicenseRef-proprietary")
# The date of the release that PROJECT_VERSION names: change both together.
set(KORVANE_RELEASE_DATE "2026-12-15")
set(KORVANE_ICON_SIZES 16 22 24 32 48 64 128 256)
# Debian keeps the programs of its games section in /usr/games, which is on every user's PATH.
set(KORVANE_INSTALL_BINDIR games)

set(kv_pkg_src ${CMAKE_SOURCE_DIR}/packaging)
set(kv_pkg_out ${CMAKE_BINARY_DIR}/packaging)

# The changelog wants the release date in RFC 2822 form (with its weekday).
execute_process(COMMAND date -u -R -d "${KORVANE_RELEASE_DATE}"
                OUTPUT_VARIABLE KORVANE_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

# The copyright file carries the licence of the icon font that the page embeds.
set(kv_fa_dir ${CMAKE_SOURCE_DIR}/node_modules/@fortawesome/fontawesome-free)
if(EXISTS ${kv_fa_dir}/LICENSE.txt)
  file(READ ${kv_fa_dir}/LICENSE.txt KORVANE_FA_LICENSE)
  # From its licence sections on: its preamble's words about other licences are no licence of
  # this package (and Debian's checks would take them for one).
  string(FIND "${KORVANE_FA_LICENSE}" "\n# Icons:" kv_fa_sections)
  if(kv_fa_sections GREATER 0)
    string(SUBSTRING "${KORVANE_FA_LICENSE}" ${kv_fa_sections} -1 KORVANE_FA_LICENSE)
    string(STRIP "${KORVANE_FA_LICENSE}" KORVANE_FA_LICENSE)
  endif()
  file(READ ${kv_fa_dir}/package.json kv_fa_package)
  string(JSON KORVANE_FA_VERSION GET "${kv_fa_package}" version)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kv_fa_dir}/LICENSE.txt)
else()
  message(WARNING "Font Awesome is missing from node_modules: run 'npm ci' (scripts/setup.sh "
                  "does) and configure again before making the package")
  set(KORVANE_FA_VERSION "(missing)")
  set(KORVANE_FA_LICENSE "(missing)")
endif()

# And the licence of the flags the page falls back to.
set(kv_flags_dir ${CMAKE_SOURCE_DIR}/node_modules/flag-icons)
if(EXISTS ${kv_flags_dir}/LICENSE)
  file(READ ${kv_flags_dir}/LICENSE KORVANE_FLAGS_LICENSE)
  string(STRIP "${KORVANE_FLAGS_LICENSE}" KORVANE_FLAGS_LICENSE)
  file(READ ${kv_flags_dir}/package.json kv_flags_package)
  string(JSON KORVANE_FLAGS_VERSION GET "${kv_flags_package}" version)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${kv_flags_dir}/LICENSE)
else()
  message(WARNING "flag-icons is missing from node_modules: run 'npm ci' (scripts/setup.sh "
                  "does) and configure again before making the package")
  set(KORVANE_FLAGS_VERSION "(missing)")
  set(KORVANE_FLAGS_LICENSE "(missing)")
endif()

configure_file(${kv_pkg_src}/korvane.desktop.in ${kv_pkg_out}/${KORVANE_APP_ID}.desktop @ONLY)
configure_file(${kv_pkg_src}/korvane.metainfo.xml.in ${kv_pkg_out}/${KORVANE_APP_ID}.metainfo.xml
               @ONLY)
configure_file(${kv_pkg_src}/korvane.1.in ${kv_pkg_out}/korvane.1 @ONLY)
configure_file(${kv_pkg_src}/changelog.in ${kv_pkg_out}/changelog @ONLY)
configure_file(${kv_pkg_src}/copyright.in ${kv_pkg_out}/copyright @ONLY)

# Debian ships manual pages and changelogs compressed, without a time stamp in the header.
find_program(KORVANE_GZIP gzip REQUIRED)
foreach(name korvane.1 changelog)
  add_custom_command(OUTPUT ${kv_pkg_out}/${name}.gz
                     COMMAND ${KORVANE_GZIP} -9 -n -k -f ${kv_pkg_out}/${name}
                     DEPENDS ${kv_pkg_out}/${name} VERBATIM)
endforeach()
add_custom_target(kv_packaging_files ALL DEPENDS ${kv_pkg_out}/korvane.1.gz
                                                 ${kv_pkg_out}/changelog.gz)

set(kv_install_args COMPONENT korvane)
install(TARGETS korvane RUNTIME DESTINATION ${KORVANE_INSTALL_BINDIR} ${kv_install_args})
install(FILES ${kv_pkg_out}/${KORVANE_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications ${kv_install_args})
install(FILES ${kv_pkg_out}/${KORVANE_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo ${kv_install_args})
foreach(size IN LISTS KORVANE_ICON_SIZES)
  install(FILES ${CMAKE_SOURCE_DIR}/data/icons/korvane-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${KORVANE_APP_ID}.png ${kv_install_args})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/korvane.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${KORVANE_APP_ID}.svg ${kv_install_args})
install(FILES ${kv_pkg_out}/korvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        ${kv_install_args})
install(FILES ${kv_pkg_out}/copyright ${kv_pkg_out}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} ${kv_install_args})

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvane)
set(CPACK_PACKAGE_VENDOR "${KORVANE_VENDOR}")
set(CPACK_PACKAGE_CONTACT "${KORVANE_MAINTAINER}")
set(CPACK_PACKAGE_HOMEPAGE_URL "${KORVANE_HOMEPAGE}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "server browser for Counter-Strike 2 community servers")
# CPack indents the lines of the long description itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Korvane shows the live list of Counter-Strike 2 community servers that the\n"
    "Korvane directory publishes, measures your own latency to each server, and\n"
    "filters, searches and sorts the list. It keeps favourites, a history of joined\n"
    "servers and a filter for each tab, shows a server's players and what changed,\n"
    "and joins a server through Steam. It stays in the tray and comes up over the\n"
    "running game with a global hotkey.")
string(JOIN "" CPACK_DEBIAN_PACKAGE_DESCRIPTION ${CPACK_DEBIAN_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KORVANE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION games)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the program's component; nothing else of the build tree.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_BINARY_DIR};korvane;korvane;/")
include(CPack)
