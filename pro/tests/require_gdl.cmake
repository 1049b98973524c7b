# For the scripts that start GDL:  spot_require_gdl(VAR...)  stops the
# script unless every -DVAR=... was given and GDL is there.
function(spot_require_gdl)
  cmake_path(GET CMAKE_SCRIPT_MODE_FILE FILENAME script)
  foreach(var GDL ${ARGN})
    if(NOT DEFINED ${var})
      message(FATAL_ERROR "${script} needs -D${var}=...")
    endif()
  endforeach()
  if(NOT EXISTS "${GDL}")
    message(FATAL_ERROR "GDL not found (${GDL}): install it (Debian package gnudatalanguage, "
                        "scripts/install-deps) and configure again")
  endif()
endfunction()
