# Included from the top CMakeLists.txt beside version_tests.cmake: each tool's command line run
# as a user runs it, a table of cases per tool. The code it exits with and the option an error
# names; --help starts with the usage, as help2man reads it.
function(corvellink_cli_case program name exit match)
  if(NOT TARGET ${program})
    return()
  endif()
  list(JOIN ARGN "|" args)
  add_test(NAME cli_${program}_${name}
    COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:${program}> "-DARGS=${args}"
            -DEXIT=${exit} "-DMATCH=${match}" -P ${CMAKE_CURRENT_LIST_DIR}/cli_case.cmake)
  add_dependencies(corvellink_tests ${program})
endfunction()

# Each tool with the code its usage errors exit with.
foreach(entry IN ITEMS corvel-follow=1)
  string(REPLACE "=" ";" entry "${entry}")
  list(GET entry 0 program)
  list(GET entry 1 usage_exit)
  corvellink_cli_case(${program} help 0 "^Usage: ${program} .*\n  -h,--help " --help)
  corvellink_cli_case(${program} version 0 "^${program} [0-9]+[.][0-9]+[.][0-9]+\n$" --version)
  corvellink_cli_case(${program} unknown_option ${usage_exit} "^${program}: .*--bogus" --bogus)
endforeach()

# corvel-follow: usage errors exit 1.
corvellink_cli_case(corvel-follow missing_value 1 "--seconds" --instance x --seconds)
corvellink_cli_case(corvel-follow bad_number 1 "--tone: needs a number" --instance x --tone ten)
corvellink_cli_case(corvel-follow out_of_range 1 "--margin-ms: must lie within 0 ... 500"
                    --instance x --margin-ms 600)
corvellink_cli_case(corvel-follow two_sources 1 "choose one of --tone, --wav"
                    --instance x --file a.wav --signal test)
corvellink_cli_case(corvel-follow connect_without_jack 1 "--connect-in and --connect-out need --jack"
                    --instance x --connect-in system:capture_1)
# A good command line: taken, and then nobody answers on loopback (exit 3).
corvellink_cli_case(corvel-follow file_accepted 3 "instance not found"
                    --to 127.0.0.1:9 --file take.flac --loop --wait 0 --seconds 1)
