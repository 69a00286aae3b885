# runtime-manifest.json in the package's runtime directory, from the logo's digest.
set(KESTROVA_LOGO "${CMAKE_SOURCE_DIR}/kestrova_import/assets/kestrova.png")
set(KESTROVA_RUNTIME_MANIFEST "${KESTROVA_PACKAGE_DIR}/runtime/runtime-manifest.json")
set(KESTROVA_MANIFEST_SCRIPT "${CMAKE_SOURCE_DIR}/cmake/write_runtime_manifest.cmake")

# Configure again when the logo arrives or goes: its folder (or the package folder) changes then.
if(IS_DIRECTORY "${CMAKE_SOURCE_DIR}/kestrova_import/assets")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/kestrova_import/assets")
else()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/kestrova_import")
endif()

if(EXISTS "${KESTROVA_LOGO}")
  add_custom_command(
    OUTPUT "${KESTROVA_RUNTIME_MANIFEST}"
    COMMAND "${CMAKE_COMMAND}" "-DICON=${KESTROVA_LOGO}" "-DOUTPUT=${KESTROVA_RUNTIME_MANIFEST}"
            -P "${KESTROVA_MANIFEST_SCRIPT}"
    DEPENDS "${KESTROVA_LOGO}" "${KESTROVA_MANIFEST_SCRIPT}"
    COMMENT "Writing runtime-manifest.json from the logo's digest"
    VERBATIM)
  add_custom_target(kestrova_runtime_manifest ALL DEPENDS "${KESTROVA_RUNTIME_MANIFEST}")
else()
  message(STATUS "No logo at kestrova_import/assets/kestrova.png: runtime-manifest.json is not written")
  # A manifest of an earlier logo would vouch for a file that is gone.
  file(REMOVE "${KESTROVA_RUNTIME_MANIFEST}")
endif()
