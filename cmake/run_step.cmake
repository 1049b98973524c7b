# spot_run_step(WHAT STEP command...): runs the command of a step of a build
# a script makes (configure, build, test); stops the script with its output
# when it fails, else leaves the output in `output`.  WHAT names the build.
function(spot_run_step what step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "the ${what}: ${step} failed:\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()
