# Included from the top CMakeLists.txt once every program is defined (the benchmarks' too).
# Every program's --version prints its name and the version given to CMake, and nothing else.
string(REPLACE "." "[.]" corvellink_version_pattern "${PROJECT_VERSION}")
foreach(program IN ITEMS corvel-host corvel-follow corvel-selftest corvel-hostile corvel-faults
                         tick_lag)
  if(TARGET ${program})
    add_test(NAME version_${program} COMMAND ${program} --version)
    set_tests_properties(version_${program} PROPERTIES
      PASS_REGULAR_EXPRESSION "^${program} ${corvellink_version_pattern}\n$")
    add_dependencies(corvellink_tests ${program})
  endif()
endforeach()
