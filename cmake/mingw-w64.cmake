# Cross-builds Windows x86-64 programs with Debian's MinGW-w64 (posix threads:
# the win32 thread model has no std::thread) against the static dependency
# set that scripts/setup-windows builds. Test programs run under wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)
set(ZELT_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZELT_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELT_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELT_MINGW_HOST}-windres)

set(ZELT_MINGW_PREFIX "$ENV{ZELT_MINGW_PREFIX}" CACHE PATH "The prefix scripts/setup-windows built")
if(NOT ZELT_MINGW_PREFIX)
  message(FATAL_ERROR "ZELT_MINGW_PREFIX is not set: scripts/setup-windows --prefix prints it")
endif()
# Try-compiles see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZELT_MINGW_PREFIX)

set(CMAKE_FIND_ROOT_PATH ${ZELT_MINGW_PREFIX} /usr/${ZELT_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Programs need no MinGW DLL beside them; large sources exceed COFF's section
# count; static C++23 code defines std::type_info::operator== in more than one
# archive member.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++ -Wl,--allow-multiple-definition")
# off_t is 32 bits in MinGW unless asked for 64; the program is for Windows 10 and later.
set(CMAKE_C_FLAGS_INIT "-Wa,-mbig-obj -D_FILE_OFFSET_BITS=64 -D_WIN32_WINNT=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-mbig-obj -D_FILE_OFFSET_BITS=64 -D_WIN32_WINNT=0x0A00")

# Test programs run under wine, through a wrapper that gives them a private
# wine prefix and no crash debugger.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
set(ZELT_TEST_DISCOVERY_TIMEOUT 120)
