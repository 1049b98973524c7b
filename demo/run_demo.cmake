# cmake -DDRIVER=spotdemo -DSAMPLE=file -DPAIR=file -DLIB_DIR=dir -DWORK=dir
#       [-DGDL=gdl -DPRO_PATH=dir:dir] -P run_demo.cmake
#
# Runs the demo program in its --values mode on the sample, and on PAIR, an
# image of exactly two local maxima (make_sample --pair), and checks that it
# measured spots and wrote a PNG preview.  With GDL, runs the host-language
# walk-through (spotdemo.pro) on the same images and requires the very same
# numbers: both hand the same float inputs to the same libraries and do the
# same single-precision operations in the same order, so no tolerance is
# allowed.  Both must refuse a truncated copy of the sample with exit
# status 1.

cmake_policy(VERSION 3.25)

set(ENV{SPOT_LIB_DIR} "${LIB_DIR}")
file(MAKE_DIRECTORY "${WORK}")
set(png "${WORK}/run_demo.png")
file(REMOVE "${png}")

# The lines that carry the numbers, "image ..." and "spot ...", and the
# closing "end" that a program that died on the way leaves out.
# Semicolons and brackets, which would split or join list items, do not
# occur in those lines and are blanked out of the others.
function(numbers_of output out)
  string(REGEX REPLACE "[][;]" " " output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  list(FILTER lines INCLUDE REGEX "^(image|spot) |^end$")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The program's numbers on image, which it must measure spots on and draw.
function(run_driver image out)
  file(REMOVE "${png}")
  execute_process(COMMAND "${DRIVER}" --values --png "${png}" "${image}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "spotdemo failed on ${image} (${status}):\n${output}${errors}")
  endif()
  numbers_of("${output}" numbers)
  set(spots "${numbers}")
  list(FILTER spots INCLUDE REGEX "^spot ")
  if(NOT spots)
    message(FATAL_ERROR "spotdemo measured no spot on ${image}:\n${output}")
  endif()
  file(READ "${png}" signature LIMIT 8 HEX)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "spotdemo wrote no PNG preview of ${image} at ${png}")
  endif()
  set(${out} "${numbers}" PARENT_SCOPE)
endfunction()

run_driver("${SAMPLE}" driver)
run_driver("${PAIR}" driver_pair)

# A truncated image is an error that names the file, never a table: the
# sample cut after 36000 of its bytes.
set(truncated "${WORK}/sample_truncated.pck")
file(REMOVE "${truncated}")
execute_process(COMMAND head -c 36000 "${SAMPLE}" OUTPUT_FILE "${truncated}")
function(expect_refused what status output errors)
  if(NOT status EQUAL 1 OR NOT errors MATCHES "truncated" OR output MATCHES "\nspot ")
    message(FATAL_ERROR "${what} of a truncated image: status ${status}\n${output}${errors}")
  endif()
endfunction()
execute_process(COMMAND "${DRIVER}" --values --png "${WORK}/truncated.png" "${truncated}"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
expect_refused(spotdemo "${status}" "${output}" "${errors}")

if(NOT DEFINED GDL)
  return()
endif()
if(NOT GDL OR NOT EXISTS "${GDL}")
  message(FATAL_ERROR "gdl not found: ./scripts/install-deps installs it (gnudatalanguage)")
endif()
# spotdemo.pro's numbers on image must be the program's, `driver`.
function(compare_walkthrough image driver)
  execute_process(COMMAND "${GDL}" -quiet
                          -e "!quiet=1 & !path='${PRO_PATH}:'+!path & spotdemo, '${image}', /values"
                  OUTPUT_VARIABLE gdl_output ERROR_VARIABLE gdl_errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "spotdemo.pro failed on ${image} (${status}):\n${gdl_output}${gdl_errors}")
  endif()
  numbers_of("${gdl_output}" walkthrough)
  if(driver STREQUAL walkthrough)
    return()
  endif()
  set(report "")
  list(LENGTH driver lines)
  list(LENGTH walkthrough gdl_lines)
  if(gdl_lines GREATER lines)
    set(lines ${gdl_lines})
  endif()
  math(EXPR last "${lines} - 1")
  foreach(i RANGE ${last})
    set(a "(none)")
    set(b "(none)")
    list(LENGTH driver n)
    if(i LESS n)
      list(GET driver ${i} a)
    endif()
    list(LENGTH walkthrough n)
    if(i LESS n)
      list(GET walkthrough ${i} b)
    endif()
    if(NOT a STREQUAL b)
      string(APPEND report "  spotdemo:     ${a}\n  spotdemo.pro: ${b}\n")
    endif()
  endforeach()
  message(FATAL_ERROR "the two walk-throughs disagree on ${image}:\n${report}"
                      "gdl's whole output:\n${gdl_output}${gdl_errors}")
endfunction()

compare_walkthrough("${SAMPLE}" "${driver}")
compare_walkthrough("${PAIR}" "${driver_pair}")

set(statement "!quiet=1 & !path='${PRO_PATH}:'+!path & spotdemo, '${truncated}', /values")
execute_process(COMMAND "${GDL}" -quiet -e "${statement}"
                OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
expect_refused(spotdemo.pro "${status}" "${output}" "${errors}")

list(FILTER driver INCLUDE REGEX "^spot ")
list(FILTER driver_pair INCLUDE REGEX "^spot ")
list(LENGTH driver count)
list(LENGTH driver_pair pair_count)
message(STATUS "spotdemo and spotdemo.pro agree on ${count} spots of the sample and "
               "${pair_count} of the pair")
