# cmake -DFUZZER=prog -DWORK=dir [-DSEEDER=prog [-DSEEDER_ARGS="a b"]] -DSECONDS=n
#       -P run_fuzzer.cmake
# Runs one libFuzzer target for a bounded time on a fresh corpus that the
# seeder writes (its last argument is the corpus folder).  libFuzzer exits
# non-zero on any crash, leak, sanitizer report or timeout and writes the
# input to WORK/artifacts/.  Its whole output is kept in WORK/fuzz.log; the
# run's length and libFuzzer's final statistics are printed either way, the
# whole output only on failure.
file(REMOVE_RECURSE ${WORK}/corpus)
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
if(SEEDER)
  separate_arguments(SEEDER_ARGS)
  execute_process(COMMAND ${SEEDER} ${SEEDER_ARGS} ${WORK}/corpus RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${SEEDER} could not write the seed corpus")
  endif()
endif()
file(GLOB seeds ${WORK}/corpus/*)
list(LENGTH seeds seed_count)

string(TIMESTAMP started "%s" UTC)
execute_process(
  COMMAND ${FUZZER} -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048
          -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/ ${WORK}/corpus
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE log
  ERROR_VARIABLE log)
string(TIMESTAMP finished "%s" UTC)
math(EXPR elapsed "${finished} - ${started}")
file(WRITE ${WORK}/fuzz.log "${log}")

get_filename_component(name ${FUZZER} NAME)
string(REGEX MATCHALL "stat::[a-z_]+: *[0-9]+" stats "${log}")
list(JOIN stats "\n  " stats)
message("${name}: ${elapsed} s from ${seed_count} seeds\n  ${stats}")
if(NOT rc EQUAL 0)
  message("${log}")
  message(FATAL_ERROR "${FUZZER} reported a failure (exit ${rc}); input kept in ${WORK}/artifacts")
endif()
