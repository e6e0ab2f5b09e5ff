configure_file(${CMAKE_CURRENT_LIST_DIR}/version.hpp.in
               ${PROJECT_BINARY_DIR}/generated/corvellink/version.hpp @ONLY)
add_library(corvellink_version INTERFACE)
target_include_directories(corvellink_version INTERFACE ${PROJECT_BINARY_DIR}/generated)
