# Runs the README's first steps in GDL as they stand there, on the source
# tree (whose pro/ and demo/ are laid out as an install's share/spotlibs/):
#   cmake -DGDL=gdl -DREADME=README.md -DSOURCE=dir -DWORK=dir -DLIB_DIR=dir
#         -P first_steps.cmake
# The block's first line, which says where the install put the files, is
# replaced by the source tree; every line must run without an error and
# print what its comment says.
include(${CMAKE_CURRENT_LIST_DIR}/readme_block.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/require_gdl.cmake)
spot_require_gdl(README SOURCE WORK LIB_DIR)

# The block, its first line (where the install put the files) replaced.
spot_readme_block("${README}" "spot = getenv('HOME') + '/spot/share/spotlibs/'" "" block)
string(FIND "${block}" "\n" line_end)
string(SUBSTRING "${block}" ${line_end} -1 block)
set(block "spot = '${SOURCE}/'${block}")

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")
file(WRITE "${WORK}/first_steps.pro" "!quiet = 1\n${block}\nprint, 'first steps done'\nexit\n")
set(ENV{SPOT_LIB_DIR} "${LIB_DIR}")
execute_process(COMMAND "${GDL}" -quiet INPUT_FILE "${WORK}/first_steps.pro"
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}")

# What the comments promise, in order; GDL reports an error on a line of
# its own that starts with "%".
set(failures "")
if(NOT out MATCHES "1\\.00000\n *0\\.702832\n(.*\n)? *1\nfirst steps done\n$")
  string(APPEND failures "the output is not the cutoff 1.00000, P 0.702832 and equal raw pixels\n")
endif()
if(err MATCHES "(^|\n)%")
  string(APPEND failures "GDL reported an error:\n${err}\n")
endif()
if(NOT status EQUAL 0)
  string(APPEND failures "GDL ended with status ${status}\n")
endif()
if(NOT EXISTS "${WORK}/copy.pck")
  string(APPEND failures "no copy.pck was written\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
