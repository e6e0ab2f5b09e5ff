# One command line of a tool: runs PROGRAM with ARGS (separated by "|") and checks the code it
# exits with (EXIT) and that what it printed, stdout then stderr, matches MATCH.
string(REPLACE "|" ";" args "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args}
  RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
if(NOT "${code}" STREQUAL "${EXIT}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: exit ${code}, not ${EXIT}\n${out}${err}")
endif()
if(NOT "${out}${err}" MATCHES "${MATCH}")
  message(FATAL_ERROR "${PROGRAM} ${ARGS}: printed no match of \"${MATCH}\":\n${out}${err}")
endif()
