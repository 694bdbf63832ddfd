# Pipes probe_input.jsonl through url_probe and compares with probe_expected.jsonl.
# cmake -DPROBE=<url_probe> -DDIR=<this directory> -P probe_check.cmake
execute_process(
  COMMAND "${PROBE}"
  INPUT_FILE "${DIR}/probe_input.jsonl"
  OUTPUT_VARIABLE actual
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "url_probe exited with ${status}")
endif()
file(READ "${DIR}/probe_expected.jsonl" expected)
if(NOT actual STREQUAL expected)
  message(FATAL_ERROR "url_probe output differs.\nexpected:\n${expected}\nactual:\n${actual}")
endif()
