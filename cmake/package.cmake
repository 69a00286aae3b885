# Installed layout on Linux and the .deb made from it with CPack. Paths are relative to the
# install prefix (/usr for the package, /usr/local by default), by the GNU install directories:
#
#   lib/kestrova-importer/kestrova-importer        the executable (KESTROVA_INSTALL_APPDIR)
#   lib/kestrova-importer/kestrova_import/         its package directory, found beside the executable
#       runtime/adb, runtime/runtime-manifest.json
#       assets                                       relative link to share/kestrova-importer/assets
#       cacert.pem                                   only for a relative KESTROVA_CA_BUNDLE (no system store)
#   share/kestrova-importer/assets/                kestrova.png, lucide/*.svg
#   bin/kestrova-importer                          relative link to the executable
#   share/applications/kestrova-importer.desktop
#   share/icons/hicolor/<N>x<N>/apps/kestrova-importer.png
#   share/metainfo/jp.kestrova.importer.metainfo.xml
#   share/man/man1/kestrova-importer.1.gz
#   share/doc/kestrova-importer/copyright, changelog.gz
#   share/lintian/overrides/kestrova-importer
#
# `cmake --install <tree> --prefix /usr` lands where a packager expects; the program finds its
# package directory through its own resolved path, so it may be started through the link. A
# package is made from a release tree: scripts/package.sh.
include(GNUInstallDirs)
# GNUInstallDirs names the documentation folder after the project (kestrova_importer); Debian
# looks for it under the package's name. A folder set by hand stays.
if("$CACHE{CMAKE_INSTALL_DOCDIR}" STREQUAL "")
  set(CMAKE_INSTALL_DOCDIR "${CMAKE_INSTALL_DATAROOTDIR}/doc/kestrova-importer")
endif()
set(KESTROVA_INSTALL_APPDIR "lib/kestrova-importer" CACHE PATH
    "The executable with its package directory, relative to the prefix (GNUInstallDirs has no name for it)")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(KESTROVA_INSTALL_PACKAGE_DIR "${KESTROVA_INSTALL_APPDIR}/kestrova_import")
set(KESTROVA_ICON_SIZES 48 64 128 256 512)
set(KESTROVA_APPSTREAM_ID "jp.kestrova.importer")
set(KESTROVA_PACKAGING_DIR "${CMAKE_BINARY_DIR}/package")
file(MAKE_DIRECTORY "${KESTROVA_PACKAGING_DIR}")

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

# The release notes name the version and the date of the release, for the changelog and the
# metadata of software centres alike; a changelog of another version stops the install.
file(STRINGS "${CMAKE_SOURCE_DIR}/packaging/changelog" changelog_lines)
list(GET changelog_lines 0 changelog_head)
string(REGEX MATCH "^kestrova-importer \\(([^)]+)\\)" ignored "${changelog_head}")
set(KESTROVA_CHANGELOG_VERSION "${CMAKE_MATCH_1}")
set(KESTROVA_RELEASE_DATE "")
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .*  [A-Z][a-z][a-z], ([0-9][0-9]) ([A-Z][a-z][a-z]) ([0-9][0-9][0-9][0-9]) ")
    set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
    list(FIND months "${CMAKE_MATCH_2}" month)
    math(EXPR month "${month} + 1" OUTPUT_FORMAT DECIMAL)
    if(month LESS 10)
      set(month "0${month}")
    endif()
    set(KESTROVA_RELEASE_DATE "${CMAKE_MATCH_3}-${month}-${CMAKE_MATCH_1}")
    break()
  endif()
endforeach()
if(NOT KESTROVA_CHANGELOG_VERSION STREQUAL PROJECT_VERSION OR NOT KESTROVA_RELEASE_DATE)
  message(WARNING "packaging/changelog does not open with a dated entry of ${PROJECT_VERSION}; installing will stop")
  install(CODE "message(FATAL_ERROR \"packaging/changelog has no dated entry of ${PROJECT_VERSION}\")")
endif()

install(TARGETS kestrova-importer RUNTIME DESTINATION "${KESTROVA_INSTALL_APPDIR}")
# Stripped as Debian strips programs: without the compilers' notes either.
find_program(KESTROVA_OBJCOPY NAMES "${CMAKE_OBJCOPY}" objcopy)
if(KESTROVA_OBJCOPY)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND \"${KESTROVA_OBJCOPY}\" --remove-section=.comment --remove-section=.note
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${KESTROVA_INSTALL_APPDIR}/kestrova-importer${CMAKE_EXECUTABLE_SUFFIX}\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")
endif()
install(FILES "${KESTROVA_RUNTIME_MANIFEST}" DESTINATION "${KESTROVA_INSTALL_PACKAGE_DIR}/runtime")

# The pictures are the same on every architecture: they live among the shared data, and the
# package directory reaches them through a relative link. The icons' licence is in the
# copyright file, where a package's licences belong.
set(KESTROVA_INSTALL_ASSETS_DIR "${CMAKE_INSTALL_DATADIR}/kestrova-importer/assets")
install(DIRECTORY "${KESTROVA_ASSETS}/" DESTINATION "${KESTROVA_INSTALL_ASSETS_DIR}" PATTERN "LICENSE" EXCLUDE)
file(RELATIVE_PATH assets_target "/prefix/${KESTROVA_INSTALL_PACKAGE_DIR}" "/prefix/${KESTROVA_INSTALL_ASSETS_DIR}")
file(CREATE_LINK "${assets_target}" "${KESTROVA_PACKAGING_DIR}/assets" SYMBOLIC)
install(FILES "${KESTROVA_PACKAGING_DIR}/assets" DESTINATION "${KESTROVA_INSTALL_PACKAGE_DIR}")

# An absolute bundle is the system's store, kept current by its own package (ca-certificates on
# Debian). A relative one is a file of the package, for a platform without a store in a file:
# it must be named by hand, from a named, versioned source (never this machine's own store).
set(KESTROVA_BUNDLED_CA_FILE "" CACHE FILEPATH
    "With a relative KESTROVA_CA_BUNDLE: the bundle file to install, from a named, versioned source")
if(IS_ABSOLUTE "${KESTROVA_CA_BUNDLE}")
  set(KESTROVA_PACKAGE_CA_DEPENDS "ca-certificates")
else()
  set(KESTROVA_PACKAGE_CA_DEPENDS "")
  if(NOT KESTROVA_BUNDLED_CA_FILE)
    install(CODE "message(FATAL_ERROR \"KESTROVA_CA_BUNDLE is the package's own file (${KESTROVA_CA_BUNDLE}): \
set KESTROVA_BUNDLED_CA_FILE to the bundle to carry\")")
  else()
    get_filename_component(bundle_dir "${KESTROVA_INSTALL_PACKAGE_DIR}/${KESTROVA_CA_BUNDLE}" DIRECTORY)
    get_filename_component(bundle_name "${KESTROVA_CA_BUNDLE}" NAME)
    install(FILES "${KESTROVA_BUNDLED_CA_FILE}" DESTINATION "${bundle_dir}" RENAME "${bundle_name}")
  endif()
endif()

# The link on the search path, relative so that it holds under any prefix and any root.
file(RELATIVE_PATH link_target "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${KESTROVA_INSTALL_APPDIR}/kestrova-importer")
file(CREATE_LINK "${link_target}" "${KESTROVA_PACKAGING_DIR}/kestrova-importer" SYMBOLIC)
install(FILES "${KESTROVA_PACKAGING_DIR}/kestrova-importer" DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(FILES "${CMAKE_SOURCE_DIR}/packaging/kestrova-importer.desktop" DESTINATION "${CMAKE_INSTALL_DATADIR}/applications")
configure_file("${CMAKE_SOURCE_DIR}/packaging/metainfo.xml.in"
               "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APPSTREAM_ID}.metainfo.xml" @ONLY)
install(FILES "${KESTROVA_PACKAGING_DIR}/${KESTROVA_APPSTREAM_ID}.metainfo.xml" DESTINATION "${CMAKE_INSTALL_DATADIR}/metainfo")

# The copyright file names the version of the adb it carries, as this machine's dpkg knows it.
set(KESTROVA_PACKAGED_ADB_ORIGIN "the adb of ${KESTROVA_PACKAGED_ADB_FILE}")
find_program(KESTROVA_DPKG_QUERY dpkg-query)
if(KESTROVA_PACKAGED_ADB_FILE AND KESTROVA_DPKG_QUERY)
  execute_process(COMMAND "${KESTROVA_DPKG_QUERY}" -S "${KESTROVA_PACKAGED_ADB_FILE}"
                  OUTPUT_VARIABLE adb_owner RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0 AND adb_owner MATCHES "^([^:, ]+)")
    execute_process(COMMAND "${KESTROVA_DPKG_QUERY}" -W "-f=\${source:Package} \${Version}" "${CMAKE_MATCH_1}"
                    OUTPUT_VARIABLE adb_source RESULT_VARIABLE status ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(status EQUAL 0 AND adb_source)
      set(KESTROVA_PACKAGED_ADB_ORIGIN "Debian's adb, source package ${adb_source}")
    endif()
  endif()
endif()
set(KESTROVA_COPYRIGHT_APPDIR "usr/${KESTROVA_INSTALL_APPDIR}")
set(KESTROVA_COPYRIGHT_ASSETS "usr/${KESTROVA_INSTALL_ASSETS_DIR}")
configure_file("${CMAKE_SOURCE_DIR}/packaging/copyright.in" "${KESTROVA_PACKAGING_DIR}/copyright" @ONLY)
install(FILES "${KESTROVA_PACKAGING_DIR}/copyright" DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/lintian-overrides" DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME "kestrova-importer")

# Compressed as Debian compresses them: no name or time stamp in the gzip header.
find_program(KESTROVA_GZIP gzip)
if(NOT KESTROVA_GZIP)
  message(WARNING "No gzip for the manual page and the changelog; installing will stop")
  install(CODE "message(FATAL_ERROR \"No gzip for the manual page and the changelog\")")
endif()
configure_file("${CMAKE_SOURCE_DIR}/packaging/kestrova-importer.1.in" "${KESTROVA_PACKAGING_DIR}/kestrova-importer.1" @ONLY)
set(compressed_files "")
foreach(source IN ITEMS "${KESTROVA_PACKAGING_DIR}/kestrova-importer.1" "${CMAKE_SOURCE_DIR}/packaging/changelog")
  get_filename_component(name "${source}" NAME)
  set(output "${KESTROVA_PACKAGING_DIR}/${name}.gz")
  add_custom_command(OUTPUT "${output}"
    COMMAND "${KESTROVA_GZIP}" -9 -n -c "${source}" > "${output}"
    DEPENDS "${source}")
  list(APPEND compressed_files "${output}")
endforeach()
add_custom_target(kestrova_compressed_docs ALL DEPENDS ${compressed_files})
install(FILES "${KESTROVA_PACKAGING_DIR}/kestrova-importer.1.gz" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
install(FILES "${KESTROVA_PACKAGING_DIR}/changelog.gz" DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The logo in the sizes of the icon theme.
add_executable(kestrova_scale_icon packaging/scale_icon.cpp)
target_link_libraries(kestrova_scale_icon PRIVATE Qt6::Gui)
if(NOT KESTROVA_SANITIZER STREQUAL "" OR KESTROVA_FUZZ)
  # A step of the build, not of the program: instrumented, it would run inside the build, where
  # ThreadSanitizer flags Qt's own image threads that it cannot see synchronise.
  target_compile_options(kestrova_scale_icon PRIVATE -fno-sanitize=all)
  target_link_options(kestrova_scale_icon PRIVATE -fno-sanitize=all)
endif()
set(icon_files "")
foreach(size IN LISTS KESTROVA_ICON_SIZES)
  set(icon "${KESTROVA_PACKAGING_DIR}/icons/${size}x${size}/kestrova-importer.png")
  add_custom_command(OUTPUT "${icon}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${KESTROVA_PACKAGING_DIR}/icons/${size}x${size}"
    COMMAND kestrova_scale_icon "${KESTROVA_LOGO}" "${icon}" ${size}
    DEPENDS kestrova_scale_icon "${KESTROVA_LOGO}"
    VERBATIM)
  install(FILES "${icon}" DESTINATION "${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps")
  list(APPEND icon_files "${icon}")
endforeach()
add_custom_target(kestrova_theme_icons ALL DEPENDS ${icon_files})

# Everything the install rules take from the build tree; scripts/package.sh builds only this.
add_custom_target(kestrova_installed_files
  DEPENDS kestrova-importer kestrova_runtime_manifest kestrova_theme_icons kestrova_compressed_docs)

# The .deb. dpkg-shlibdeps (dpkg-dev) adds the libraries that the program and adb link; what is
# loaded at run time and no linker sees is named here: Qt's ffmpeg media backend (in libqt6multimedia6)
# with PulseAudio for sound, the Japanese fonts of the window and the system's trust store.
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "kestrova-importer")
set(CPACK_PACKAGE_VENDOR "Kestrova")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "imports recordings from recording devices and uploads approved ones")
# Debian wraps nothing: each line of the long description stays within 80 columns.
set(CPACK_PACKAGE_DESCRIPTION "Kestrova Importer takes recordings of work at a site off the recording devices
used there, over USB (adb) or the local network, and verifies every copy by
size and SHA-256. A person at the site reviews each recording and approves it;
approved recordings are uploaded to Google Drive through the Kestrova web
service, and only then is the original retired on the device.")
set(KESTROVA_PACKAGE_MAINTAINER "Kestrova <support@${KESTROVA_SERVICE_DOMAIN}>" CACHE STRING
    "Maintainer field of the .deb")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KESTROVA_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.${KESTROVA_SERVICE_DOMAIN}/")
set(CPACK_DEBIAN_PACKAGE_SECTION "video")
set(CPACK_DEBIAN_FILE_NAME "DEB-DEFAULT")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
# Strips what the build links (install(TARGETS)); the adb copy stays byte for byte Debian's.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libqt6multimedia6 (>= 6.4), libpulse0, fonts-noto-cjk")
if(KESTROVA_PACKAGE_CA_DEPENDS)
  string(APPEND CPACK_DEBIAN_PACKAGE_DEPENDS ", ${KESTROVA_PACKAGE_CA_DEPENDS}")
endif()
# Without qt6-wayland Qt falls back to X11 through XWayland; Debian's udev rules for Android
# devices let a plain user in the plugdev group reach a phone over USB.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland, android-sdk-platform-tools-common")
find_program(KESTROVA_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTROVA_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps (dpkg-dev) not found: a .deb would name only "
                 "${CPACK_DEBIAN_PACKAGE_DEPENDS}, not the libraries the program links")
endif()
include(CPack)
