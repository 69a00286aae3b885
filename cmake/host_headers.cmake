# The header-only libraries of a cross build (the windows preset). Debian installs
# nlohmann::json and CLI11 for the build machine only, in /usr/include, which the cross
# compiler must never search: that folder holds the build machine's C library. A folder of
# the build tree holds a link to each library's own folder instead, and is all the targets add.
set(KESTROVA_HOST_HEADERS "${CMAKE_BINARY_DIR}/host-headers")
file(MAKE_DIRECTORY "${KESTROVA_HOST_HEADERS}")
foreach(folder IN ITEMS nlohmann CLI)
  if(NOT IS_DIRECTORY "/usr/include/${folder}")
    message(FATAL_ERROR "No /usr/include/${folder}: scripts/setup.sh installs nlohmann-json3-dev and libcli11-dev")
  endif()
  file(REMOVE "${KESTROVA_HOST_HEADERS}/${folder}")
  file(CREATE_LINK "/usr/include/${folder}" "${KESTROVA_HOST_HEADERS}/${folder}" SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KESTROVA_HOST_HEADERS}")
add_library(CLI11::CLI11 INTERFACE IMPORTED)
set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KESTROVA_HOST_HEADERS}")
