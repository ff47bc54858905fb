# zelt_component(<library>
#   SOURCES <files...>     library sources (headers may be listed too)
#   TESTS <files...>       *_test.cpp files, built into one test program
#   DEPS <targets...>      libraries this one uses (public)
#   TEST_DEPS <targets...> extra libraries only the tests use)
# Makes one static library and, when tests are on, one GoogleTest program
# whose cases CTest runs one by one.
function(zelt_component name)
  cmake_parse_arguments(C "" "" "SOURCES;TESTS;DEPS;TEST_DEPS" ${ARGN})
  if(C_SOURCES)
    add_library(${name} STATIC ${C_SOURCES})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${C_DEPS})
  else()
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
