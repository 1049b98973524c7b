# cmake -DDRIVER=spotdemo -DLIB_DIR=dir -DWORK=dir [-DSAMPLE=file -DPAIR=file]
#       [-DFRAME=file] [-DGDL=gdl -DPRO_PATH=dir:dir] -P run_demo.cmake
#
# Runs the demo program in its --values mode and checks that it measured
# spots and wrote a PNG preview; with GDL, runs the host-language
# walk-through (spotdemo.pro) on the same images and requires the very same
# numbers: both hand the same float inputs to the same libraries and do the
# same single-precision operations in the same order, so no tolerance is
# allowed.
#
# SAMPLE and PAIR: the sample, and an image of exactly two local maxima
# (make_sample --pair); both programs must refuse a truncated copy of the
# sample with exit status 1.
#
# FRAME: a frame larger than 1000 x 1000 from a detector that counts to
# 65535 (make_sample --size WxH --unsigned: dead pixels marked 65534, module
# gaps of 0), read as INT, as counts, and as counts with 65534 named dead.
# Each way some measured spot lies past column 1000 and some past row 1000;
# as counts the brightest spots, above 32767, are measured, and the markers
# are taken for spots until 65534 is named dead.  The two tables must be the
# same text, every row as wide as the heading.

cmake_policy(VERSION 3.25)

set(ENV{SPOT_LIB_DIR} "${LIB_DIR}")
file(MAKE_DIRECTORY "${WORK}")
set(png "${WORK}/run_demo.png")
if(DEFINED FRAME)
  set(png "${WORK}/run_demo_frame.png")
endif()
if(DEFINED GDL AND (NOT GDL OR NOT EXISTS "${GDL}"))
  message(FATAL_ERROR "gdl not found: ./scripts/install-deps installs it (gnudatalanguage)")
endif()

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

# The program's output on image with the options that follow, which it must
# end with status 0 and a PNG preview.
function(run_program image out)
  file(REMOVE "${png}")
  execute_process(COMMAND "${DRIVER}" ${ARGN} --png "${png}" "${image}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "spotdemo ${ARGN} failed on ${image} (${status}):\n${output}${errors}")
  endif()
  file(READ "${png}" signature LIMIT 8 HEX)
  if(NOT signature STREQUAL "89504e470d0a1a0a")
    message(FATAL_ERROR "spotdemo wrote no PNG preview of ${image} at ${png}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

# The program's numbers on image (options after the name), at least one spot.
function(run_driver image out)
  run_program("${image}" output --values ${ARGN})
  numbers_of("${output}" numbers)
  set(spots "${numbers}")
  list(FILTER spots INCLUDE REGEX "^spot ")
  if(NOT spots)
    message(FATAL_ERROR "spotdemo ${ARGN} measured no spot on ${image}:\n${output}")
  endif()
  set(${out} "${numbers}" PARENT_SCOPE)
endfunction()

# The walk-through's output on image, with GDL keywords such as ", /unsigned".
function(run_walkthrough image keywords out)
  execute_process(COMMAND "${GDL}" -quiet
                          -e "!quiet=1 & !path='${PRO_PATH}:'+!path & spotdemo, '${image}'${keywords}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "spotdemo.pro${keywords} failed on ${image} (${status}):\n${output}${errors}")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

# Two lists of lines, line by line where they differ.
function(differences a b out)
  set(report "")
  list(LENGTH a lines)
  list(LENGTH b b_lines)
  if(b_lines GREATER lines)
    set(lines ${b_lines})
  endif()
  math(EXPR last "${lines} - 1")
  foreach(i RANGE ${last})
    foreach(side a b)
      set(${side}_line "(none)")
      list(LENGTH ${side} n)
      if(i LESS n)
        list(GET ${side} ${i} ${side}_line)
      endif()
    endforeach()
    if(NOT a_line STREQUAL b_line)
      string(APPEND report "  spotdemo:     ${a_line}\n  spotdemo.pro: ${b_line}\n")
    endif()
  endforeach()
  set(${out} "${report}" PARENT_SCOPE)
endfunction()

# spotdemo.pro's numbers on image must be the program's, `driver`.
function(compare_walkthrough image keywords driver)
  run_walkthrough("${image}" "${keywords} , /values" output)
  numbers_of("${output}" walkthrough)
  if(NOT driver STREQUAL walkthrough)
    differences("${driver}" "${walkthrough}" report)
    message(FATAL_ERROR "the two walk-throughs${keywords} disagree on ${image}:\n${report}"
                        "gdl's whole output:\n${output}")
  endif()
endfunction()

# x, y and peak of each measured spot, as "x y peak" list items.
function(spots_of numbers out)
  set(spots "")
  foreach(line IN LISTS numbers)
    if(line MATCHES "^spot ([0-9]+) ([0-9]+) ([0-9]+) ")
      list(APPEND spots "${CMAKE_MATCH_1} ${CMAKE_MATCH_2} ${CMAKE_MATCH_3}")
    endif()
  endforeach()
  set(${out} "${spots}" PARENT_SCOPE)
endfunction()

# The table's lines, from its title to its last note: the library's
# "Filename =" line and the program's "preview:" line left out.
function(table_of output out)
  string(REGEX REPLACE "[][;]" " " output "${output}")
  string(REPLACE "\n" ";" lines "${output}")
  list(FILTER lines EXCLUDE REGEX "^Filename = |^preview: ")
  list(JOIN lines "\n" text)
  string(STRIP "${text}" text)
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# The table's rows, as wide as its heading, with no field of stars.
function(check_columns table what)
  set(rows "")
  foreach(line IN LISTS table)
    if(line MATCHES "^ *# ")
      string(LENGTH "${line}" width)
    elseif(line STREQUAL "" AND DEFINED width)
      break()
    elseif(DEFINED width)
      string(LENGTH "${line}" length)
      list(APPEND rows "${line}")
      if(NOT length EQUAL width OR line MATCHES "\\*")
        string(REPLACE ";" "\n" text "${table}")
        message(FATAL_ERROR "${what}: a row of the table is not aligned with its heading:\n${text}")
      endif()
    endif()
  endforeach()
  if(NOT rows)
    message(FATAL_ERROR "${what} printed no table")
  endif()
endfunction()

if(DEFINED SAMPLE)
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

  if(DEFINED GDL)
    compare_walkthrough("${SAMPLE}" "" "${driver}")
    compare_walkthrough("${PAIR}" "" "${driver_pair}")
    set(statement "!quiet=1 & !path='${PRO_PATH}:'+!path & spotdemo, '${truncated}', /values")
    execute_process(COMMAND "${GDL}" -quiet -e "${statement}"
                    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
    expect_refused(spotdemo.pro "${status}" "${output}" "${errors}")
  endif()

  list(FILTER driver INCLUDE REGEX "^spot ")
  list(FILTER driver_pair INCLUDE REGEX "^spot ")
  list(LENGTH driver count)
  list(LENGTH driver_pair pair_count)
  message(STATUS "spotdemo and spotdemo.pro agree on ${count} spots of the sample and "
                 "${pair_count} of the pair")
endif()

if(DEFINED FRAME)
  # Each way of reading the frame: its name, the program's options, the
  # walk-through's keywords.
  set(ways signed unsigned dead)
  set(signed_options "")
  set(signed_keywords "")
  set(unsigned_options --unsigned)
  set(unsigned_keywords ", /unsigned")
  set(dead_options --unsigned --dead 65534)
  set(dead_keywords ", /unsigned, dead=65534")

  foreach(way IN LISTS ways)
    run_driver("${FRAME}" numbers ${${way}_options})
    if(DEFINED GDL)
      compare_walkthrough("${FRAME}" "${${way}_keywords}" "${numbers}")
    endif()
    spots_of("${numbers}" spots)
    set(${way}_spots "${spots}")
    set(${way}_right FALSE)
    set(${way}_low FALSE)
    foreach(spot IN LISTS spots)
      string(REPLACE " " ";" spot "${spot}")
      list(GET spot 0 x)
      list(GET spot 1 y)
      list(GET spot 2 peak)
      if(x GREATER_EQUAL 1000)
        set(${way}_right TRUE)
      endif()
      if(y GREATER_EQUAL 1000)
        set(${way}_low TRUE)
      endif()
      list(APPEND ${way}_peaks ${peak})
    endforeach()
    if(NOT ${way}_right OR NOT ${way}_low)
      message(FATAL_ERROR "no measured spot past column 1000 and none past row 1000 of ${FRAME} "
                          "(${${way}_options}), which the test needs: ${spots}")
    endif()
  endforeach()

  list(SORT dead_peaks COMPARE NATURAL ORDER DESCENDING)
  list(GET dead_peaks 0 brightest)
  if(NOT brightest GREATER 32767 OR 65534 IN_LIST dead_peaks)
    message(FATAL_ERROR "--unsigned --dead 65534 did not measure the spots above 32767 or took "
                        "a dead pixel for a spot: ${dead_spots}")
  endif()
  if(NOT 65534 IN_LIST unsigned_peaks)
    message(FATAL_ERROR "--unsigned took no pixel of 65534 for a spot, though it is not named "
                        "dead: ${unsigned_spots}")
  endif()

  # The tables, for coordinates of four digits: the same text, aligned.
  run_program("${FRAME}" output ${dead_options})
  table_of("${output}" table)
  check_columns("${table}" spotdemo)
  if(DEFINED GDL)
    run_walkthrough("${FRAME}" "${dead_keywords}" output)
    table_of("${output}" walkthrough_table)
    if(NOT table STREQUAL walkthrough_table)
      differences("${table}" "${walkthrough_table}" report)
      message(FATAL_ERROR "the two tables differ on ${FRAME}:\n${report}")
    endif()
  endif()

  # A dead value outside the pixels read is a usage error.
  execute_process(COMMAND "${DRIVER}" --dead 40000 "${FRAME}"
                  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 2 OR NOT errors MATCHES "--dead 40000: .*-32768 to 32767")
    message(FATAL_ERROR "spotdemo --dead 40000 without --unsigned: status ${status}\n${errors}")
  endif()
  if(DEFINED GDL)
    execute_process(COMMAND "${GDL}" -quiet -e
                            "!quiet=1 & !path='${PRO_PATH}:'+!path & spotdemo, '${FRAME}', dead=40000"
                    OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 1 OR NOT errors MATCHES "DEAD=40000: .*-32768 to 32767")
      message(FATAL_ERROR "spotdemo.pro dead=40000 without /unsigned: status ${status}\n${errors}")
    endif()
  endif()
  message(STATUS "spotdemo and spotdemo.pro agree on ${FRAME} read three ways")
endif()
