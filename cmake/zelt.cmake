# zelt_component(<library>
#   SOURCES <files...>        library sources (headers may be listed too)
#   TESTS <files...>          *_test.cpp files, built into one test program
#   DEPS <targets...>         libraries its public headers use (public)
#   PRIVATE_DEPS <targets...> libraries only its sources use (private)
#   TEST_DEPS <targets...>    extra libraries only the tests use)
# Makes one static library and, when tests are on, one GoogleTest program
# whose cases CTest runs one by one. A private dependency is linked into
# whoever links the library but gives them none of its headers.
function(zelt_component name)
  cmake_parse_arguments(C "" "" "SOURCES;TESTS;DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  if(C_SOURCES)
    add_library(${name} STATIC ${C_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${C_DEPS} PRIVATE ${C_PRIVATE_DEPS})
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
    gtest_discover_tests(${name}_test
      DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      PROPERTIES TIMEOUT 300)
  endif()
endfunction()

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
