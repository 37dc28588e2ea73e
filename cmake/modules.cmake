# One precompiled header for the whole tree: corvane_base compiles it, every other target reuses
# that build (the compile flags are the same everywhere; a target whose flags differ falls back to
# reading the headers, which costs time but never correctness).
function(corvane_use_pch target)
  if(target STREQUAL "corvane_base")
    target_precompile_headers(corvane_base PRIVATE ${PROJECT_SOURCE_DIR}/src/corvane/pch.hpp)
  else()
    target_precompile_headers(${target} REUSE_FROM corvane_base)
  endif()
endfunction()

# corvane_module(<name> DIRS <dir>... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# Builds the static library corvane_<name> from every .cpp under src/corvane/<dir>.
function(corvane_module name)
  cmake_parse_arguments(M "" "" "DIRS;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  set(sources)
  foreach(dir ${M_DIRS})
    file(GLOB_RECURSE dir_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/corvane/${dir}/*.cpp)
    list(APPEND sources ${dir_sources})
  endforeach()
  if(NOT sources)
    set(sources ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(corvane_${name} STATIC ${sources})
  target_include_directories(corvane_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(corvane_${name} PUBLIC ${M_PUBLIC_LIBS} PRIVATE ${M_PRIVATE_LIBS})
  corvane_use_pch(corvane_${name})
  corvane_apply_flags(corvane_${name})
endfunction()

# corvane_test(<name> LIBS ...): one GoogleTest executable from tests/<name>/*_test.cpp.
function(corvane_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*_test.cpp)
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name}_tests ${test_sources})
  target_link_libraries(${name}_tests PRIVATE ${T_LIBS} corvane_test_support GTest::gtest GTest::gmock
                                              GTest::gtest_main)
  corvane_use_pch(${name}_tests)
  corvane_apply_flags(${name}_tests)
  gtest_discover_tests(${name}_tests DISCOVERY_MODE PRE_TEST
                       PROPERTIES ENVIRONMENT "CORVANE_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}")
endfunction()
