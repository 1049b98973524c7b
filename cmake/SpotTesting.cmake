# Test and benchmark registration, one line per test in each folder, and what
# the folders' tests share.  Reads the switches BUILD_TESTING,
# SPOT_BUILD_BENCHMARKS and SPOT_BUILD_FUZZERS (declared at the top level);
# with BUILD_TESTING off it looks for nothing and the test helpers do nothing.

if(BUILD_TESTING)
  enable_testing()
endif()

# GoogleTest: the system's prebuilt copy, or built here from the sources that
# Debian's googletest package ships (cross builds, sanitizer builds).
set(SPOT_GTEST_SOURCE_DIR "" CACHE PATH "Build GoogleTest from this source tree")
if(NOT BUILD_TESTING)
elseif(SPOT_GTEST_SOURCE_DIR)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${SPOT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  if(NOT TARGET GTest::gtest_main)
    add_library(GTest::gtest_main ALIAS gtest_main)
  endif()
else()
  find_package(GTest REQUIRED)
endif()

if(SPOT_BUILD_BENCHMARKS)
  find_package(benchmark QUIET)
  if(NOT benchmark_FOUND)
    message(STATUS "Google Benchmark not found: benchmarks are not built")
    set(SPOT_BUILD_BENCHMARKS OFF)
  endif()
endif()

# SPOT_HOST_TESTS: whether to register the tests that run the products as
# their users do: in GDL (pro/, demo/), in Python (python/), installed, and
# built library-only.  GDL and Python can load the libraries only when they
# carry no sanitizer, whose runtime the host would have to be started with.
# Those tests read packed images from SPOT_HOST_FIXTURES, which the CTest
# fixture `host_fixtures` (pro/) writes first; SPOT_GDL is the host (a missing
# one fails the tests, saying how to install it) and SPOT_RUN_GDL the script
# that runs a test procedure in it.
string(FIND "${CMAKE_C_FLAGS} ${CMAKE_CXX_FLAGS}" "-fsanitize=" sanitized)
if(BUILD_TESTING AND sanitized EQUAL -1)
  set(SPOT_HOST_TESTS ON)
  set(SPOT_HOST_FIXTURES ${CMAKE_BINARY_DIR}/host-fixtures)
  find_program(SPOT_GDL gdl)
  set(SPOT_RUN_GDL ${PROJECT_SOURCE_DIR}/pro/tests/run_gdl.cmake)
else()
  set(SPOT_HOST_TESTS OFF)
  if(BUILD_TESTING)
    message(STATUS "Host tests (GDL, Python) left out: the libraries carry sanitizers")
  endif()
endif()
unset(sanitized)

# Test programs may run under an emulator or a sanitizer; give them a longer
# default limit than CTest's.
set(SPOT_TEST_TIMEOUT 600 CACHE STRING "Per-test time limit in seconds")

# A command that every test program runs under (valgrind for the memcheck
# preset); cross builds get their emulator from the toolchain instead.
set(SPOT_TEST_LAUNCHER "" CACHE STRING "Command list prepended to every test program")

# spot_test_tool(TARGET)
# A program or library that only tests, benchmarks and developers use: built
# by default only with BUILD_TESTING, else when something built needs it.
function(spot_test_tool TARGET)
  if(NOT BUILD_TESTING)
    set_target_properties(${TARGET} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# spot_test(NAME SOURCES src... [LIBS lib...] [LABELS label...])
# One GoogleTest program, one CTest entry.
# spot_program(NAME FOLDER SOURCES src... [LIBS lib...])
# A program of the tests, benchmarks or fuzzers, from its sources and
# libraries, with the source tree to include from, into build/FOLDER.
function(spot_program NAME FOLDER)
  cmake_parse_arguments(P "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${NAME} ${P_SOURCES})
  target_link_libraries(${NAME} PRIVATE ${P_LIBS})
  target_include_directories(${NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  set_target_properties(${NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/${FOLDER})
endfunction()

function(spot_test NAME)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  spot_program(${NAME} tests SOURCES ${T_SOURCES} LIBS ${T_LIBS} GTest::gtest_main)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  target_compile_definitions(${NAME} PRIVATE "SPOT_EMULATOR=\"${emulator}\"")
  if(SPOT_TEST_LAUNCHER)
    add_test(NAME ${NAME} COMMAND ${SPOT_TEST_LAUNCHER} $<TARGET_FILE:${NAME}>)
  else()
    add_test(NAME ${NAME} COMMAND ${NAME}) # a target name: gets the emulator, if any
  endif()
  set_tests_properties(${NAME} PROPERTIES TIMEOUT ${SPOT_TEST_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

# spot_test_uses(TEST TARGET MACRO)
# The test loads or starts the built TARGET (a library it opens as the host
# does, a program it runs): MACRO holds the target's path.  A program is
# started through SPOT_EMULATOR, the emulator command of a cross build ("" in
# a native one), which every test program gets.
function(spot_test_uses TEST TARGET MACRO)
  if(NOT BUILD_TESTING)
    return()
  endif()
  target_compile_definitions(${TEST} PRIVATE "${MACRO}=\"$<TARGET_FILE:${TARGET}>\"")
  add_dependencies(${TEST} ${TARGET})
endfunction()

# spot_benchmark(NAME SOURCES src... [LIBS lib...])
# A Google Benchmark program in build/bench; benchmarks are never tests.
function(spot_benchmark NAME)
  if(NOT SPOT_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  spot_program(${NAME} bench SOURCES ${B_SOURCES} LIBS ${B_LIBS} benchmark::benchmark_main)
endfunction()

# spot_check_exports(LIBRARY EXPORTS list-file...)
# The library's exported dynamic symbols must be exactly the names in the
# list files, and it must not need the shared C++ runtime.
function(spot_check_exports LIBRARY)
  if(NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(E "" "" "EXPORTS" ${ARGN})
  add_test(NAME ${LIBRARY}_exports
           COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:${LIBRARY}>
                   "-DEXPORTS=${E_EXPORTS}" -DNM=${CMAKE_NM} -DREADELF=${CMAKE_READELF}
                   -DSTATIC_RUNTIME=${SPOT_STATIC_RUNTIME}
                   -P ${PROJECT_SOURCE_DIR}/cmake/check_exports.cmake)
endfunction()

# spot_fuzzer(NAME SOURCES src... [LIBS lib...] [SEEDER target [arg...]])
# A libFuzzer target, built only by the fuzz preset (clang, with
# -fsanitize=fuzzer-no-link and the sanitizers in the flags).  Its CTest entry
# runs it for SPOT_FUZZ_SECONDS from a fresh corpus that the SEEDER program
# (run with its args, then the corpus folder) fills from the test fixtures;
# any report fails the test.  The program lands in build-fuzz/fuzz/bin/; the
# corpus, the failing inputs (artifacts/) and the log in build-fuzz/fuzz/<NAME>/.
set(SPOT_FUZZ_SECONDS 60 CACHE STRING "How long each fuzz target runs as a test")
# `fuzzers` builds every fuzz target and seeder, and nothing else: the
# fuzz preset builds only these.
if(SPOT_BUILD_FUZZERS AND BUILD_TESTING)
  add_custom_target(fuzzers)
endif()
function(spot_fuzzer NAME)
  if(NOT SPOT_BUILD_FUZZERS OR NOT BUILD_TESTING)
    return()
  endif()
  cmake_parse_arguments(F "" "" "SOURCES;LIBS;SEEDER" ${ARGN})
  list(POP_FRONT F_SEEDER seeder)
  list(JOIN F_SEEDER " " seeder_args)
  spot_program(${NAME} fuzz/bin SOURCES ${F_SOURCES} LIBS ${F_LIBS})
  target_link_options(${NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(fuzzers ${NAME})
  set(work ${CMAKE_BINARY_DIR}/fuzz/${NAME})
  add_test(NAME ${NAME}
           COMMAND ${CMAKE_COMMAND} -DFUZZER=$<TARGET_FILE:${NAME}> -DWORK=${work}
                   -DSEEDER=$<$<BOOL:${seeder}>:$<TARGET_FILE:${seeder}>>
                   "-DSEEDER_ARGS=${seeder_args}"
                   -DSECONDS=${SPOT_FUZZ_SECONDS}
                   -P ${PROJECT_SOURCE_DIR}/cmake/run_fuzzer.cmake)
  set_tests_properties(${NAME} PROPERTIES LABELS fuzz TIMEOUT 900)
endfunction()

# spot_fuzz_seeder(NAME SOURCES src... [LIBS lib...])
# A program that writes fuzz targets' seed corpora from the test fixtures
# into the folder named by its last argument; built with the fuzz targets.
function(spot_fuzz_seeder NAME)
  if(NOT SPOT_BUILD_FUZZERS OR NOT BUILD_TESTING)
    return()
  endif()
  spot_program(${NAME} fuzz/bin ${ARGN})
  add_dependencies(fuzzers ${NAME})
endfunction()
