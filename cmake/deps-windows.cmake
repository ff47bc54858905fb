# The Windows build's dependencies: static libraries from the prefix that
# scripts/setup-windows builds (ZELT_MINGW_PREFIX, from the toolchain file),
# under the target names the Linux build has, so that no component's
# CMakeLists says which system it is built for.
set(P ${ZELT_MINGW_PREFIX})
set(ZELT_MINGW_SYSROOT /usr/x86_64-w64-mingw32)
if(NOT EXISTS ${P}/.complete AND NOT ZELT_ONLY)
  message(FATAL_ERROR "The dependency set in ${P} is not complete: run scripts/setup-windows")
endif()
find_package(Threads REQUIRED)

# Every program's archives in one group the linker searches until nothing
# new is found: with static libraries only, the order CMake picks from the
# dependencies (OpenSSL's before curl's in a program that names both) would
# otherwise leave symbols undefined.
set(CMAKE_CXX_LINK_EXECUTABLE
  "<CMAKE_CXX_COMPILER> <FLAGS> <CMAKE_CXX_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> -Wl,--start-group <LINK_LIBRARIES> -Wl,--end-group")

# zelt_mingw_import(<target> LIBS <archives...> [DEPS <targets or system libraries...>] [DEFINES <...>]
#                   [INCLUDE <dir>])
# A library is made only when its archives are in the prefix, so that a
# prefix still building serves the components whose libraries are done.
function(zelt_mingw_import target)
  cmake_parse_arguments(I "" "INCLUDE" "LIBS;DEPS;DEFINES" ${ARGN})
  set(paths "")
  foreach(lib IN LISTS I_LIBS)
    if(IS_ABSOLUTE "${lib}")
      set(path "${lib}")
    else()
      set(path "${P}/lib/lib${lib}.a")
    endif()
    if(NOT EXISTS "${path}")
      message(STATUS "Windows build: ${target} is missing (${path})")
      return()
    endif()
    list(APPEND paths "${path}")
  endforeach()
  if(NOT I_INCLUDE)
    set(I_INCLUDE ${P}/include)
  endif()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${I_INCLUDE}"
    INTERFACE_LINK_LIBRARIES "${paths};${I_DEPS}"
    INTERFACE_COMPILE_DEFINITIONS "${I_DEFINES}")
endfunction()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${P}/include)
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
set_target_properties(Boost::headers PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${P}/include
  INTERFACE_LINK_LIBRARIES "ws2_32;mswsock")
set(Boost_INCLUDE_DIRS ${P}/include)
add_library(stb INTERFACE)
target_include_directories(stb SYSTEM INTERFACE ${P}/include/stb)

zelt_mingw_import(ZLIB::ZLIB LIBS ${ZELT_MINGW_SYSROOT}/lib/libz.a INCLUDE ${ZELT_MINGW_SYSROOT}/include)
zelt_mingw_import(fmt::fmt LIBS fmt)
zelt_mingw_import(GTest::gtest LIBS gtest DEPS Threads::Threads)
zelt_mingw_import(GTest::gmock LIBS gmock DEPS GTest::gtest)
zelt_mingw_import(GTest::gmock_main LIBS gmock_main DEPS GTest::gmock)
zelt_mingw_import(GTest::gtest_main LIBS gtest_main DEPS GTest::gtest)
zelt_mingw_import(OpenSSL::Crypto LIBS crypto DEPS ws2_32 gdi32 crypt32 advapi32 user32 bcrypt)
zelt_mingw_import(OpenSSL::SSL LIBS ssl DEPS OpenSSL::Crypto)
zelt_mingw_import(SQLite::SQLite3 LIBS sqlite3)
zelt_mingw_import(CURL::libcurl LIBS curl DEPS OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 advapi32 bcrypt iphlpapi
  DEFINES CURL_STATICLIB)
set(CURL_INCLUDE_DIRS ${P}/include)
zelt_mingw_import(PkgConfig::RE2 LIBS re2 DEPS Threads::Threads)
zelt_mingw_import(PkgConfig::UTF8PROC LIBS utf8proc DEFINES UTF8PROC_STATIC)
zelt_mingw_import(PkgConfig::TURBOJPEG LIBS turbojpeg)
zelt_mingw_import(PkgConfig::LIBZIP LIBS zip DEPS ZLIB::ZLIB bcrypt advapi32)
zelt_mingw_import(PkgConfig::PUGIXML LIBS pugixml)
add_library(zelt_gnutls_imports STATIC ${CMAKE_CURRENT_LIST_DIR}/gnutls_imports.c)
zelt_mingw_import(PkgConfig::GNUTLS LIBS gnutls hogweed nettle gmp tasn1
  DEPS zelt_gnutls_imports crypt32 ncrypt ws2_32 bcrypt)
# ngtcp2's header takes winsock for WIN32, which GCC leaves undefined under -std=c++23.
zelt_mingw_import(PkgConfig::NGTCP2 LIBS ngtcp2_crypto_gnutls ngtcp2 DEPS PkgConfig::GNUTLS ws2_32
  DEFINES NGTCP2_STATICLIB NGTCP2_CRYPTO_STATICLIB WIN32)

# The desktop's X11 and GTK backend has no Windows build; what needs it is
# left out of this build by the components list.
if(TARGET Boost::headers AND TARGET CURL::libcurl)
  zelt_fence(Boost::headers OWNER base/http ROOT ${Boost_INCLUDE_DIRS}
    HEADERS boost/asio.hpp boost/asio/* boost/beast.hpp boost/beast/*)
  zelt_fence(CURL::libcurl OWNER base/http ROOT ${CURL_INCLUDE_DIRS} HEADERS curl/*)
endif()

# DuckDB, built static from its own source; its headers off the shared
# include folder, as on Linux.
set(DUCKDB_CXX_INCLUDE ${P}/duckdb/cxx)
zelt_mingw_import(duckdb LIBS duckdb_static DEPS rstrtmgr bcrypt ws2_32 Threads::Threads
  DEFINES DUCKDB_STATIC_BUILD INCLUDE ${P}/duckdb/include)
