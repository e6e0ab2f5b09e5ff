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

foreach(program IN ITEMS corvel-follow corvel-host corvel-selftest corvel-hostile corvel-faults
                         tick_lag jack-probe sine-fit)
  corvellink_cli_case(${program} help 0 "^Usage: ${program} .*\n  -h,--help " --help)
  corvellink_cli_case(${program} version 0 "^${program} [0-9]+[.][0-9]+[.][0-9]+\n$" --version)
endforeach()

# corvel-follow: usage errors exit 1.
corvellink_cli_case(corvel-follow unknown_option 1 "^corvel-follow: .*--bogus" --instance x --bogus)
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

# corvel-host: usage errors exit 2, a plug-in that cannot be loaded 3.
corvellink_cli_case(corvel-host unknown_option 2 "^corvel-host: .*--bogus" x.clap --bogus)
corvellink_cli_case(corvel-host no_file 2 "FILE is required")
corvellink_cli_case(corvel-host help_first 0 "^Usage: corvel-host " --rate x --help)
corvellink_cli_case(corvel-host version_first 0 "^corvel-host [0-9.]+\n$" --version --bogus)
corvellink_cli_case(corvel-host two_files 2 "y[.]clap" x.clap y.clap)
corvellink_cli_case(corvel-host instances_range 2 "--instances: must lie within 1 ... 256"
                    x.clap --instances 257)
corvellink_cli_case(corvel-host block_count 2 "--block: needs a whole number" x.clap --block 1.5)
corvellink_cli_case(corvel-host irregular_zero 2 "--irregular: every block needs at least 1 frame"
                    x.clap --irregular 128,0)
corvellink_cli_case(corvel-host out_format 2 "--out-format: float or pcm16" x.clap --out-format wav)
corvellink_cli_case(corvel-host stall_for 2 "--stall-for: must lie within 0 ... 3600"
                    x.clap --stall-for 3601)
corvellink_cli_case(corvel-host reload_negative 2 "--reload-state-at: must not be negative"
                    x.clap --reload-state-at 1 --reload-state-at -1)
corvellink_cli_case(corvel-host tone_and_in 2 "--tone and --in exclude each other"
                    x.clap --tone 440 --in a.wav)
corvellink_cli_case(corvel-host screenshot_without_gui 2 "--screenshot needs --gui"
                    x.clap --screenshot a.png)
corvellink_cli_case(corvel-host accepted 3 "cannot load /nonexistent/x[.]clap"
                    /nonexistent/x.clap --instances 2 --irregular 128,512 --reload-state-at 1
                    --reload-state-at 2 --clock-ppm -50 --out-format pcm16 --network lo)

# corvel-selftest: usage errors exit 2.
corvellink_cli_case(corvel-selftest unknown_option 2 "^corvel-selftest: .*--bogus" --bogus)
corvellink_cli_case(corvel-selftest face 2 "--face: clap or vst3" --face au)
corvellink_cli_case(corvel-selftest instances_range 2 "--instances: must lie within 1 ... 256"
                    --instances 0)
corvellink_cli_case(corvel-selftest rate_whole 2 "--rate: needs a whole number" --rate 44100.5)
corvellink_cli_case(corvel-selftest seconds_negative 2 "--seconds: must not be negative"
                    --seconds -1)
corvellink_cli_case(corvel-selftest missing_value 2 "--json" --json)

# corvel-hostile: usage errors exit 2.
corvellink_cli_case(corvel-hostile unknown_option 2 "^corvel-hostile: .*--bogus" --bogus)
corvellink_cli_case(corvel-hostile weights 2 "--weights: takes five shares" --weights 30,25,25,18)
corvellink_cli_case(corvel-hostile weights_whole 2 "--weights: takes five shares"
                    --weights 30,25,25,18,-2)
corvellink_cli_case(corvel-hostile seed 2 "--seed: needs a whole number" --seed 1.5)
corvellink_cli_case(corvel-hostile rate 2 "--rate: needs a number" --rate fast)


# corvel-faults: usage errors exit 2.
corvellink_cli_case(corvel-faults unknown_option 2 "^corvel-faults: .*--bogus" host_stall --bogus)
corvellink_cli_case(corvel-faults no_scenario 2 "SCENARIO is required")
corvellink_cli_case(corvel-faults unknown_scenario 2 "no scenario \"host_nap\"" host_nap)
corvellink_cli_case(corvel-faults two_scenarios 2 "not expected: host_stall" state_reload host_stall)
corvellink_cli_case(corvel-faults leeway 2 "--leeway-ms: needs a number" host_stall --leeway-ms x)

# tick_lag: usage errors exit 2.
corvellink_cli_case(tick_lag unknown_option 2 "^tick_lag: .*--bogus" --bogus)
corvellink_cli_case(tick_lag seconds 2 "SECONDS: needs a whole number" ten)
corvellink_cli_case(tick_lag two_lengths 2 "not expected: 2" 1 2)

# jack-probe: usage errors exit 1; the checks come before it looks for a server.
corvellink_cli_case(jack-probe unknown_option 1 "^jack-probe: .*--bogus" --bogus)
corvellink_cli_case(jack-probe outputs 1 "--outputs: must lie within 0 ... 16" --outputs 17)
corvellink_cli_case(jack-probe inputs 1 "--inputs: needs a whole number" --inputs two)
corvellink_cli_case(jack-probe tone 1 "--tone: needs a number" --tone loud)

# sine-fit: usage errors exit 1.
corvellink_cli_case(sine-fit unknown_option 1 "^sine-fit: .*--bogus" x.wav --bogus 1)
corvellink_cli_case(sine-fit no_file 1 "FILE[.]wav is required")
corvellink_cli_case(sine-fit window 1 "--window: must be positive" x.wav --window 0)
corvellink_cli_case(sine-fit channel 1 "--channel: needs a whole number" x.wav --channel -1)
corvellink_cli_case(sine-fit limit 1 "--limit-db: needs a number" x.wav --limit-db loud)
corvellink_cli_case(sine-fit accepted 1 "/nonexistent/x[.]wav: .*No such file"
                    /nonexistent/x.wav --freq 440 --skip 1.5 --window 0.5 --channel 1
                    --limit-db -40)
