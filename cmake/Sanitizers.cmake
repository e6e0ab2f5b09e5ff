# Sanitizers apply to the whole build (libraries, tests, tools) so that every
# frame a report walks through is instrumented.
if(CORVELLINK_ASAN)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
if(CORVELLINK_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
# Fuzzing instruments every target for coverage as well, so the fuzzer is guided by the
# library's branches and not only by the fuzz target's; libFuzzer's main is linked into the
# fuzz targets alone (fuzz/CMakeLists.txt).
if(CORVELLINK_FUZZ)
  if(CORVELLINK_TSAN)
    message(FATAL_ERROR "CORVELLINK_FUZZ and CORVELLINK_TSAN cannot be combined")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
