# The adb that an install copies into the package's runtime directory, and the version it answers.
# Included before the build settings: a new build tree takes that version as its expected one, so
# the package never ships an adb that its own runtime check refuses. A version set by hand (or kept
# from an older cache) that differs is reported, and installing stops (cmake/package.cmake).
find_program(KESTROVA_PACKAGED_ADB NAMES adb HINTS /usr/lib/android-sdk/platform-tools
             DOC "The adb executable that installs and packages carry in kestrova_import/runtime")

set(KESTROVA_PACKAGED_ADB_FILE "")
set(KESTROVA_PACKAGED_ADB_VERSION "")
if(KESTROVA_PACKAGED_ADB)
  # The executable itself goes into the package, not a link to where this machine keeps it.
  file(REAL_PATH "${KESTROVA_PACKAGED_ADB}" KESTROVA_PACKAGED_ADB_FILE)
  execute_process(COMMAND "${KESTROVA_PACKAGED_ADB_FILE}" version
                  RESULT_VARIABLE adb_status OUTPUT_VARIABLE adb_output ERROR_QUIET TIMEOUT 15)
  # "Version 29.0.6-debian": the check looks for "Version <expected>", so the suffix may stay out.
  if(adb_status EQUAL 0 AND adb_output MATCHES "Version ([0-9]+\\.[0-9]+\\.[0-9]+)")
    set(KESTROVA_PACKAGED_ADB_VERSION "${CMAKE_MATCH_1}")
    set(KESTROVA_EXPECTED_ADB_VERSION "${KESTROVA_PACKAGED_ADB_VERSION}" CACHE STRING "Version of the packaged adb")
  else()
    message(WARNING "${KESTROVA_PACKAGED_ADB_FILE} does not answer `version` with a version; installing will stop")
    set(KESTROVA_PACKAGED_ADB_FILE "")
  endif()
else()
  message(STATUS "No adb found to package (set KESTROVA_PACKAGED_ADB); installing will stop")
endif()
