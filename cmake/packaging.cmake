# Install rules and packages.
#
# POSIX: `cmake --install` puts the program, the desktop entry, the map type,
# the manual page, the icon and the documents in place below the prefix (the
# GNU layout); CPack makes a .deb and a .tar.gz of that tree.
# Windows (the mingw build): the install is pictorake.exe and a README for
# Windows users with CR LF line ends; CPack makes a .zip of it.
include(GNUInstallDirs)

# Folders made by the install are 0755 whatever the umask (files take 0644 and
# programs 0755 from the rules below), so that an install or a package made
# under umask 002 holds no group-writable folder.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(PICTORAKE_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR}/../packaging)
set(PICTORAKE_PACKAGING_OUT ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${PICTORAKE_PACKAGING_OUT})

# The text of a source file, read at configure time (a change configures
# again).
function(pictorake_read_text variable path)
  file(READ ${path} text)
  string(REPLACE "\r\n" "\n" text "${text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# Writes `text` to `path`, with CR LF line ends when `line_end` is CRLF.
function(pictorake_write_text path text line_end)
  if(line_end STREQUAL "CRLF")
    string(REPLACE "\n" "\r\n" text "${text}")
  endif()
  file(WRITE ${path} "${text}")
endfunction()

# LICENSE.txt of the tarball and the zip: Pictorake's licence (LICENSE), then
# the notices of the libraries whose code the program holds, each under its
# own terms (packaging/notices/NAME.txt).
function(pictorake_license_txt path line_end intro)
  pictorake_read_text(text ${PICTORAKE_PACKAGING_DIR}/../LICENSE)
  set(rule "==============================================================================")
  string(APPEND text "\n${rule}\n\n${intro}")
  foreach(notice IN LISTS ARGN)
    pictorake_read_text(part ${PICTORAKE_PACKAGING_DIR}/notices/${notice}.txt)
    string(APPEND text "\n${rule}\n\n${part}")
  endforeach()
  pictorake_write_text(${path} "${text}" ${line_end})
endfunction()

if(WIN32)
  install(TARGETS pictorake RUNTIME DESTINATION .)
  # Kept with LF line ends in the source tree; Windows users get CR LF.
  pictorake_read_text(PICTORAKE_WINDOWS_README ${PICTORAKE_PACKAGING_DIR}/README-Windows.txt)
  pictorake_write_text(${PICTORAKE_PACKAGING_OUT}/README.txt "${PICTORAKE_WINDOWS_README}" CRLF)
  # The exe is linked statically: it holds zlib, the mingw-w64 runtime,
  # winpthreads and GCC's runtime besides stb_image_write.
  pictorake_license_txt(${PICTORAKE_PACKAGING_OUT}/LICENSE.txt CRLF
    "pictorake.exe holds the code of the libraries below, each under its own terms.\n"
    stb_image_write zlib mingw-w64 winpthreads gcc-runtime)
  install(FILES ${PICTORAKE_PACKAGING_OUT}/README.txt ${PICTORAKE_PACKAGING_OUT}/LICENSE.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME pictorake-${PROJECT_VERSION}-windows-x64)
else()
  # The installed kind of the program (pictorake_installed, named pictorake)
  # keeps the pictures in each user's data folder; the portable one, kept
  # beside its pictures, for an install onto a medium of its own.
  option(PICTORAKE_INSTALL_PORTABLE "Install the portable program, which keeps the pictures beside itself" OFF)
  if(PICTORAKE_INSTALL_PORTABLE)
    install(TARGETS pictorake RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  else()
    install(TARGETS pictorake_installed RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
  # A stripped install (--strip, the packages) drops the compiler's notes as
  # Debian's dh_strip does; they say nothing to a user of the program.
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/pictorake\" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR \"strip failed on the installed pictorake\")
      endif()
    endif()")
  # The desktop entry runs the program through pictorake-menu, which keeps
  # the terminal open when the run needs reading.
  install(PROGRAMS ${PICTORAKE_PACKAGING_DIR}/pictorake-menu DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PICTORAKE_PACKAGING_DIR}/pictorake.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${PICTORAKE_PACKAGING_DIR}/pictorake-map.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
    RENAME pictorake.xml)
  install(FILES ${PICTORAKE_PACKAGING_DIR}/pictorake.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  # The manual page and the change log go compressed, as Debian's policy
  # wants them (-n: no name or time stamp, so the bytes do not change).
  find_program(PICTORAKE_GZIP gzip)
  if(NOT PICTORAKE_GZIP)
    message(FATAL_ERROR "gzip not found (Debian package gzip)")
  endif()
  set(PICTORAKE_COMPRESSED)
  foreach(pair "pictorake.1;pictorake.1.gz" "pictorake-menu.1;pictorake-menu.1.gz" "changelog;changelog.gz")
    list(GET pair 0 source)
    list(GET pair 1 target)
    add_custom_command(
      OUTPUT ${PICTORAKE_PACKAGING_OUT}/${target}
      COMMAND ${PICTORAKE_GZIP} -9 -n -c ${PICTORAKE_PACKAGING_DIR}/${source} > ${PICTORAKE_PACKAGING_OUT}/${target}
      DEPENDS ${PICTORAKE_PACKAGING_DIR}/${source}
      VERBATIM)
    list(APPEND PICTORAKE_COMPRESSED ${PICTORAKE_PACKAGING_OUT}/${target})
  endforeach()
  add_custom_target(pictorake_packaging_files ALL DEPENDS ${PICTORAKE_COMPRESSED})
  install(FILES ${PICTORAKE_PACKAGING_OUT}/pictorake.1.gz ${PICTORAKE_PACKAGING_OUT}/pictorake-menu.1.gz
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${PICTORAKE_PACKAGING_OUT}/changelog.gz ${PICTORAKE_PACKAGING_DIR}/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The README of the package is the users' part of README.md: its title and
  # opening, and the section "Using Pictorake"; the developers' sections after
  # it are left out, and so is the line that points to them. Over 4 KiB it
  # goes compressed, as Debian's policy wants documents (README.gz).
  pictorake_read_text(PICTORAKE_README ${PICTORAKE_PACKAGING_DIR}/../README.md)
  string(FIND "${PICTORAKE_README}" "\n## Using Pictorake\n" PICTORAKE_USING_START)
  if(PICTORAKE_USING_START LESS 0)
    message(FATAL_ERROR "README.md has no section \"## Using Pictorake\"")
  endif()
  math(EXPR PICTORAKE_USING_BODY "${PICTORAKE_USING_START} + 1")
  string(SUBSTRING "${PICTORAKE_README}" ${PICTORAKE_USING_BODY} -1 PICTORAKE_USING)
  string(FIND "${PICTORAKE_USING}" "\n## " PICTORAKE_USING_END)
  if(PICTORAKE_USING_END GREATER_EQUAL 0)
    math(EXPR PICTORAKE_USERS_LENGTH "${PICTORAKE_USING_BODY} + ${PICTORAKE_USING_END} + 1")
    string(SUBSTRING "${PICTORAKE_README}" 0 ${PICTORAKE_USERS_LENGTH} PICTORAKE_USERS_README)
  else()
    set(PICTORAKE_USERS_README "${PICTORAKE_README}")
  endif()
  string(REGEX REPLACE "\n[^\n]*the rest of this file is for developers[^\n]*\n\n" "\n"
    PICTORAKE_USERS_README "${PICTORAKE_USERS_README}")
  string(REGEX REPLACE "\n+$" "\n" PICTORAKE_USERS_README "${PICTORAKE_USERS_README}")
  # Written only when it changes, so that the compressed copy is not made anew
  # at every configure.
  file(WRITE ${PICTORAKE_PACKAGING_OUT}/README.new "${PICTORAKE_USERS_README}")
  configure_file(${PICTORAKE_PACKAGING_OUT}/README.new ${PICTORAKE_PACKAGING_OUT}/README COPYONLY)
  string(LENGTH "${PICTORAKE_USERS_README}" PICTORAKE_USERS_README_SIZE)
  if(PICTORAKE_USERS_README_SIZE GREATER 4096)
    add_custom_command(
      OUTPUT ${PICTORAKE_PACKAGING_OUT}/README.gz
      COMMAND ${PICTORAKE_GZIP} -9 -n -c ${PICTORAKE_PACKAGING_OUT}/README > ${PICTORAKE_PACKAGING_OUT}/README.gz
      DEPENDS ${PICTORAKE_PACKAGING_OUT}/README
      VERBATIM)
    add_custom_target(pictorake_packaging_readme ALL DEPENDS ${PICTORAKE_PACKAGING_OUT}/README.gz)
    install(FILES ${PICTORAKE_PACKAGING_OUT}/README.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  else()
    install(FILES ${PICTORAKE_PACKAGING_OUT}/README DESTINATION ${CMAKE_INSTALL_DOCDIR})
  endif()

  # The tarball's LICENSE.txt, at the top of its folder. A .deb says it all
  # in its copyright file, and an install below a prefix (/usr/local, ~/.local)
  # takes no file at the prefix's top: the rule is in a component of its own
  # that only the tarball installs (PICTORAKE_CPACK_CONFIG).
  pictorake_license_txt(${PICTORAKE_PACKAGING_OUT}/LICENSE.txt LF
    "The program holds the code of the library below, under its own terms. It also\nuses the system's zlib and libdeflate, whose licences come with them.\n"
    stb_image_write)
  install(FILES ${PICTORAKE_PACKAGING_OUT}/LICENSE.txt DESTINATION . COMPONENT tarball EXCLUDE_FROM_ALL)
  set(PICTORAKE_CPACK_CONFIG ${PICTORAKE_PACKAGING_OUT}/cpack-generators.cmake)
  file(WRITE ${PICTORAKE_CPACK_CONFIG} "# Read by cpack for each generator.
if(CPACK_GENERATOR STREQUAL \"TGZ\")
  list(APPEND CPACK_INSTALL_CMAKE_PROJECTS \"${CMAKE_BINARY_DIR};${PROJECT_NAME};tarball;/\")
endif()
")
  set(CPACK_PROJECT_CONFIG_FILE ${PICTORAKE_CPACK_CONFIG})

  set(CPACK_GENERATOR DEB TGZ)
  execute_process(COMMAND uname -m OUTPUT_VARIABLE PICTORAKE_MACHINE OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(CPACK_PACKAGE_FILE_NAME pictorake-${PROJECT_VERSION}-linux-${PICTORAKE_MACHINE})

  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The libraries the program links decide the dependencies.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # Boxes, the file-open dialog and the file browser; the terminal that the
  # menu entry (Terminal=true) opens the program in. The desktop (GLib) starts
  # only terminals it knows by name, xterm among them but not every
  # x-terminal-emulator (zutty, which apt would choose on a bare system):
  # xterm comes first.
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "zenity | kdialog, xdg-utils, xterm | x-terminal-emulator")
endif()

set(CPACK_PACKAGE_NAME pictorake)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Pictorake developers")
set(CPACK_PACKAGE_CONTACT "Pictorake developers <developers@pictorake.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "save the pictures inside Plonkvale maps as PNG files")
# CPack puts the summary first and indents the lines; an empty line becomes
# a paragraph break.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Pictorake opens Plonkvale map files and writes every picture embedded in
them as an 8-bit RGBA PNG file, one folder per map, and lists the pictures
that the game supplies itself. It reads damaged maps as far as they can be
read and never leaves a cut PNG file behind.

It runs from a terminal, from the desktop menu, or on maps opened with it in
a file manager.")
# The Windows exe is stripped when it is linked (-s); binutils' strip would
# write the time of packing into its header, so it is left as linked.
if(NOT WIN32)
  set(CPACK_STRIP_FILES ON)
endif()
# Only what the install rules above name.
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
