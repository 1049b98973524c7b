# Runs one test procedure in GDL and judges the session:
#   cmake -DGDL=gdl -DPATH=dir:dir -DSTATEMENT="proc, 'arg'" -DMARKER=text
#         [-DLIB_DIR=dir] [-DFILE_LIMIT=blocks] -P run_gdl.cmake
# PATH goes before GDL's own search path; SPOT_LIB_DIR is LIB_DIR, or unset
# when LIB_DIR is empty.  With FILE_LIMIT, GDL is started from a shell that
# sets `ulimit -f FILE_LIMIT` first.  The test passes when GDL exits with status 0, the
# last line it prints is MARKER (a session that died never prints it), and
# every block of lines that a library had to print (announced by the test
# procedure as "==expect== LINE"... "==begin==", closed by "==end==") holds
# exactly the announced lines.
include(${CMAKE_CURRENT_LIST_DIR}/require_gdl.cmake)
spot_require_gdl(PATH STATEMENT MARKER)

if(LIB_DIR)
  set(ENV{SPOT_LIB_DIR} "${LIB_DIR}")
else()
  unset(ENV{SPOT_LIB_DIR})
endif()
# GDL's SPAWN runs $SHELL and fails when it is unset, as under cron or CI.
if("$ENV{SHELL}" STREQUAL "")
  find_program(SPOT_SH sh REQUIRED)
  set(ENV{SHELL} "${SPOT_SH}")
endif()
set(command "${GDL}" -quiet -e "!quiet=1 & !path='${PATH}:'+!path & ${STATEMENT}")
if(FILE_LIMIT)
  set(command sh -c "ulimit -f ${FILE_LIMIT} && exec \"$@\"" sh ${command})
endif()
execute_process(COMMAND ${command} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")
if(err)
  message("standard error:\n${err}")
endif()

# Lines as a list: brackets and semicolons would split or join list items.
string(REPLACE "[" "<lb>" text "${out}")
string(REPLACE "]" "<rb>" text "${text}")
string(REPLACE ";" "<sc>" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

set(failures "")
set(expected "")
set(got "")
set(inside FALSE)
set(last "")
foreach(line IN LISTS lines)
  if(line MATCHES "^==expect== (.*)$")
    list(APPEND expected "${CMAKE_MATCH_1}")
  elseif(line STREQUAL "==begin==")
    set(inside TRUE)
  elseif(line STREQUAL "==end==")
    if(NOT got STREQUAL expected)
      string(REPLACE ";" "\n  " want "${expected}")
      string(REPLACE ";" "\n  " have "${got}")
      string(APPEND failures "printed:\n  ${have}\ninstead of:\n  ${want}\n")
    endif()
    set(inside FALSE)
    set(expected "")
    set(got "")
  elseif(inside)
    list(APPEND got "${line}")
  endif()
  if(NOT line STREQUAL "")
    set(last "${line}")
  endif()
endforeach()

if(NOT status EQUAL 0)
  string(APPEND failures "GDL exited with status ${status}\n")
endif()
if(NOT last STREQUAL MARKER)
  string(APPEND failures "the session did not reach its end (last line: ${last})\n")
endif()
if(failures)
  string(REPLACE "<lb>" "[" failures "${failures}")
  string(REPLACE "<rb>" "]" failures "${failures}")
  string(REPLACE "<sc>" ";" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
