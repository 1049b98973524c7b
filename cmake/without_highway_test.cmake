# cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=gen -DCC=cc -DCXX=c++
#       -P without_highway_test.cmake
# Builds SOURCE's packed-image library and its tests with Highway out of
# reach, as a machine without libhwy-dev builds it (the hand-written and
# plain kernels only), and runs the crunch tests there: the build the
# README promises must stand on its own.

cmake_policy(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
macro(run step)
  spot_run_step("build without Highway" ${step} ${ARGN})
endmacro()
run(configure ${CMAKE_COMMAND} -S "${SOURCE}" -B "${WORK}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}" -DCMAKE_BUILD_TYPE=Release
    -DBUILD_TESTING=ON -DSPOT_BUILD_BENCHMARKS=OFF -DCMAKE_DISABLE_FIND_PACKAGE_hwy=ON)
if(NOT output MATCHES "Highway not found")
  message(FATAL_ERROR "the build without Highway found Highway:\n${output}")
endif()
set(tests crunch_decoder_test crunch_loader_test crunch_wide_rows_test crunch_encoder_test
          crunch_writer_test crunch_checksum_test crunch_many_test)
run(build ${CMAKE_COMMAND} --build "${WORK}" --target ${tests})
list(JOIN tests "|" names)
run(test ${CMAKE_CTEST_COMMAND} --test-dir "${WORK}" -R "^(${names})$" --output-on-failure)
message(STATUS "without Highway: ${output}")
