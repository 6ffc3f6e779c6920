# Cross build for 64-bit Windows with the mingw-w64 toolchain:
#   cmake -S . -B build-win -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake
# Headers and libraries of the target (zlib among them) come from the
# toolchain's own sysroot; programs run on the build machine come from it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(PICTORAKE_MINGW_TRIPLET x86_64-w64-mingw32)
# The posix-thread variant of the toolchain: its std::thread is what the
# export's worker pool runs on (the win32-thread variant has none). The
# executable links it statically, so it needs no DLL beyond the system's.
set(CMAKE_C_COMPILER ${PICTORAKE_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PICTORAKE_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${PICTORAKE_MINGW_TRIPLET}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${PICTORAKE_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The built programs run under wine on the build machine.
find_program(PICTORAKE_WINE wine)
if(PICTORAKE_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${PICTORAKE_WINE})
endif()
