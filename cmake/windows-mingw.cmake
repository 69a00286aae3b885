# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (GCC 12 with POSIX threads, so
# that std::thread and std::mutex work), linked statically: the programs need no MinGW
# runtime DLL beside them. Programs built here run under Wine (/usr/lib/wine/wine64), which
# CTest uses as the emulator of every test, with a prefix of its own in the build tree.
#
#   cmake --preset windows      (or -DCMAKE_TOOLCHAIN_FILE=cmake/windows-mingw.cmake)

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTROVA_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTROVA_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTROVA_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTROVA_MINGW}-windres)

# Libraries and headers only from MinGW's own tree, never the build machine's; programs
# (the build tools) from the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KESTROVA_MINGW})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Wine without its debug channels, dialogs for Mono and Gecko, or the build machine's own
# prefix (~/.wine): the test wine_prefix (tests/CMakeLists.txt) makes it first.
set(KESTROVA_WINE /usr/lib/wine/wine64)
set(KESTROVA_WINEPREFIX "${CMAKE_BINARY_DIR}/wine")
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_COMMAND};-E;env;WINEPREFIX=${KESTROVA_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=;${KESTROVA_WINE}")
