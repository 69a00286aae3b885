# The program's folders are its layers and device families; each is a static library
# kestrova_<folder> that links only what it may use.
#
#   kestrova_layer(<folder> [USES <folder>...] [SOURCES <file>...] [FULL <file>...]
#                  [PUBLIC <target>...] [PRIVATE <target>...]
#                  [FULL_PUBLIC <target>...] [FULL_PRIVATE <target>...])
#
# USES names the folders this one builds on directly, each declared before it: that list is
# the tree of allowed dependencies, declared once, in the calls of kestrova_import/CMakeLists.txt
# (and desktop/'s own). The library links exactly those (their own uses come with them), and a
# check that runs before the folder compiles (check_layer_includes.cmake) reads every file below
# the folder and fails the build on a quoted include of any folder outside the closure of USES.
# The linker alone would not notice a header-only use, and include folders cannot be narrowed:
# every library needs the root that spells includes as "<folder>/<file>.h".
# PUBLIC and PRIVATE are further libraries (third-party ones) of the target.
#
# FULL names the sources that need Qt, libcurl or adb to run, and FULL_PUBLIC and FULL_PRIVATE
# what only they link: the widget-free core that KESTROVA_CORE_ONLY builds (the windows preset) leaves them
# out. A folder left without sources there is an interface library of its uses, so the
# folders above it link as before, and its files are include-checked all the same.

set(KESTROVA_LAYER_CHECK "${CMAKE_CURRENT_LIST_DIR}/check_layer_includes.cmake")

function(kestrova_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "USES;SOURCES;FULL;PUBLIC;PRIVATE;FULL_PUBLIC;FULL_PRIVATE")
  set(folder "${KESTROVA_SOURCE_ROOT}/${name}")
  if(NOT IS_DIRECTORY "${folder}")
    message(FATAL_ERROR "kestrova_layer(${name}): no folder ${folder}")
  endif()

  # What this folder may include: itself and everything below the folders it uses.
  set(allowed ${name})
  set(uses)
  foreach(use IN LISTS ARG_USES)
    get_property(below GLOBAL PROPERTY KESTROVA_LAYER_ALLOWS_${use})
    if(NOT below)
      message(FATAL_ERROR "kestrova_layer(${name}): ${use} is not declared before it")
    endif()
    list(APPEND allowed ${below})
    list(APPEND uses kestrova_${use})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY KESTROVA_LAYER_ALLOWS_${name} "${allowed}")

  if(NOT KESTROVA_CORE_ONLY)
    list(APPEND ARG_SOURCES ${ARG_FULL})
    list(APPEND ARG_PUBLIC ${ARG_FULL_PUBLIC})
    list(APPEND ARG_PRIVATE ${ARG_FULL_PRIVATE})
  endif()
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND "${folder}/")
    add_library(kestrova_${name} STATIC ${ARG_SOURCES})
    target_include_directories(kestrova_${name} PUBLIC "${KESTROVA_SOURCE_ROOT}" "${CMAKE_BINARY_DIR}/generated")
    target_link_libraries(kestrova_${name} PUBLIC ${uses} ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    add_library(kestrova_${name} INTERFACE)
    target_link_libraries(kestrova_${name} INTERFACE ${uses})
  endif()

  file(GLOB_RECURSE files CONFIGURE_DEPENDS "${folder}/*.h" "${folder}/*.cpp")
  set(stamp "${CMAKE_BINARY_DIR}/layer_checks/${name}.checked")
  string(REPLACE ";" "," allowed_words "${allowed}")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DLAYER=${name}" "-DROOT=${KESTROVA_SOURCE_ROOT}" "-DALLOWED=${allowed_words}"
            "-DSTAMP=${stamp}" -P "${KESTROVA_LAYER_CHECK}"
    DEPENDS ${files} "${KESTROVA_LAYER_CHECK}"
    COMMENT "Checking that ${name}/ includes only from ${allowed_words}"
    VERBATIM)
  add_custom_target(kestrova_${name}_includes DEPENDS "${stamp}")
  add_dependencies(kestrova_${name} kestrova_${name}_includes)
endfunction()
