# cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=gen -DCC=cc -DCXX=c++ -DVERSION=x.y.z
#       -P library_only_test.cmake
# Builds SOURCE as a user who wants only the products does: BUILD_TESTING off,
# with GoogleTest, Google Benchmark and libpng out of reach.  The build, in
# WORK/build, must make the five libraries and nsptfix and nothing else, and
# look for neither GDL nor Python; installed into WORK/prefix, it must hold the
# products, of the project's VERSION, the wrappers, the Python module and the
# demo, and nothing outside lib/, bin/ and share/spotlibs/.

cmake_policy(VERSION 3.25)

file(REMOVE_RECURSE "${WORK}")
set(build "${WORK}/build")
set(prefix "${WORK}/prefix")

include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
macro(run step)
  spot_run_step("library-only build" ${step} ${ARGN})
endmacro()
run(configure ${CMAKE_COMMAND} -S "${SOURCE}" -B "${build}" -G "${GENERATOR}"
    "-DCMAKE_C_COMPILER=${CC}" "-DCMAKE_CXX_COMPILER=${CXX}" -DBUILD_TESTING=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_PNG=ON)
run(build ${CMAKE_COMMAND} --build "${build}")
run(install ${CMAKE_COMMAND} --install "${build}" --prefix "${prefix}")

set(failures "")

# What the build made: the products and no test, benchmark or tool.
set(products lib/libcrunch.so lib/libdofprob.so lib/libnbrsum.so lib/liboptcut.so
             lib/librawread.so bin/nsptfix)
file(GLOB_RECURSE made RELATIVE "${build}" "${build}/lib/*" "${build}/bin/*" "${build}/tests/*"
     "${build}/bench/*" "${build}/fuzz/*")
list(SORT made)
set(sorted_products ${products})
list(SORT sorted_products)
if(NOT made STREQUAL sorted_products)
  list(JOIN made " " made)
  string(APPEND failures "the build made ${made}; it must make the products alone\n")
endif()
file(READ "${build}/CMakeCache.txt" cache)
if(cache MATCHES "\n(SPOT_GDL|SPOT_[A-Z_]*PYTHON)[:=]")
  string(APPEND failures "the library-only configure looked for ${CMAKE_MATCH_1}\n")
endif()

# What was installed.
file(GLOB wrappers RELATIVE "${SOURCE}/pro" "${SOURCE}/pro/*.pro")
list(TRANSFORM wrappers PREPEND share/spotlibs/pro/)
set(expected ${products} ${wrappers} share/spotlibs/pro/spot_version.pro
             share/spotlibs/python/spotlibs/__init__.py share/spotlibs/python/spotlibs/_version.py
             share/spotlibs/demo/spotdemo.pro share/spotlibs/demo/sample.pck)
file(GLOB_RECURSE installed RELATIVE "${prefix}" "${prefix}/*")
foreach(file IN LISTS expected)
  if(NOT file IN_LIST installed)
    string(APPEND failures "not installed: ${file}\n")
  endif()
endforeach()
foreach(file IN LISTS installed)
  if(NOT file MATCHES "^(lib|bin|share/spotlibs)/")
    string(APPEND failures "installed outside lib/, bin/ and share/spotlibs/: ${file}\n")
  endif()
endforeach()

# The version that each product carries (the wrappers and the module report
# theirs in the install test).
foreach(file IN LISTS products)
  # a string of the file, which may run on from printable bytes before it
  file(STRINGS "${prefix}/${file}" ident REGEX "spotlibs [0-9]")
  string(REGEX MATCH "spotlibs .*" ident "${ident}")
  if(NOT ident STREQUAL "spotlibs ${VERSION}")
    string(APPEND failures "${file} carries '${ident}', not 'spotlibs ${VERSION}'\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH installed count)
message(STATUS "library-only build: ${count} files installed, version ${VERSION}")
