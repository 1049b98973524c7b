# cmake -DFUZZER=prog -DWORK=dir [-DSEEDER=prog] -DSECONDS=n -P run_fuzzer.cmake
# Runs one libFuzzer target for a bounded time on a fresh corpus that the
# seeder writes (its one argument is the corpus folder).  libFuzzer exits
# non-zero on any crash, leak, sanitizer report or timeout and writes the
# input to WORK/artifacts/.
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
if(SEEDER)
  execute_process(COMMAND ${SEEDER} ${WORK}/corpus RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SEEDER} could not write the seed corpus")
  endif()
endif()
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${FUZZER} reported a failure (exit ${rc}); input kept in ${WORK}/artifacts")
endif()
