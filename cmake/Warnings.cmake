# One interface target carries the project's warning set, so every target of ours
# links it and third-party code is left alone.
add_library(corvellink_warnings INTERFACE)
target_compile_options(corvellink_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
  -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual
  -Wnull-dereference -Wimplicit-fallthrough)
if(CORVELLINK_WERROR)
  target_compile_options(corvellink_warnings INTERFACE -Werror)
endif()
