# The .deb: the program in /usr/bin with its desktop entry, icons, AppStream data and manual page.
include(GNUInstallDirs)
set(doc_dir ${CMAKE_INSTALL_DATADIR}/doc/${CPACK_PACKAGE_NAME})
set(here ${CMAKE_CURRENT_SOURCE_DIR}/linux)
# Each Debian release gets a package built against its own libraries (Debian 13 renamed some, such
# as libzip4 to libzip5), marked "+debNN" after the release it was built on so that players can
# tell them apart; the newer release's sorts later, so an upgraded system takes its package.
set(ORVALESTA_DEB_RELEASE 1)
if(EXISTS /etc/os-release)
  file(STRINGS /etc/os-release os_id REGEX "^ID=")
  file(STRINGS /etc/os-release os_version REGEX "^VERSION_ID=")
  string(REGEX REPLACE "^VERSION_ID=\"?([0-9]+).*" "\\1" os_version "${os_version}")
  if(os_id STREQUAL "ID=debian" AND os_version MATCHES "^[0-9]+$")
    set(ORVALESTA_DEB_RELEASE 1+deb${os_version})
  endif()
endif()
set(ORVALESTA_DEB_VERSION ${PROJECT_VERSION}-${ORVALESTA_DEB_RELEASE})

# The program links only system libraries, which need no search path of its own.
set_target_properties(orvalesta-launcher PROPERTIES INSTALL_RPATH "")
install(TARGETS orvalesta-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

configure_file(${here}/app.desktop.in ${ORVALESTA_APP_ID}.desktop @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ORVALESTA_APP_ID}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${here}/app.metainfo.xml.in ${ORVALESTA_APP_ID}.metainfo.xml @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${ORVALESTA_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The plain emblem, drawn by scripts/render-icons at each size from the SVG that is installed too.
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${here}/icons/${size}x${size}/orvalesta-launcher.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${ORVALESTA_APP_ID}.png)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/ui/icons/src/icon_plain.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${ORVALESTA_APP_ID}.svg)

# Debian wants these compressed without a time stamp, so that the same sources give the same bytes.
function(install_gzipped source destination)
  get_filename_component(name ${source} NAME)
  set(gzipped ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${gzipped} COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${gzipped} DESTINATION ${destination})
endfunction()

string(TIMESTAMP ORVALESTA_CHANGELOG_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${here}/changelog.in changelog.Debian @ONLY)
install_gzipped(${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian ${doc_dir})
install_gzipped(${here}/orvalesta-launcher.1 ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${here}/copyright DESTINATION ${doc_dir})

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ORVALESTA_DEB_RELEASE})
# Not "games": Debian keeps that section for games in /usr/games, and this program only starts one.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The summary above becomes the description's first line.
string(JOIN "\n" CPACK_DEBIAN_PACKAGE_DESCRIPTION
       "At every start it asks the Orvalesta update server which Java runtime and"
       "which launcher are current, installs them in the player's home folder when"
       "they are missing or out of date, and starts the launcher.")
# What the linker sees comes from dpkg-shlibdeps. What is loaded at run time it cannot see: Qt's
# X11 platform plugin (inside libqt6gui6, which the program links), the QtQuick QML module the
# window imports and QtQml.WorkerScript, which QtQuick imports in turn, an Arial-compatible font
# for the window's texts, and the authorities that verify the update server.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "qml6-module-qtquick, qml6-module-qtqml-workerscript, fonts-liberation | fonts-liberation2, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
