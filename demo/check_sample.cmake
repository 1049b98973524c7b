# cmake -DMAKE_SAMPLE=make_sample -DSAMPLE=file -DWORK=dir -P check_sample.cmake
# The committed sample is what make_sample writes.
cmake_policy(VERSION 3.25)
set(again "${WORK}/sample_again.pck")
execute_process(COMMAND "${MAKE_SAMPLE}" "${again}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "make_sample failed (${status})")
endif()
execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${SAMPLE}" "${again}"
                RESULT_VARIABLE differ)
if(differ)
  message(FATAL_ERROR "make_sample no longer writes the committed ${SAMPLE} (see ${again})")
endif()
file(REMOVE "${again}")
