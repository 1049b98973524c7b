# Installs the build into a fresh PREFIX and runs the installed wrappers (in
# GDL), module and demo from there with SPOT_LIB_DIR unset: they must find the
# libraries in PREFIX/lib by themselves, and report the project's VERSION.
# With SPOTDEMO (the demo program was built), the README's lines that run the
# demo on your own frame run from PREFIX too, on a frame that MAKE_SAMPLE writes.
#   cmake -DBUILD=dir -DPREFIX=dir -DFIXTURES=dir -DVERSION=x.y.z -DGDL=gdl
#         -DRUN_GDL=run_gdl.cmake -DTESTS_PRO=pro/tests -DPYTHON=python3
#         -DCHECK_PY=check_installed.py [-DSPOTDEMO=1 -DMAKE_SAMPLE=make_sample
#         -DREADME=README.md] -P install_test.cmake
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

# The demo program as installed: --help names the folders it found from its
# own place, and the README's lines run as they stand there, with HOME
# holding the install as ~/spot, in a folder with a frame of counts above
# 32767 as frame_0001.pck.
if(SPOTDEMO AND NOT EXISTS ${PREFIX}/bin/spotdemo)
  message(FATAL_ERROR "not installed: bin/spotdemo")
elseif(SPOTDEMO)
  file(REAL_PATH "${PREFIX}" real_prefix)
  execute_process(COMMAND ${PREFIX}/bin/spotdemo --help OUTPUT_VARIABLE help RESULT_VARIABLE status)
  string(REPLACE "\n" " " help "${help}")
  string(REGEX REPLACE " +" " " help "${help}")
  string(FIND "${help}" "sample, ${real_prefix}/share/spotlibs/demo/sample.pck)" sample_at)
  string(FIND "${help}" "else from ${real_prefix}/lib." lib_at)
  if(NOT status EQUAL 0 OR sample_at EQUAL -1 OR lib_at EQUAL -1)
    list(APPEND failed "spotdemo --help: the installed folders (${status}: ${help})")
  endif()

  include(${TESTS_PRO}/readme_block.cmake)
  spot_readme_block("${README}" "~/spot/bin/spotdemo " "" block)
  set(work ${PREFIX}-demo)
  file(REMOVE_RECURSE "${work}")
  file(MAKE_DIRECTORY "${work}/home" "${work}/frames")
  file(CREATE_LINK "${PREFIX}" "${work}/home/spot" SYMBOLIC)
  execute_process(COMMAND ${MAKE_SAMPLE} --size 400x300 --unsigned ${work}/frames/frame_0001.pck)
  set(ENV{HOME} "${work}/home")
  execute_process(COMMAND sh -e -c "${block}" WORKING_DIRECTORY ${work}/frames
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "\n[a-z_0-9]+\\.pck: [0-9]+ x [0-9]+ pixels" tables "${out}")
  list(LENGTH tables count)
  if(NOT status EQUAL 0 OR NOT count EQUAL 4 OR err MATCHES "(^|\n)(%|spotdemo)"
     OR NOT EXISTS ${work}/frames/frame_0001_spots.png)
    list(APPEND failed "the README's demo on your own frame (status ${status}, ${count} tables):\n"
                       "${block}\n${out}${err}")
  endif()
endif()

if(failed)
  message(FATAL_ERROR "failed: ${failed}")
endif()
