# Cross build for 64-bit Windows with Debian's MinGW-w64 (posix-threads variant, which std::thread
# and std::mutex need). The Windows dependencies are static libraries in one prefix
# (scripts/setup-windows.sh): PN_WINDEPS_PREFIX, as a cache variable or in the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(pn_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${pn_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${pn_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${pn_mingw}-windres)
set(CMAKE_AR ${pn_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${pn_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

if(NOT PN_WINDEPS_PREFIX AND DEFINED ENV{PN_WINDEPS_PREFIX})
  set(PN_WINDEPS_PREFIX $ENV{PN_WINDEPS_PREFIX})
endif()
set(PN_WINDEPS_PREFIX "${PN_WINDEPS_PREFIX}" CACHE PATH "Prefix of the Windows dependencies")
# try_compile projects see the same prefix.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PN_WINDEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${pn_mingw} ${PN_WINDEPS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(PKG_CONFIG_USE_CMAKE_PREFIX_PATH OFF)
