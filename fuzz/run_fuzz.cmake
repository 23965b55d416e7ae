# Runs one libFuzzer target for CTest (cmake -P):
#   MODE=seeds   every file of SEEDS once (libFuzzer's regression mode: files,
#                not a folder, so nothing is written into the corpus);
#   MODE=search  mutates the seeds for $ENV{ZV_FUZZ_SECONDS} seconds (default
#                20), new inputs and any crashing one going to WORK.
# FUZZER, SEEDS, WORK and MODE are required, DICT optional.
cmake_minimum_required(VERSION 3.25)
foreach(var FUZZER SEEDS WORK MODE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_fuzz.cmake: ${var} not set")
  endif()
endforeach()

file(GLOB inputs LIST_DIRECTORIES false ${SEEDS}/*)
if(NOT inputs)
  message(FATAL_ERROR "no seed inputs in ${SEEDS}")
endif()
list(SORT inputs)

if(MODE STREQUAL "seeds")
  execute_process(COMMAND ${FUZZER} ${inputs} RESULT_VARIABLE rc)
elseif(MODE STREQUAL "search")
  set(seconds 20)
  if(DEFINED ENV{ZV_FUZZ_SECONDS})
    set(seconds $ENV{ZV_FUZZ_SECONDS})
  endif()
  # A fresh output corpus each run: the search starts from the committed seeds.
  # A unit may take seconds (a picture at the pixel cap under the sanitizers on
  # a loaded machine); only one past a minute counts as a hang.
  file(REMOVE_RECURSE ${WORK})
  file(MAKE_DIRECTORY ${WORK}/found)
  set(options -max_total_time=${seconds} -timeout=60 -print_final_stats=1 -artifact_prefix=${WORK}/)
  if(DEFINED DICT)
    list(APPEND options -dict=${DICT})
  endif()
  execute_process(COMMAND ${FUZZER} ${options} ${WORK}/found ${SEEDS} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc)
else()
  message(FATAL_ERROR "run_fuzz.cmake: MODE is seeds or search, not ${MODE}")
endif()
if(NOT rc EQUAL 0)
  file(GLOB artifacts ${WORK}/crash-* ${WORK}/leak-* ${WORK}/timeout-* ${WORK}/oom-*)
  message(FATAL_ERROR "${FUZZER} (${MODE}) failed: ${rc} ${artifacts}")
endif()
