# zelt_component(<library>
#   SOURCES <files...>        library sources (headers may be listed too)
#   TESTS <files...>          *_test.cpp files, built into one test program
#   DEPS <targets...>         libraries its public headers use (public)
#   PRIVATE_DEPS <targets...> libraries only its sources use (private)
#   TEST_DEPS <targets...>    extra libraries only the tests use
#   TEST_PROPERTIES <prop> <value>... further CTest properties of every case
#   ALONE <case> <VAR=value>... test cases that read a setting once, when the
#                             process starts: each runs only in a process of its
#                             own that starts with the setting
#   APART                     library sources compiled one by one, for a library
#                             whose sources share file-local names)
# Makes one static library and, when tests are on, one GoogleTest program
# whose cases CTest runs one by one. A private dependency is linked into
# whoever links the library but gives them none of its headers.
# The headers that most sources include and that take much of their compile
# time, parsed once for every library and once for every test program rather
# than in each source. GCC takes a precompiled header only where it was made
# with the same code generation, and libraries (-fPIC) and programs (-fPIE)
# differ, so each kind has a host of its own that the others reuse.
function(zelt_precompile target kind)
  if(NOT ZELT_PCH)
    return()
  endif()
  set(host zelt_pch_${kind})
  if(NOT TARGET ${host})
    set(stub "${PROJECT_BINARY_DIR}/${host}.cpp")
    file(CONFIGURE OUTPUT "${stub}" CONTENT "// Compiles the precompiled headers of the ${kind} sources.\n")
    add_library(${host} OBJECT "${stub}")
    target_link_libraries(${host} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
    set(headers <nlohmann/json.hpp> <fmt/format.h>)
    if(kind STREQUAL "test")
      # Compiled as the test programs' sources are.
      set_target_properties(${host} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
      target_compile_options(${host} PRIVATE ${CMAKE_CXX_COMPILE_OPTIONS_PIE})
      target_link_libraries(${host} PRIVATE GTest::gmock)
      list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    endif()
    target_precompile_headers(${host} PRIVATE ${headers})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
  # Every source of the target now includes them, and a header made with
  # their definitions serves only sources that have them too.
  target_link_libraries(${target} PRIVATE fmt::fmt nlohmann_json::nlohmann_json)
endfunction()

# Sources spend most of their compile time in the same headers (GoogleTest,
# JSON, fmt, the standard library) and in the code those headers generate;
# compiled a few at a time as one source, each batch pays for them once.
function(zelt_unity target)
  if(ZELT_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZELT_UNITY_BATCH})
    # A class of a batched source that holds a file-local type looks to GCC
    # as if it came from a header.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
    endif()
  endif()
endfunction()

# Listing a program's cases takes seconds on a busy machine or under wine, and
# a listing cut short would leave the program's cases out of the run.
if(NOT DEFINED ZELT_TEST_DISCOVERY_TIMEOUT)
  set(ZELT_TEST_DISCOVERY_TIMEOUT 60)
endif()

function(zelt_component name)
  cmake_parse_arguments(C "APART" "" "SOURCES;TESTS;DEPS;PRIVATE_DEPS;TEST_DEPS;TEST_PROPERTIES;ALONE" ${ARGN})
  if(C_SOURCES)
    add_library(${name} STATIC ${C_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
    zelt_precompile(${name} lib)
    if(ZELT_UNITY_LIBS AND NOT C_APART)
      zelt_unity(${name})
    endif()
  else()
    if(C_PRIVATE_DEPS)
      message(FATAL_ERROR "${name}: a library without sources has no private dependencies")
    endif()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${C_DEPS})
  endif()
  if(ZELT_TESTS AND C_TESTS)
    add_executable(${name}_test ${C_TESTS})
    target_link_libraries(${name}_test PRIVATE ${name} ${C_TEST_DEPS} GTest::gmock_main)
    zelt_precompile(${name}_test test)
    zelt_unity(${name}_test)
    set(alone "")
    while(C_ALONE)
      list(POP_FRONT C_ALONE case setting)
      if(NOT setting MATCHES "=")
        message(FATAL_ERROR "${name}: ALONE ${case} needs a VAR=value after it")
      endif()
      list(APPEND alone ${case})
      add_test(NAME ${case} COMMAND ${name}_test --gtest_filter=${case} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
      set_tests_properties(${case} PROPERTIES ENVIRONMENT "${setting}" TIMEOUT 300
                           SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]" ${C_TEST_PROPERTIES})
    endwhile()
    set(filter "")
    if(alone)
      list(JOIN alone ":" filter)
      set(filter "-${filter}")
    endif()
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT ${ZELT_TEST_DISCOVERY_TIMEOUT}
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      TEST_FILTER "${filter}"
      PROPERTIES TIMEOUT 300 ${C_TEST_PROPERTIES})
  endif()
endfunction()

# CTest properties of the test programs that open GTK, themselves or in the
# zelt they start. GTK, GLib, Mesa and libepoxy keep caches for the life of
# the process, which the leak checker is told to leave alone by library
# (linux/gtk_loop.cpp). The fast unwinder cannot name those libraries on every
# machine: it stops at the first frame built without frame pointers, and a
# driver unloaded before the check has no name, so these programs record
# whole allocation stacks. LSAN_OPTIONS is read after ASAN_OPTIONS, so this
# holds whatever ASAN_OPTIONS says.
set(ZELT_GTK_TEST_PROPERTIES ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=path_list_append:fast_unwind_on_malloc=0")

# zelt_fence(<library> OWNER <text> ROOT <include dir> HEADERS <globs...>)
# For a library whose headers sit on the compiler's default path, where a
# private dependency alone keeps nobody out: every header matching the globs
# under ROOT gets a stand-in that stops the compile, and the stand-ins come
# first on the include path of every target that does not link <library>
# itself. Call it before the component directories are added.
function(zelt_fence library)
  cmake_parse_arguments(F "" "OWNER;ROOT" "HEADERS" ${ARGN})
  string(MAKE_C_IDENTIFIER "${library}" id)
  set(fence "${PROJECT_BINARY_DIR}/fences/${id}")
  list(TRANSFORM F_HEADERS PREPEND "${F_ROOT}/")
  file(GLOB_RECURSE headers RELATIVE "${F_ROOT}" LIST_DIRECTORIES false ${F_HEADERS})
  if(NOT headers)
    message(FATAL_ERROR "zelt_fence: no headers of ${library} match ${F_HEADERS}")
  endif()
  foreach(header IN LISTS headers)
    file(CONFIGURE OUTPUT "${fence}/${header}" @ONLY
      CONTENT "#error \"<${header}> is private to ${F_OWNER}: go through its headers\"\n")
  endforeach()
  include_directories(BEFORE
    "$<$<NOT:$<IN_LIST:${library},$<TARGET_PROPERTY:LINK_LIBRARIES>>>:${fence}>")
endfunction()

# zelt_keep_out(<target> HEADERS <paths...> BECAUSE <text>)
# The same stand-ins for one target: each header, named by its path from the
# project root, stops the compile of any source of <target> that reaches it,
# directly or through another header, saying why.
function(zelt_keep_out target)
  cmake_parse_arguments(K "" "BECAUSE" "HEADERS" ${ARGN})
  set(fence "${PROJECT_BINARY_DIR}/fences/${target}")
  foreach(header IN LISTS K_HEADERS)
    if(NOT EXISTS "${PROJECT_SOURCE_DIR}/${header}")
      message(FATAL_ERROR "zelt_keep_out: ${header} does not exist")
    endif()
    file(CONFIGURE OUTPUT "${fence}/${header}" @ONLY
      CONTENT "#error \"${header} is kept out of ${target}: ${K_BECAUSE}\"\n")
  endforeach()
  target_include_directories(${target} BEFORE PRIVATE "${fence}")
endfunction()

# zelt_embed(<var> HEADER <include> NAMESPACE <ns> TYPE <struct> FUNCTION <name> COMMENT <text>
#            [ROOT <folder> DEPENDS <files...>])
# Builds every file under ROOT (the calling directory's static/ when not given)
# into a generated source (cmake/embed.cmake), made again whenever a file there
# changes, appears or goes, or, for a ROOT that a build step fills, whenever
# one of DEPENDS changes; sets <var> to that source for the component's SOURCES.
function(zelt_embed var)
  cmake_parse_arguments(E "" "HEADER;NAMESPACE;TYPE;FUNCTION;COMMENT;ROOT" "DEPENDS" ${ARGN})
  if(E_ROOT)
    set(root "${E_ROOT}")
    set(files ${E_DEPENDS})
  else()
    set(root "${CMAKE_CURRENT_SOURCE_DIR}/static")
    file(GLOB_RECURSE files CONFIGURE_DEPENDS "${root}/*")
  endif()
  string(MAKE_C_IDENTIFIER "${E_FUNCTION}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${id}_embedded.cpp")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DOUT=${out}
            -DHEADER=${E_HEADER} -DNAMESPACE=${E_NAMESPACE} -DTYPE=${E_TYPE} -DFUNCTION=${E_FUNCTION}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "${E_COMMENT}"
    VERBATIM)
  set(${var} ${out} PARENT_SCOPE)
endfunction()

# zelt_missing_node_test(<test>)
# A page suite whose node is missing: counted as a skip, and under CI a
# failure at configure time, like every test whose component is missing.
function(zelt_missing_node_test test)
  set(need "needs nodejs (scripts/setup installs it): node is not on the PATH")
  string(STRIP "$ENV{CI}" ci)
  string(TOLOWER "${ci}" ci)
  if(NOT ci STREQUAL "" AND NOT ci MATCHES "^(0|no|off|false)$")
    message(FATAL_ERROR "${test} ${need}")
  endif()
  add_test(NAME ${test} COMMAND ${CMAKE_COMMAND} -E echo "${need}")
  set_tests_properties(${test} PROPERTIES SKIP_REGULAR_EXPRESSION "^needs ")
endfunction()
