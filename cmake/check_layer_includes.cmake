# The include check of one folder of the program (cmake/layers.cmake runs it before the
# folder compiles): every quoted include of every file below ROOT/LAYER must name a folder of
# ALLOWED (comma-separated) as its first part. Without a folder only the generated build
# settings and Qt's generated moc files may be included. Writes STAMP when all pass; else
# names each wrong include and fails.
#
#   cmake -DLAYER=e2 -DROOT=<kestrova_import> -DALLOWED=e2,recording,adb,platform,base -DSTAMP=<file> -P check_layer_includes.cmake

string(REPLACE "," ";" allowed "${ALLOWED}")
string(REPLACE ";" ", " allowed_text "${allowed}")
file(GLOB_RECURSE files LIST_DIRECTORIES false "${ROOT}/${LAYER}/*.h" "${ROOT}/${LAYER}/*.cpp")
list(SORT files)
set(wrong)
foreach(file IN LISTS files)
  file(READ "${file}" text)
  string(REGEX MATCHALL "(^|\n)[ \t]*#[ \t]*include[ \t]*\"[^\"\n]*\"" includes "${text}")
  foreach(include IN LISTS includes)
    string(REGEX REPLACE "^\n?[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\"$" "\\1" spelled "${include}")
    if(spelled MATCHES "^([^/]+)/")
      set(folder "${CMAKE_MATCH_1}")
      list(FIND allowed "${folder}" at)
      if(NOT at EQUAL -1)
        continue()
      endif()
    elseif(spelled STREQUAL "kestrova_build_settings.h" OR spelled MATCHES "^moc_.*\\.cpp$" OR spelled MATCHES "\\.moc$")
      continue()
    endif()
    # The line of the include, for the message.
    string(FIND "${text}" "${include}" offset)
    string(SUBSTRING "${text}" 0 ${offset} before)
    string(REGEX MATCHALL "\n" breaks "${before}")
    list(LENGTH breaks line)
    if(NOT include MATCHES "^\n")
      math(EXPR line "${line} + 1")
    else()
      math(EXPR line "${line} + 2")
    endif()
    file(RELATIVE_PATH shown "${ROOT}/.." "${file}")
    list(APPEND wrong "${shown}:${line}: #include \"${spelled}\"")
  endforeach()
endforeach()
if(wrong)
  string(REPLACE ";" "\n  " listed "${wrong}")
  message(FATAL_ERROR "${LAYER}/ may include only from ${allowed_text}, as kestrova_layer(${LAYER} USES ...) "
                      "declares; these include from elsewhere:\n  ${listed}")
endif()
file(WRITE "${STAMP}" "")
