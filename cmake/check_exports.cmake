# cmake -DLIBRARY=lib.so -DEXPORTS="a.txt;b.txt" -DNM=nm -DREADELF=readelf
#       -DSTATIC_RUNTIME=ON -P check_exports.cmake
# Compares the defined dynamic symbols of LIBRARY with the names listed in the
# EXPORTS files (one per line, '#' starts a comment).

set(expected "")
foreach(file IN LISTS EXPORTS)
  file(STRINGS ${file} lines)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    if(line)
      list(APPEND expected ${line})
    endif()
  endforeach()
endforeach()
list(SORT expected)

execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
                OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" nm_lines "${nm_out}")
set(actual "")
foreach(line IN LISTS nm_lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]+ +[A-Za-z] +([^ @]+)")
    set(name ${CMAKE_MATCH_1})
    # Symbols the linker itself defines in every shared object, and the
    # indicator AddressSanitizer adds beside each exported variable.
    if(NOT name MATCHES "^(_init|_fini|_edata|_end|__bss_start)$" AND NOT name MATCHES "^__odr_asan[.]")
      list(APPEND actual ${name})
    endif()
  endif()
endforeach()
list(SORT actual)
list(REMOVE_DUPLICATES actual)

set(missing ${expected})
list(REMOVE_ITEM missing ${actual})
set(extra ${actual})
list(REMOVE_ITEM extra ${expected})
if(missing OR extra)
  message(FATAL_ERROR "${LIBRARY}: exported symbols differ\n  missing: ${missing}\n  unexpected: ${extra}")
endif()

if(STATIC_RUNTIME)
  execute_process(COMMAND ${READELF} -d ${LIBRARY} OUTPUT_VARIABLE dyn RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${READELF} failed on ${LIBRARY}")
  endif()
  if(dyn MATCHES "NEEDED[^\n]*libstdc\\+\\+" OR dyn MATCHES "NEEDED[^\n]*libgcc_s")
    message(FATAL_ERROR "${LIBRARY} needs the shared C++ runtime:\n${dyn}")
  endif()
  # Nor may it carry the runtime's exception machinery: its emergency pool is
  # allocated when the library is loaded and lost when the host unloads it.
  execute_process(COMMAND ${NM} ${LIBRARY} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
  endif()
  if(symbols MATCHES "__cxa_allocate_exception|emergency_pool")
    message(FATAL_ERROR "${LIBRARY} carries the C++ runtime's exception machinery")
  endif()
endif()
list(LENGTH actual count)
message(STATUS "${LIBRARY}: ${count} exports, as listed")
