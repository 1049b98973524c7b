# spot_readme_block(README FIRST LAST VAR): the README's code block (lines
# indented by four blanks) from the line that starts with FIRST to the line
# LAST, without the indentation, in VAR; with LAST empty, to the end of the
# block.  Stops the script, naming the lines, when the README has no such
# block.
function(spot_readme_block readme first last var)
  file(READ "${readme}" text)
  string(FIND "${text}" "\n    ${first}" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "the README has no block with a line starting \"${first}\"")
  endif()
  math(EXPR start "${start} + 1")
  string(SUBSTRING "${text}" ${start} -1 rest)
  if(last STREQUAL "")
    string(FIND "${rest}" "\n\n" stop)
  else()
    string(FIND "${rest}" "\n    ${last}\n" stop)
    if(stop EQUAL -1)
      message(FATAL_ERROR "the README's block \"${first}\" has no line \"${last}\"")
    endif()
    string(LENGTH "\n    ${last}" tail)
    math(EXPR stop "${stop} + ${tail}")
  endif()
  string(SUBSTRING "${rest}" 0 ${stop} block)
  string(REPLACE "\n    " "\n" block "\n${block}\n")
  string(SUBSTRING "${block}" 1 -1 block)
  set(${var} "${block}" PARENT_SCOPE)
endfunction()
