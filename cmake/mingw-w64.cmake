# Toolchain for 64-bit Windows with Debian's MinGW-w64 cross compiler.
# The posix thread model is required: the win32 one has no std::thread.
# TAMSEL_WINDOWS_PREFIXES lists the install prefixes of the cross-built libraries
# (scripts/build-windows.sh fills it from its cache).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(TAMSEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${TAMSEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TAMSEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TAMSEL_MINGW_TRIPLE}-windres)

set(TAMSEL_WINDOWS_PREFIXES "" CACHE STRING "Install prefixes of the cross-built Windows libraries")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAMSEL_WINDOWS_PREFIXES)

set(CMAKE_FIND_ROOT_PATH /usr/${TAMSEL_MINGW_TRIPLE} ${TAMSEL_WINDOWS_PREFIXES})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config sees only the cross-built libraries, and their private dependencies too,
# since everything links statically.
set(tamsel_pc_path "")
foreach(prefix IN LISTS TAMSEL_WINDOWS_PREFIXES)
  list(APPEND tamsel_pc_path ${prefix}/lib/pkgconfig ${prefix}/share/pkgconfig)
endforeach()
string(REPLACE ";" ":" tamsel_pc_path "${tamsel_pc_path}")
set(ENV{PKG_CONFIG_LIBDIR} "${tamsel_pc_path}")
unset(ENV{PKG_CONFIG_PATH})
set(PKG_CONFIG_ARGN --static)

# FindZLIB would take the import library libz.dll.a, which needs zlib1.dll at run time.
set(ZLIB_USE_STATIC_LIBS ON)

# One self-contained .exe that needs only system DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT -static)
# With -O0, -static and C++23, the link fails on a duplicate type_info::operator==.
set(CMAKE_C_FLAGS_DEBUG_INIT "-Og -g")
set(CMAKE_CXX_FLAGS_DEBUG_INIT "-Og -g")

find_program(TAMSEL_WINE NAMES wine wine64)
if(TAMSEL_WINE AND NOT CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TAMSEL_WINE})
endif()
