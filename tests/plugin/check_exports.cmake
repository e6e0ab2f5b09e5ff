# Lists the dynamic symbols the plug-in module defines and fails unless clap_entry is the
# only one. Run as: cmake -DMODULE=<file> -DNM=<nm> -P check_exports.cmake
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX REPLACE "\n$" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(names "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names "${name}")
endforeach()
if(NOT names STREQUAL "clap_entry")
  message(FATAL_ERROR "exported symbols: '${names}', expected only clap_entry")
endif()
message(STATUS "exports: ${names}")
