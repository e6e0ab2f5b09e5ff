# The host library and corvel-host: their checks shown against a fake module, and the built
# plug-in run through them the way a strict host runs it. Included from CMakeLists.txt.

# A tiny plug-in module with one clean effect and one fake per broken rule.
add_library(corvellink_fake_clap MODULE fake_plugin.cpp)
target_include_directories(corvellink_fake_clap PRIVATE ${PROJECT_SOURCE_DIR}/corvellink-plugin/include)
target_link_libraries(corvellink_fake_clap PRIVATE corvellink_warnings)
set_target_properties(corvellink_fake_clap PROPERTIES
  OUTPUT_NAME fake PREFIX "" SUFFIX ".clap"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The same for VST3: one clean effect and one fake per broken rule, found by its exports.
add_library(corvellink_fake_vst3 MODULE fake_vst3.cpp)
target_include_directories(corvellink_fake_vst3 PRIVATE ${PROJECT_SOURCE_DIR}/corvellink-plugin/include)
target_link_libraries(corvellink_fake_vst3 PRIVATE corvellink_warnings)
set_target_properties(corvellink_fake_vst3 PROPERTIES
  OUTPUT_NAME fake_vst3 PREFIX "" SUFFIX ".so"
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

# The link library only to read beacons; the plug-in is reached through its file alone.
add_executable(plugin_host_test host_fake_test.cpp host_plugin_test.cpp host_vst3_test.cpp
                                vst3_host_objects_test.cpp host_fake_vst3_test.cpp)
target_compile_definitions(plugin_host_test PRIVATE
  CORVELLINK_CLAP_PATH="$<TARGET_FILE:corvellink_clap>"
  CORVELLINK_VST3_BUNDLE="$<TARGET_FILE_DIR:corvellink_clap>/corvellink.vst3"
  CORVELLINK_FAKE_CLAP_PATH="$<TARGET_FILE:corvellink_fake_clap>"
  CORVELLINK_FAKE_VST3_PATH="$<TARGET_FILE:corvellink_fake_vst3>"
  CORVELLINK_HOST_TOOL_PATH="$<TARGET_FILE:corvel-host>"
  CORVELLINK_ID_PREFIX="${CORVELLINK_ID_PREFIX}")
target_link_libraries(plugin_host_test PRIVATE corvellink_host corvellink corvellink_child corvellink_version corvellink_test_support GTest::gtest_main
                                               corvellink_warnings)
add_dependencies(plugin_host_test corvellink_clap corvellink_fake_clap corvellink_fake_vst3
                 corvel-host)
gtest_discover_tests(plugin_host_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The command line as a user runs it.
add_test(NAME corvel_host_list COMMAND corvel-host $<TARGET_FILE:corvellink_clap> --list)
set_tests_properties(corvel_host_list PROPERTIES
  PASS_REGULAR_EXPRESSION "corvellink\tCorvel Link Stereo\taudio-effect, utility")
add_test(NAME corvel_host_stereo_run
         COMMAND corvel-host $<TARGET_FILE:corvellink_clap> --variant stereo --seconds 2
                 --tone 440 --network lo --out ${CMAKE_CURRENT_BINARY_DIR}/corvel_host_smoke.wav)
set_tests_properties(corvel_host_stereo_run PROPERTIES TIMEOUT 60)

# The same through the VST3 bundle.
add_test(NAME corvel_host_list_vst3
         COMMAND corvel-host $<TARGET_FILE_DIR:corvellink_clap>/corvellink.vst3 --list)
set_tests_properties(corvel_host_list_vst3 PROPERTIES
  PASS_REGULAR_EXPRESSION "\tCorvel Link Stereo\tFx[|]Tools")
add_test(NAME corvel_host_stereo_run_vst3
         COMMAND corvel-host $<TARGET_FILE_DIR:corvellink_clap>/corvellink.vst3 --variant stereo
                 --seconds 2 --tone 440 --network lo
                 --out ${CMAKE_CURRENT_BINARY_DIR}/corvel_host_smoke_vst3.wav)
set_tests_properties(corvel_host_stereo_run_vst3 PROPERTIES TIMEOUT 60)
