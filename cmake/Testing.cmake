# GoogleTest built from Debian's sources, so it carries the same sanitizer flags.
if(EXISTS /usr/src/googletest/CMakeLists.txt)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  # googletest's own sources are not held to our warning flags.
  foreach(t gtest gtest_main gmock gmock_main)
    if(TARGET ${t})
      target_compile_options(${t} PRIVATE -w)
    endif()
  endforeach()
else()
  find_package(GTest REQUIRED)
endif()
include(GoogleTest)

# Compile flags of the test code (tests/), after the build type's: the
# library keeps its configuration's optimisation, the tests' own code
# (gtest macros compiled at -O2 -g took twice as long) need not. Empty
# keeps the build type's flags; "-Og -g" for a test under a debugger.
set(TIDELINK_TEST_FLAGS "-Og -g1" CACHE STRING "Compile flags of the test code in tests/")

# tidelink_add_test(NAME name SOURCES ... LIBS ... [LABELS ...] [TIMEOUT s]
#                   [PARTS part ...] [CASES case ...])
# Adds one GoogleTest executable as one ctest test. With PARTS or CASES, as
# one ctest test per part (name_part, the cases whose parameter name starts
# with part_ or is part) and per case (name_case, the test case of that
# name) instead, so that long waiting tests whose cases share nothing run
# side by side, and name_others, the cases none of them names (none, when
# they name them all).
# A test labelled gui gets TIDELINK_TEST_ARTIFACTS, the folder of its
# screenshots.
# The J2534 harness (tests/j2534/J2534Harness.cpp), listed in the SOURCES of
# tests in several folders, is compiled once into tl_j2534_harness, not once
# per test.
set(TL_J2534_HARNESS_SOURCE ${CMAKE_SOURCE_DIR}/tests/j2534/J2534Harness.cpp)

# The test programs share one precompiled header of GoogleTest and the
# standard headers most tests include (tests/support/TestPch.h): parsing
# gtest.h took about half of a test file's compile time. It is compiled once
# per build, by tl_test_pch (an executable, compiled like the tests, since
# GCC takes a precompiled header only under the same code model), in
# tests/ (tidelink_test_pch). A compiler that cannot take it includes the
# header as usual. -DTIDELINK_TEST_PCH=OFF compiles without it.
option(TIDELINK_TEST_PCH "Precompiled header for the test programs" ON)
set(TL_TEST_PCH_HEADER ${CMAKE_SOURCE_DIR}/tests/support/TestPch.h)

# tidelink_test_pch(): makes tl_test_pch, the owner of the tests' precompiled
# header, with the compile flags of the folder it is called in.
function(tidelink_test_pch)
  if(NOT TIDELINK_TEST_PCH OR TARGET tl_test_pch)
    return()
  endif()
  add_executable(tl_test_pch ${CMAKE_SOURCE_DIR}/tests/support/TestPch.cpp)
  target_link_libraries(tl_test_pch PRIVATE GTest::gtest GTest::gtest_main Threads::Threads)
  target_precompile_headers(tl_test_pch PRIVATE ${TL_TEST_PCH_HEADER})
  set_target_properties(tl_test_pch PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

function(tidelink_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;PARTS;CASES" ${ARGN})
  set(sources)
  foreach(s ${T_SOURCES})
    get_filename_component(absolute ${s} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    if(absolute STREQUAL TL_J2534_HARNESS_SOURCE)
      if(NOT TARGET tl_j2534_harness)
        add_library(tl_j2534_harness STATIC ${TL_J2534_HARNESS_SOURCE})
        target_link_libraries(tl_j2534_harness PUBLIC tl_emulator tl_platform tl_j2534 Boost::filesystem
                              Boost::system GTest::gtest ${CMAKE_DL_LIBS})
      endif()
      list(APPEND T_LIBS tl_j2534_harness)
    else()
      list(APPEND sources ${s})
    endif()
  endforeach()
  add_executable(${T_NAME} ${sources})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  if(TARGET tl_test_pch)
    target_precompile_headers(${T_NAME} REUSE_FROM tl_test_pch)
  endif()
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(tests)
  if(T_PARTS OR T_CASES)
    set(covered)
    foreach(part ${T_PARTS})
      add_test(NAME ${T_NAME}_${part} COMMAND ${T_NAME} --gtest_filter=*/${part}:*/${part}_*)
      list(APPEND tests ${T_NAME}_${part})
      list(APPEND covered "*/${part}" "*/${part}_*")
    endforeach()
    foreach(case ${T_CASES})
      add_test(NAME ${T_NAME}_${case} COMMAND ${T_NAME} --gtest_filter=*.${case})
      list(APPEND tests ${T_NAME}_${case})
      list(APPEND covered "*.${case}")
    endforeach()
    # Every case no part names runs in one more test, so that no case is
    # left out when the table grows a row the parts do not name.
    string(REPLACE ";" ":" covered "${covered}")
    add_test(NAME ${T_NAME}_others COMMAND ${T_NAME} --gtest_filter=-${covered})
    list(APPEND tests ${T_NAME}_others)
  else()
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    set(tests ${T_NAME})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set(environment "TIDELINK_OUT_DIR=${TIDELINK_OUTPUT_DIR};TIDELINK_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  # Sanitized code runs several times slower, which the tests' load
  # measurement (a share of a core) cannot see: their upper time bounds are
  # widened by a fixed factor instead (tests/support/Timing.h).
  if(TIDELINK_SANITIZE STREQUAL "thread")
    list(APPEND environment "TIDELINK_TEST_TIME_SCALE=4")
  elseif(TIDELINK_SANITIZE STREQUAL "address")
    list(APPEND environment "TIDELINK_TEST_TIME_SCALE=2")
  endif()
  # Window tests (label gui) keep their screenshots in the build tree.
  if("gui" IN_LIST T_LABELS)
    list(APPEND environment "TIDELINK_TEST_ARTIFACTS=${CMAKE_BINARY_DIR}/test-artifacts")
  endif()
  # The longest limits first: a fresh build folder has no test times yet,
  # and a long test started last would stretch the run.
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT}
    ENVIRONMENT "${environment}")
  if(T_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${T_LABELS}")
  endif()
endfunction()
