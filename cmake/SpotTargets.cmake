# Compile rules shared by every target, and the helpers that make a product
# library out of object libraries.  Reads the switches SPOT_STATIC_RUNTIME and
# SPOT_BUILD_FUZZERS (declared at the top level).

# Single-precision results are part of the contract: never contract a*b+c into
# a fused multiply-add, never relax IEEE semantics.
# The toolkit defines its own float fmax, which must not be taken for the
# compiler's built-in double one.
add_compile_options(-ffp-contract=off -fno-fast-math -fno-builtin-fmax -fvisibility=hidden
                    -fvisibility-inlines-hidden -Wall -Wextra)

# The project's version as text in every product (the libraries, nsptfix and
# spotimage link this): `strings -a FILE | grep spotlibs` tells what a file was
# built from.  It adds no exported symbol.
add_library(spot_version OBJECT ${PROJECT_SOURCE_DIR}/host/version.cpp)
target_compile_definitions(spot_version PRIVATE "SPOT_VERSION=\"${PROJECT_VERSION}\"")

# spot_library(NAME OBJECTS obj...)
# A shared library build/lib/lib<NAME>.so made of the given object libraries
# and spot_version.
# Only names marked SPOT_EXPORT are visible; calls inside the library bind to
# the library's own definitions (the toolkit's float fmax must never resolve
# to the math library's double fmax); the C++ runtime is linked in statically
# because hosts bring their own, sometimes older, one.
function(spot_library NAME)
  cmake_parse_arguments(L "" "" "OBJECTS" ${ARGN})
  list(APPEND L_OBJECTS spot_version)
  add_library(${NAME} SHARED)
  # Linking an object library puts its objects, every one of them, into the
  # shared library: a routine that no entry point calls is still exported.
  target_link_libraries(${NAME} PRIVATE ${L_OBJECTS})
  # Nothing is thrown through the host's C calls, and the libraries' code is
  # built without exceptions: a library whose code can unwind carries the
  # static C++ runtime's exception machinery, whose emergency pool is
  # allocated at load and lost each time the host unloads the library.
  foreach(objects ${L_OBJECTS})
    target_compile_options(${objects} PRIVATE -fno-exceptions)
  endforeach()
  target_link_options(${NAME} PRIVATE -Wl,-Bsymbolic-functions -Wl,--exclude-libs,ALL)
  # No symbol may stay undefined.  clang links its sanitizer runtime into
  # executables only, so the fuzz build's libraries cannot pass this check;
  # every other build makes it.
  if(NOT SPOT_BUILD_FUZZERS)
    target_link_options(${NAME} PRIVATE -Wl,-z,defs)
  endif()
  if(SPOT_STATIC_RUNTIME)
    target_link_options(${NAME} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
  set_target_properties(${NAME} PROPERTIES LINKER_LANGUAGE CXX)
  # Hosts load the libraries by file name from PREFIX/lib.
  install(TARGETS ${NAME} LIBRARY DESTINATION lib)
endfunction()

# spot_toolkit_library(NAME SOURCES src...)
# A host library that carries the array toolkit: its own code as the object
# library NAME_core (which its tests and benchmarks link beside arraykit), the
# shared library with the toolkit linked whole, and the check that it exports
# exactly the toolkit's names and those listed in its folder's exports.txt.
function(spot_toolkit_library NAME)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  add_library(${NAME}_core OBJECT ${L_SOURCES})
  target_include_directories(${NAME}_core PUBLIC ${PROJECT_SOURCE_DIR})
  spot_library(${NAME} OBJECTS ${NAME}_core arraykit)
  spot_check_exports(${NAME} EXPORTS ${PROJECT_SOURCE_DIR}/arraykit/exports.txt
                     ${CMAKE_CURRENT_SOURCE_DIR}/exports.txt)
endfunction()
