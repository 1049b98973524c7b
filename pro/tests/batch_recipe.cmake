# Runs the batch recipe of the wrappers' guide (docs/wrappers.md), the
# procedure read_frames taken from it as it stands, in GDL started from a
# shell:
#   cmake -DGDL=gdl -DREADME=docs/wrappers.md -DPRO=pro -DFIXTURES=dir -DWORK=dir
#         -DLIB_DIR=dir -P batch_recipe.cmake
# On readable frames the session must end with status 0; when any frame
# fails it must name each failed file with the reason, count them and leave
# the shell a non-zero status; given no files, it must say so and leave
# status 1.  The frames are read quietly: no library line.
include(${CMAKE_CURRENT_LIST_DIR}/readme_block.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/require_gdl.cmake)
spot_require_gdl(README PRO FIXTURES WORK LIB_DIR)

# The recipe: from its first line to its closing end.
spot_readme_block("${README}" "pro read_frames, files" "end" recipe)
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/read_frames.pro" "${recipe}")

set(ENV{SPOT_LIB_DIR} "${LIB_DIR}")
set(failures "")

# Runs read_frames on the fixtures NAMES from a shell (with none, on what
# file_search finds in an empty folder, as the README runs it); sets
# `output` and `status`, the exit status the shell saw.
function(run_recipe)
  set(files "")
  foreach(name IN LISTS ARGN)
    list(APPEND files "'${FIXTURES}/${name}'")
  endforeach()
  list(JOIN files ", " files)
  set(files "[${files}]")
  if(NOT ARGN)
    file(MAKE_DIRECTORY "${WORK}/no-frames")
    set(files "file_search('${WORK}/no-frames/*.pck')")
  endif()
  set(statement "!quiet=1 & !path='${WORK}:${PRO}:'+!path & read_frames, ${files}")
  execute_process(COMMAND sh -c "\"$0\" -quiet -e \"$1\" 2>&1; echo \"exit status $?\""
                          "${GDL}" "${statement}"
                  OUTPUT_VARIABLE out RESULT_VARIABLE shell)
  message("read_frames of ${ARGN}:\n${out}")
  if(NOT shell EQUAL 0 OR NOT out MATCHES "exit status ([0-9]+)\n$")
    message(FATAL_ERROR "the shell did not report GDL's exit status")
  endif()
  set(output "${out}" PARENT_SCOPE)
  set(status "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

run_recipe(image.pck header_plain.pck)
set(all "${output}")
if(NOT status EQUAL 0)
  string(APPEND failures "readable frames: exit status ${status}, not 0\n")
endif()
if(NOT output MATCHES "2 of 2 files read")
  string(APPEND failures "readable frames: no \"2 of 2 files read\"\n")
endif()

set(bad missing.pck header_no_header.pck truncated.pck)
run_recipe(image.pck ${bad})
string(APPEND all "${output}")
if(status EQUAL 0)
  string(APPEND failures "failed frames: exit status 0\n")
endif()
if(NOT output MATCHES "1 of 4 files read" OR NOT output MATCHES "3 failed:")
  string(APPEND failures "failed frames: not counted\n")
endif()
string(REGEX REPLACE "([][+.*()^$?|])" "\\\\\\1" folder "${FIXTURES}")
foreach(name IN LISTS bad)
  if(NOT output MATCHES "FAILED: [^\n]*${folder}/${name}")
    string(APPEND failures "failed frames: ${name} is not named with its reason\n")
  endif()
endforeach()

run_recipe()
string(APPEND all "${output}")
if(NOT status EQUAL 1 OR NOT output MATCHES "(^|\n)no files to read\n")
  string(APPEND failures "no files: not \"no files to read\" and exit status 1\n")
endif()

if(all MATCHES "Filename = ")
  string(APPEND failures "the frames were not read quietly\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
