# Installs the build into a fresh PREFIX and runs the installed wrappers (in
# GDL), module and demo from there with SPOT_LIB_DIR unset: they must find the
# libraries in PREFIX/lib by themselves, and report the project's VERSION.
#   cmake -DBUILD=dir -DPREFIX=dir -DFIXTURES=dir -DVERSION=x.y.z -DGDL=gdl
#         -DRUN_GDL=run_gdl.cmake -DTESTS_PRO=pro/tests -DPYTHON=python3
#         -DCHECK_PY=check_installed.py -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND ${CMAKE_COMMAND} --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${out}")
endif()

set(missing "")
foreach(file lib/libcrunch.so lib/libdofprob.so lib/libnbrsum.so lib/liboptcut.so
             lib/librawread.so bin/nsptfix share/spotlibs/pro/spot_library.pro
             share/spotlibs/pro/spot_read_packed.pro share/spotlibs/pro/spot_version.pro
             share/spotlibs/python/spotlibs/__init__.py share/spotlibs/python/spotlibs/_version.py
             share/spotlibs/demo/spotdemo.pro share/spotlibs/demo/sample.pck)
  if(NOT EXISTS "${PREFIX}/${file}")
    list(APPEND missing ${file})
  endif()
endforeach()
if(missing)
  message(FATAL_ERROR "not installed: ${missing}")
endif()

unset(ENV{SPOT_LIB_DIR})
set(failed "")
execute_process(COMMAND ${CMAKE_COMMAND} -DGDL=${GDL}
                        -DPATH=${PREFIX}/share/spotlibs/pro:${TESTS_PRO}
                        "-DSTATEMENT=spot_test_installed, {prefix: '${PREFIX}', fixtures: '${FIXTURES}', version: '${VERSION}'}"
                        "-DMARKER=spot host test done: spot_test_installed" -P ${RUN_GDL}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  list(APPEND failed "the installed wrappers")
endif()

set(ENV{PYTHONPATH} "${PREFIX}/share/spotlibs/python")
execute_process(COMMAND ${PYTHON} ${CHECK_PY} ${PREFIX} ${FIXTURES} ${VERSION} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  list(APPEND failed "the installed module")
endif()

# The demo's walk-through on its sample, as the README runs it from PREFIX;
# /values ends with the line "end" once every spot is measured.
set(share ${PREFIX}/share/spotlibs)
execute_process(COMMAND ${CMAKE_COMMAND} -DGDL=${GDL} -DPATH=${share}/demo:${share}/pro
                        "-DSTATEMENT=spotdemo, /values" -DMARKER=end -P ${RUN_GDL}
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  list(APPEND failed "the installed demo")
endif()

if(failed)
  message(FATAL_ERROR "failed: ${failed}")
endif()
