# Writes runtime-manifest.json: the digest of the logo as it goes into this build, which the
# runtime check compares with the logo it finds installed.
#   cmake -DICON=<kestrova.png> -DOUTPUT=<runtime-manifest.json> -P write_runtime_manifest.cmake
if(NOT DEFINED ICON OR NOT DEFINED OUTPUT)
  message(FATAL_ERROR "write_runtime_manifest.cmake needs -DICON=<logo> and -DOUTPUT=<manifest>")
endif()
if(NOT EXISTS "${ICON}" OR IS_DIRECTORY "${ICON}")
  message(FATAL_ERROR "No logo at ${ICON}")
endif()
file(SHA256 "${ICON}" digest)
string(TOLOWER "${digest}" digest)
get_filename_component(directory "${OUTPUT}" DIRECTORY)
file(MAKE_DIRECTORY "${directory}")
# Written beside and renamed, so a reader never sees half a manifest.
file(WRITE "${OUTPUT}.partial" "{\"app_icon_sha256\": \"${digest}\"}\n")
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
