# Libraries from Debian's packages, and DuckDB from third_party (scripts/setup).
# The Windows build takes the static set scripts/setup-windows builds instead.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  include(${CMAKE_CURRENT_LIST_DIR}/deps-windows.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
if(ZELT_TESTS)
  find_package(GTest REQUIRED)
endif()
find_package(fmt REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(Boost 1.74 REQUIRED)

# Asio and Beast (about a minute to compile per translation unit) and libcurl
# belong to base/http alone. Their headers sit on the compiler's default path,
# where a private link keeps nobody out, so they are fenced.
zelt_fence(Boost::headers OWNER base/http ROOT ${Boost_INCLUDE_DIRS}
  HEADERS boost/asio.hpp boost/asio/* boost/beast.hpp boost/beast/*)
zelt_fence(CURL::libcurl OWNER base/http ROOT ${CURL_INCLUDE_DIRS} HEADERS curl/*)

pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
pkg_check_modules(PUGIXML REQUIRED IMPORTED_TARGET pugixml)
pkg_check_modules(GNUTLS REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11 xext xtst xrandr)
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)

# stb ships headers only.
find_path(STB_INCLUDE_DIR stb_image.h PATH_SUFFIXES stb REQUIRED)
add_library(stb INTERFACE)
target_include_directories(stb SYSTEM INTERFACE ${STB_INCLUDE_DIR})

set(DUCKDB_ROOT ${PROJECT_SOURCE_DIR}/third_party/duckdb)
if(NOT EXISTS ${DUCKDB_ROOT}/lib/libduckdb.so)
  message(FATAL_ERROR "DuckDB is missing from ${DUCKDB_ROOT}: run scripts/setup")
endif()
# Only engine/duckexec may link it, privately; its headers are off the default
# path, so that alone keeps duckdb.h out of every other component.
add_library(duckdb SHARED IMPORTED GLOBAL)
set_target_properties(duckdb PROPERTIES
  IMPORTED_LOCATION ${DUCKDB_ROOT}/lib/libduckdb.so
  IMPORTED_NO_SONAME TRUE
  INTERFACE_INCLUDE_DIRECTORIES ${DUCKDB_ROOT}/include)
# DuckDB's C++ headers, for the one source file that reaches its C++ side; no
# target carries them.
set(DUCKDB_CXX_INCLUDE ${DUCKDB_ROOT}/cxx)
if(NOT EXISTS ${DUCKDB_CXX_INCLUDE}/duckdb/main/capi/capi_internal.hpp)
  message(FATAL_ERROR "DuckDB's C++ headers are missing from ${DUCKDB_CXX_INCLUDE}: run scripts/setup")
endif()
