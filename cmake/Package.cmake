# The manual pages of the installed tools and the Debian package of the whole (CPack's DEB
# generator; scripts/package.sh builds it from a Release tree of its own).

include(GNUInstallDirs)

# Each tool's page, made by help2man from its own --help and --version, so that the page never
# tells other options than the program takes. Off by default: it runs the programs at build
# time, which a package tree wants and the test and sanitizer trees do not need.
option(CORVELLINK_MAN_PAGES "Generate and install a manual page for each tool (help2man)" OFF)
if(CORVELLINK_MAN_PAGES)
  find_program(CORVELLINK_HELP2MAN help2man REQUIRED)
  find_program(CORVELLINK_GZIP gzip REQUIRED)
  set(corvellink_man_pages)
  foreach(entry IN ITEMS
      "corvel-host|run a CLAP or VST3 plug-in the way a strict host does, without a DAW"
      "corvel-follow|find Corvel Link instances on the network and stream audio into them"
      "corvel-selftest|stream a known signal through the plug-in on loopback and check it")
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 tool)
    list(GET entry 1 summary)
    set(page "${PROJECT_BINARY_DIR}/man/${tool}.1")
    add_custom_command(OUTPUT "${page}.gz"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/man"
      COMMAND ${CORVELLINK_HELP2MAN} --no-info --section 1 --name "${summary}"
              --output "${page}" "$<TARGET_FILE:${tool}>"
      COMMAND ${CORVELLINK_GZIP} -9nf "${page}"
      DEPENDS ${tool}
      COMMENT "Manual page of ${tool}"
      VERBATIM)
    list(APPEND corvellink_man_pages "${page}.gz")
  endforeach()
  add_custom_target(corvellink_man_pages ALL DEPENDS ${corvellink_man_pages})
  install(FILES ${corvellink_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")
endif()

# The package's documentation: the copyright file (the licence of this project and of what the
# binaries link or embed) and the changelog, compressed as Debian wants it.
set(corvellink_doc_dir "${CMAKE_INSTALL_DATADIR}/doc/corvellink")
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in
               ${PROJECT_BINARY_DIR}/packaging/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  COMMAND gzip -9nc ${PROJECT_BINARY_DIR}/packaging/changelog
          > ${PROJECT_BINARY_DIR}/packaging/changelog.gz
  DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog)
add_custom_target(corvellink_changelog ALL DEPENDS ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION "${corvellink_doc_dir}")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvellink)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "The Corvel Link developers")
set(CPACK_PACKAGE_CONTACT "The Corvel Link developers <developers@corvel.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "audio link plug-in (CLAP and VST3) with its follower and host tools")
set(CPACK_PACKAGE_DESCRIPTION
"Corvel Link is an audio plug-in that a DAW loads on a track. Each instance is
the receiving end of a UDP link on the local network: a sender (the follower)
finds it by its beacons, claims it and streams audio into it; the instance
plays that audio into the track a small, steady latency behind the sender and
streams the track's input back.

This package holds the plug-in in five variants (mono, stereo, 4, 8 and 16
channels) as CLAP and VST3, the reference follower corvel-follow, the headless
host corvel-host and the loopback self-test corvel-selftest.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The run-time dependencies, read from the binaries by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# No maintainer scripts: the package installs files and nothing else.
set(CPACK_POST_BUILD_SCRIPTS "${CMAKE_CURRENT_LIST_DIR}/DebWithoutLdconfig.cmake")
include(CPack)
