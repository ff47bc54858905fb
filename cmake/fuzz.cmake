# The fuzz build: clang with libFuzzer, AddressSanitizer and UBSan, no tests,
# and only the component libraries the targets of fuzz/ link; the parsers that
# live in larger libraries are compiled from their own sources there.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "ZELT_FUZZ needs clang (configure with CMAKE_CXX_COMPILER=clang++-15)")
endif()
if(ZELT_SANITIZE)
  message(FATAL_ERROR "ZELT_FUZZ brings its own sanitizers: leave ZELT_SANITIZE off")
endif()
# libstdc++ 12 offers std::expected only to compilers that announce C++20
# concepts in full; clang 15 compiles it but announces the draft value.
add_compile_options(-D__cpp_concepts=202002L -Wno-macro-redefined)
set(ZELT_TESTS OFF CACHE BOOL "Build the tests" FORCE)
# Every object is built for coverage feedback; only the targets link the fuzzer's main.
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                    -fno-sanitize-recover=undefined -ffunction-sections -fdata-sections)
add_link_options(-fsanitize=address,undefined)
set(ZELT_FUZZ_COMPONENTS
  base base/net
  internal/question internal/config
  engine/util engine/keys engine/ops engine/bencode engine/wire engine/secure engine/mse
  engine/merkle engine/ratelimit engine/repo engine/sync engine/update)
