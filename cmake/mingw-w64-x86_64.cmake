# Cross build for 64-bit Windows with Debian's MinGW-w64 toolchain (POSIX threads model, so
# std::thread and std::mutex work). The libraries built for Windows live under
# OSTVALD_WINDOWS_PREFIX (scripts/build-windows.sh fills it); programs built here run under
# Wine through the emulator, which is how ctest runs the Windows tests.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(OSTVALD_MINGW x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${OSTVALD_MINGW}-gcc-posix)
set(CMAKE_CXX_COMPILER ${OSTVALD_MINGW}-g++-posix)
set(CMAKE_RC_COMPILER ${OSTVALD_MINGW}-windres)

if(NOT OSTVALD_WINDOWS_PREFIX)
  set(OSTVALD_WINDOWS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps/prefix")
endif()
get_filename_component(OSTVALD_WINDOWS_PREFIX "${OSTVALD_WINDOWS_PREFIX}" ABSOLUTE)
set(OSTVALD_WINDOWS_PREFIX "${OSTVALD_WINDOWS_PREFIX}" CACHE PATH "Libraries built for Windows")

set(CMAKE_FIND_ROOT_PATH /usr/${OSTVALD_MINGW} ${OSTVALD_WINDOWS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained program: the C and C++ runtimes and winpthreads linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
