# The app bundle "Orvalesta Launcher.app" with Qt brought in by macdeployqt, on a .dmg beside a
# link to /Applications. It cannot be built on the project's Linux machines, so it stays short.
# One bundle holds the architectures of CMAKE_OSX_ARCHITECTURES, by default the build machine's.
set(ORVALESTA_MACOS_SIGNING_IDENTITY "-" CACHE STRING
    "codesign identity for the bundle, such as \"Developer ID Application: Name (TEAMID)\"; - signs ad hoc")
set(ORVALESTA_BUNDLE_NAME "Orvalesta Launcher")
set(here ${CMAKE_CURRENT_SOURCE_DIR}/macos)

configure_file(${here}/Info.plist.in Info.plist @ONLY)
set(icon ${here}/orvalesta-launcher.icns)
target_sources(orvalesta-launcher PRIVATE ${icon})
set_source_files_properties(${icon} TARGET_DIRECTORY orvalesta-launcher
                            PROPERTIES MACOSX_PACKAGE_LOCATION Resources)
set_target_properties(orvalesta-launcher PROPERTIES
  MACOSX_BUNDLE ON
  OUTPUT_NAME "${ORVALESTA_BUNDLE_NAME}"
  MACOSX_BUNDLE_INFO_PLIST ${CMAKE_CURRENT_BINARY_DIR}/Info.plist)
install(TARGETS orvalesta-launcher BUNDLE DESTINATION .)

# macdeployqt copies Qt's libraries, plugins and the QML modules that ui/ imports into the
# bundle and signs it; a real identity also gets the hardened runtime and a secure time stamp,
# which notarisation requires.
find_program(ORVALESTA_MACDEPLOYQT macdeployqt HINTS "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_BINS}"
             REQUIRED)
set(deploy_options
    "\"-qmldir=${PROJECT_SOURCE_DIR}/ui\" \"-codesign=${ORVALESTA_MACOS_SIGNING_IDENTITY}\"")
if(NOT ORVALESTA_MACOS_SIGNING_IDENTITY STREQUAL "-")
  string(APPEND deploy_options " -hardened-runtime -timestamp")
endif()
# Then every Mach-O file in the bundle, Homebrew's libraries among them, must hold the
# architectures built here and need no later macOS than Info.plist names; the build fails naming
# the file otherwise.
if(CMAKE_OSX_ARCHITECTURES)
  set(bundle_archs "${CMAKE_OSX_ARCHITECTURES}")
else()
  set(bundle_archs "${CMAKE_SYSTEM_PROCESSOR}")
endif()
list(JOIN bundle_archs " " bundle_archs)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
install(CODE "
  set(bundle \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ORVALESTA_BUNDLE_NAME}.app\")
  execute_process(COMMAND \"${ORVALESTA_MACDEPLOYQT}\" \"\${bundle}\" ${deploy_options}
                  COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND \"${Python3_EXECUTABLE}\" \"${PROJECT_SOURCE_DIR}/scripts/check-bundle\"
                          \"\${bundle}\" --archs \"${bundle_archs}\"
                  COMMAND_ERROR_IS_FATAL ANY)
")

# The generator puts the link to /Applications beside the bundle itself.
set(CPACK_GENERATOR DragNDrop)
set(CPACK_DMG_DISABLE_APPLICATIONS_SYMLINK OFF)
set(CPACK_DMG_VOLUME_NAME "${ORVALESTA_BUNDLE_NAME}")
set(CPACK_PACKAGE_FILE_NAME "OrvalestaLauncher-${PROJECT_VERSION}")
