# The editor's content: theme and fonts, status lines, menus and the frame, drawn with
# Dear ImGui into whatever context the window code makes current. No windowing system and
# no GL here, so the tests run without a display; the editor object (in the plug-in's core)
# hands the frame to the window.

# Debian's Dear ImGui: a static archive whose font atlas calls stb_truetype and stb_rect_pack
# from the stb archive. As one imported target, stb always lands after ImGui on the link
# line, whoever else links ImGui; static, so the plug-in needs no stb at run time.
find_package(PkgConfig REQUIRED)
pkg_check_modules(IMGUI REQUIRED imgui)
find_library(CORVELLINK_IMGUI_ARCHIVE NAMES libimgui.a HINTS ${IMGUI_LIBRARY_DIRS} REQUIRED)
find_library(CORVELLINK_STB_ARCHIVE NAMES libstb.a HINTS ${IMGUI_LIBRARY_DIRS} REQUIRED)
if(NOT TARGET corvellink_imgui_archive)
  add_library(corvellink_imgui_archive STATIC IMPORTED)
  set_target_properties(corvellink_imgui_archive PROPERTIES
    IMPORTED_LOCATION "${CORVELLINK_IMGUI_ARCHIVE}"
    INTERFACE_INCLUDE_DIRECTORIES "${IMGUI_INCLUDE_DIRS}"
    INTERFACE_LINK_LIBRARIES "${CORVELLINK_STB_ARCHIVE}")
endif()

# The Inter typeface comes from Debian's fonts-inter package, read when the library is built.
set(CORVELLINK_INTER_DIR "/usr/share/fonts/opentype/inter" CACHE PATH
    "Folder holding Inter-Regular.otf and Inter-SemiBold.otf (Debian package fonts-inter)")
set(CORVELLINK_INTER_REGULAR "${CORVELLINK_INTER_DIR}/Inter-Regular.otf")
set(CORVELLINK_INTER_SEMIBOLD "${CORVELLINK_INTER_DIR}/Inter-SemiBold.otf")
foreach(font_file IN ITEMS "${CORVELLINK_INTER_REGULAR}" "${CORVELLINK_INTER_SEMIBOLD}")
  if(NOT EXISTS "${font_file}")
    message(FATAL_ERROR
      "The editor's font file ${font_file} is missing. Install the Debian package "
      "fonts-inter (scripts/setup.sh does), or set CORVELLINK_INTER_DIR to a folder "
      "holding Inter-Regular.otf and Inter-SemiBold.otf.")
  endif()
endforeach()
configure_file(${CMAKE_CURRENT_SOURCE_DIR}/src/editor/fonts_data.cpp.in
               ${CMAKE_CURRENT_BINARY_DIR}/editor/fonts_data.cpp @ONLY)
set_source_files_properties(${CMAKE_CURRENT_BINARY_DIR}/editor/fonts_data.cpp PROPERTIES
  OBJECT_DEPENDS "${CORVELLINK_INTER_REGULAR};${CORVELLINK_INTER_SEMIBOLD}")

add_library(corvellink_editor_content STATIC
  ${CMAKE_CURRENT_BINARY_DIR}/editor/fonts_data.cpp
  src/editor/theme.cpp
  src/editor/status_lines.cpp
  src/editor/adapters.cpp
  src/editor/menus.cpp
  src/editor/frame.cpp)
target_include_directories(corvellink_editor_content PUBLIC src PRIVATE src/editor)
target_link_libraries(corvellink_editor_content
  PUBLIC corvellink_plugin_model corvellink_imgui_archive
  PRIVATE corvellink_warnings)
set_target_properties(corvellink_editor_content PROPERTIES
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
