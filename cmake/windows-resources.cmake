# The Windows executable's resources (packaging/windows/pictorake.rc): the
# icon, made here from packaging/pictorake.svg at the sizes Explorer and the
# taskbar ask for; the version information; the application manifest.
#
# The icon is drawn by rsvg-convert (Debian package librsvg2-bin) and put
# together by icotool (icoutils): 16 to 64 pixels as bitmaps with an alpha
# channel, 256 as a PNG inside the icon, as Windows Vista and later read it.
enable_language(RC)

set(PICTORAKE_RC_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)
set(PICTORAKE_WINDOWS_SOURCE ${PICTORAKE_RC_PACKAGING}/windows)
set(PICTORAKE_WINDOWS_OUT ${CMAKE_CURRENT_BINARY_DIR}/windows)
file(MAKE_DIRECTORY ${PICTORAKE_WINDOWS_OUT})

find_program(PICTORAKE_RSVG_CONVERT rsvg-convert)
find_program(PICTORAKE_ICOTOOL icotool)
if(NOT PICTORAKE_RSVG_CONVERT OR NOT PICTORAKE_ICOTOOL)
  message(FATAL_ERROR "The Windows build draws its icon with rsvg-convert and icotool "
    "(Debian packages librsvg2-bin and icoutils)")
endif()

set(PICTORAKE_ICON_BITMAPS)
foreach(size 16 24 32 48 64 256)
  set(png ${PICTORAKE_WINDOWS_OUT}/pictorake-${size}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${PICTORAKE_RSVG_CONVERT} --width=${size} --height=${size} --format=png
            --output=${png} ${PICTORAKE_RC_PACKAGING}/pictorake.svg
    DEPENDS ${PICTORAKE_RC_PACKAGING}/pictorake.svg
    VERBATIM)
  if(size EQUAL 256)
    set(PICTORAKE_ICON_LARGE ${png})
  else()
    list(APPEND PICTORAKE_ICON_BITMAPS ${png})
  endif()
endforeach()
set(PICTORAKE_RC_ICON ${PICTORAKE_WINDOWS_OUT}/pictorake.ico)
add_custom_command(
  OUTPUT ${PICTORAKE_RC_ICON}
  COMMAND ${PICTORAKE_ICOTOOL} --create --output=${PICTORAKE_RC_ICON} ${PICTORAKE_ICON_BITMAPS}
          --raw=${PICTORAKE_ICON_LARGE}
  DEPENDS ${PICTORAKE_ICON_BITMAPS} ${PICTORAKE_ICON_LARGE}
  COMMENT "Making the Windows icon from pictorake.svg"
  VERBATIM)

# The copyright line and its holder come from the licence, LICENSE.
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE PICTORAKE_COPYRIGHT_LINES REGEX "^Copyright ")
list(GET PICTORAKE_COPYRIGHT_LINES 0 PICTORAKE_RC_COPYRIGHT)
string(REGEX REPLACE "\\.$" "" PICTORAKE_RC_COPYRIGHT "${PICTORAKE_RC_COPYRIGHT}")
if(NOT PICTORAKE_RC_COPYRIGHT MATCHES "^Copyright \\(C\\) [0-9, -]+ (the )?(.+)$")
  message(FATAL_ERROR "LICENSE: no line \"Copyright (C) YEAR HOLDER\" for the version information")
endif()
set(PICTORAKE_RC_HOLDER ${CMAKE_MATCH_2})
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/LICENSE)

set(PICTORAKE_RC_DESCRIPTION "Pictorake: saves the pictures inside Plonkvale maps as PNG files")
set(PICTORAKE_RC_VERSION_PARTS)
foreach(part MAJOR MINOR PATCH TWEAK)
  if("${PROJECT_VERSION_${part}}" STREQUAL "")
    list(APPEND PICTORAKE_RC_VERSION_PARTS 0)
  else()
    list(APPEND PICTORAKE_RC_VERSION_PARTS ${PROJECT_VERSION_${part}})
  endif()
endforeach()
string(REPLACE ";" "," PICTORAKE_RC_VERSION_COMMAS "${PICTORAKE_RC_VERSION_PARTS}")
string(REPLACE ";" "." PICTORAKE_RC_VERSION_DOTTED "${PICTORAKE_RC_VERSION_PARTS}")

set(PICTORAKE_RC_MANIFEST ${PICTORAKE_WINDOWS_OUT}/pictorake.manifest)
configure_file(${PICTORAKE_WINDOWS_SOURCE}/pictorake.manifest ${PICTORAKE_RC_MANIFEST} @ONLY)
configure_file(${PICTORAKE_WINDOWS_SOURCE}/pictorake.rc ${PICTORAKE_WINDOWS_OUT}/pictorake.rc @ONLY)
set_source_files_properties(${PICTORAKE_WINDOWS_OUT}/pictorake.rc PROPERTIES
  OBJECT_DEPENDS "${PICTORAKE_RC_ICON};${PICTORAKE_RC_MANIFEST}")
target_sources(pictorake PRIVATE ${PICTORAKE_WINDOWS_OUT}/pictorake.rc)
