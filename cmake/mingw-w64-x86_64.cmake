# Cross build for Windows x64 with Debian's mingw-w64 (GCC, posix threads).
# Libraries come from the sysroot that scripts/setup-windows.sh builds; nothing
# of the build machine's /usr/include or /usr/lib may reach a Windows target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTROVA_MINGW_HOST x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTROVA_MINGW_HOST}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTROVA_MINGW_HOST}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTROVA_MINGW_HOST}-windres)
set(CMAKE_AR ${KESTROVA_MINGW_HOST}-ar CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${KESTROVA_MINGW_HOST}-ranlib CACHE FILEPATH "ranlib")

# The sysroot is shared by every checkout of this user (it depends only on
# Debian's source packages): the same default as scripts/setup-windows.sh.
if(NOT KESTROVA_WINDOWS_SYSROOT)
  if(DEFINED ENV{KESTROVA_WINDOWS_SYSROOT})
    set(KESTROVA_WINDOWS_SYSROOT "$ENV{KESTROVA_WINDOWS_SYSROOT}")
  else()
    set(KESTROVA_WINDOWS_SYSROOT "$ENV{HOME}/.cache/kestrova/windows-sysroot")
  endif()
endif()
set(KESTROVA_WINDOWS_SYSROOT "${KESTROVA_WINDOWS_SYSROOT}" CACHE PATH "static libraries built for Windows")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTROVA_WINDOWS_SYSROOT)

set(CMAKE_FIND_ROOT_PATH "${KESTROVA_WINDOWS_SYSROOT}" /usr/${KESTROVA_MINGW_HOST})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} "${KESTROVA_WINDOWS_SYSROOT}/lib/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Self-contained executables: no libstdc++, libgcc or winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
