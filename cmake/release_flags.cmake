# The hardening a Debian package is built with, for a Release tree (the package's): fortified
# functions, the strong stack protector, format checks, read-only relocations bound at start-up
# and a position-independent executable (Debian's compiler makes one by default), taken from
# dpkg-buildflags as Debian's own packages take them, with Debian's -O2 (it comes after CMake's
# -O3, so it holds). Its -g stays out: the release carries no debugging information (the package
# strips the program anyway).
find_program(KESTROVA_DPKG_BUILDFLAGS dpkg-buildflags)
option(KESTROVA_HARDENING "Build a Release tree with Debian's hardening flags (dpkg-buildflags)" ON)
# Debian's flags are for programs built for Linux: a cross build for another system is left alone.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND KESTROVA_HARDENING AND KESTROVA_SANITIZER STREQUAL "" AND NOT KESTROVA_FUZZ
   AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  if(NOT KESTROVA_DPKG_BUILDFLAGS)
    message(FATAL_ERROR "No dpkg-buildflags (dpkg-dev) for the release hardening; "
                        "configure with -DKESTROVA_HARDENING=OFF to build without")
  endif()
  foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
    execute_process(COMMAND "${CMAKE_COMMAND}" -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all
                            "${KESTROVA_DPKG_BUILDFLAGS}" --get ${kind}
                    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
                    OUTPUT_VARIABLE flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
    endif()
    separate_arguments(flags UNIX_COMMAND "${flags}")
    list(FILTER flags EXCLUDE REGEX "^-g")
    if(kind STREQUAL "LDFLAGS")
      add_link_options(${flags})
    else()
      add_compile_options(${flags})
    endif()
    message(STATUS "Release hardening, ${kind}: ${flags}")
  endforeach()
endif()
