# Run by CPack once it has made the package (CPACK_POST_BUILD_SCRIPTS). CPack's DEB generator
# adds a postinst and a postrm that run ldconfig whenever a shared object lies in a folder just
# below /usr/lib. The plug-in in /usr/lib/clap is no library that ld.so looks up, and a postrm
# keeps the package in dpkg's database ("config-files", the script in /var/lib/dpkg/info)
# after its removal. The package is made again without the two scripts, and only when they
# hold nothing but that call.
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "[.]deb$")
    continue()
  endif()
  set(root "${deb}.root")
  file(REMOVE_RECURSE "${root}")
  execute_process(COMMAND dpkg-deb -R "${deb}" "${root}" COMMAND_ERROR_IS_FATAL ANY)
  foreach(script IN ITEMS postinst postrm)
    set(path "${root}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    string(REGEX REPLACE "#![^\n]*|set -e|if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then|ldconfig|fi|[ \t\n]"
           "" rest "${text}")
    if(NOT rest STREQUAL "")
      message(FATAL_ERROR "${script} does more than run ldconfig:\n${text}")
    endif()
    file(REMOVE "${path}")
  endforeach()
  execute_process(COMMAND dpkg-deb --root-owner-group --build "${root}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${root}")
endforeach()
