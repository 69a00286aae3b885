# Installed layout on Linux and the .deb made from it with CPack.
#
#   /opt/kestrova-importer/kestrova-importer          the executable
#   /opt/kestrova-importer/kestrova_import/           its package directory, found beside the executable
#       runtime/adb, runtime/runtime-manifest.json
#       assets/kestrova.png, assets/lucide/*.svg and LICENSE
#       cacert.pem                                     (KESTROVA_CA_BUNDLE, when relative)
#   /usr/bin/kestrova-importer                        link to the executable
#   /usr/share/applications/kestrova-importer.desktop
#   /usr/share/icons/hicolor/<N>x<N>/apps/kestrova-importer.png
#
# The install prefix is the root of that tree: `cmake --install <tree> --prefix <folder>` stages it.
# The program finds its package directory through its own resolved path, so it may be started through
# the link. A package is made from a release tree: scripts/package.sh.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX "/" CACHE PATH "Root of the installed tree" FORCE)
endif()
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KESTROVA_INSTALL_DIR "opt/kestrova-importer")
set(KESTROVA_INSTALL_PACKAGE_DIR "${KESTROVA_INSTALL_DIR}/kestrova_import")
set(KESTROVA_SYSTEM_CA_BUNDLE "/etc/ssl/certs/ca-certificates.crt" CACHE FILEPATH
    "Certificate bundle that installs carry as KESTROVA_CA_BUNDLE (Debian's ca-certificates)")
set(KESTROVA_ICON_SIZES 48 64 128 256 512)

# A tree that would install without adb, or with one its check refuses, stops before it copies anything.
if(NOT KESTROVA_PACKAGED_ADB_FILE)
  install(CODE "message(FATAL_ERROR \"No adb to install: set KESTROVA_PACKAGED_ADB to the adb to carry\")")
elseif(NOT KESTROVA_EXPECTED_ADB_VERSION STREQUAL KESTROVA_PACKAGED_ADB_VERSION)
  message(WARNING "KESTROVA_EXPECTED_ADB_VERSION is ${KESTROVA_EXPECTED_ADB_VERSION}, but the adb to install "
                  "(${KESTROVA_PACKAGED_ADB_FILE}) answers ${KESTROVA_PACKAGED_ADB_VERSION}; installing will stop. "
                  "Configure with -UKESTROVA_EXPECTED_ADB_VERSION to follow the adb.")
  install(CODE "message(FATAL_ERROR \"The runtime check expects adb ${KESTROVA_EXPECTED_ADB_VERSION}, \
the adb to install answers ${KESTROVA_PACKAGED_ADB_VERSION}\")")
else()
  install(PROGRAMS "${KESTROVA_PACKAGED_ADB_FILE}" DESTINATION "${KESTROVA_INSTALL_PACKAGE_DIR}/runtime"
          RENAME "adb${CMAKE_EXECUTABLE_SUFFIX}")
endif()
install(TARGETS kestrova-importer RUNTIME DESTINATION "${KESTROVA_INSTALL_DIR}")
install(FILES "${KESTROVA_RUNTIME_MANIFEST}" DESTINATION "${KESTROVA_INSTALL_PACKAGE_DIR}/runtime")
install(DIRECTORY "${KESTROVA_ASSETS}/" DESTINATION "${KESTROVA_INSTALL_PACKAGE_DIR}/assets")

# A relative bundle lives in the package directory; an absolute one is the system's own file.
if(IS_ABSOLUTE "${KESTROVA_CA_BUNDLE}")
  set(KESTROVA_PACKAGE_CA_DEPENDS "ca-certificates")
else()
  set(KESTROVA_PACKAGE_CA_DEPENDS "")
  if(NOT EXISTS "${KESTROVA_SYSTEM_CA_BUNDLE}")
    message(WARNING "No certificate bundle at ${KESTROVA_SYSTEM_CA_BUNDLE} (Debian's ca-certificates); "
                    "installing will stop")
  endif()
  get_filename_component(bundle_dir "${KESTROVA_INSTALL_PACKAGE_DIR}/${KESTROVA_CA_BUNDLE}" DIRECTORY)
  get_filename_component(bundle_name "${KESTROVA_CA_BUNDLE}" NAME)
  install(FILES "${KESTROVA_SYSTEM_CA_BUNDLE}" DESTINATION "${bundle_dir}" RENAME "${bundle_name}")
endif()

# The desktop's entry, and the logo in the sizes of its icon theme.
file(MAKE_DIRECTORY "${CMAKE_BINARY_DIR}/package")
file(CREATE_LINK "../../${KESTROVA_INSTALL_DIR}/kestrova-importer" "${CMAKE_BINARY_DIR}/package/kestrova-importer"
     SYMBOLIC)
install(FILES "${CMAKE_BINARY_DIR}/package/kestrova-importer" DESTINATION "usr/bin")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/kestrova-importer.desktop" DESTINATION "usr/share/applications")

add_executable(kestrova_scale_icon packaging/scale_icon.cpp)
target_link_libraries(kestrova_scale_icon PRIVATE Qt6::Gui)
set(icon_files "")
foreach(size IN LISTS KESTROVA_ICON_SIZES)
  set(icon "${CMAKE_BINARY_DIR}/package/icons/${size}x${size}/kestrova-importer.png")
  add_custom_command(OUTPUT "${icon}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/package/icons/${size}x${size}"
    COMMAND kestrova_scale_icon "${KESTROVA_LOGO}" "${icon}" ${size}
    DEPENDS kestrova_scale_icon "${KESTROVA_LOGO}"
    VERBATIM)
  install(FILES "${icon}" DESTINATION "usr/share/icons/hicolor/${size}x${size}/apps")
  list(APPEND icon_files "${icon}")
endforeach()
add_custom_target(kestrova_theme_icons ALL DEPENDS ${icon_files})

# Everything the install rules take from the build tree; scripts/package.sh builds only this.
add_custom_target(kestrova_installed_files DEPENDS kestrova-importer kestrova_runtime_manifest kestrova_theme_icons)

# The .deb. dpkg-shlibdeps (dpkg-dev) adds the libraries that the program and adb link; what is
# loaded at run time and no linker sees is named here: Qt's ffmpeg media backend (in libqt6multimedia6)
# with PulseAudio for sound, and the Japanese fonts of the window.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrova-importer")
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Imports recordings from recording devices and uploads approved ones to Kestrova")
set(CPACK_PACKAGE_DESCRIPTION "Takes recordings off recording devices over USB (adb) or the local network, \
verifies every copy by size and SHA-256, lets a person review and approve each recording, uploads approved \
recordings to Google Drive and only then retires the original on the device.")
set(KESTROVA_PACKAGE_MAINTAINER "Kestrova <support@${KESTROVA_SERVICE_DOMAIN}>" CACHE STRING
    "Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
# Strips what the build links (install(TARGETS)); the adb copy stays byte for byte Debian's.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6multimedia6 (>= 6.4), libpulse0, fonts-noto-cjk")
if(KESTROVA_PACKAGE_CA_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${KESTROVA_PACKAGE_CA_DEPENDS}")
endif()
# Without it Qt falls back to X11 through XWayland.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
find_program(KESTROVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTROVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps (dpkg-dev) not found: a .deb would name only "
                 "${CPACK_DEBIAN_PACKAGE_DEPENDS}, not the libraries the program links")
endif()
include(CPack)
