# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM with Debian's g++-aarch64-linux-gnu. Test
# programs run under qemu-user (Debian qemu-user), so CTest runs the aarch64
# suite on the build host.
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Target libraries come from Debian's arm64 multiarch packages
# (dpkg --add-architecture arm64). ORVANE_AARCH64_EXTRA_LIBDIRS names further
# folders of arm64 libraries for the emulated programs (unpacked packages).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target's libraries only.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# The cross toolchain's loader and libc come first, so that the two never
# mix (a threaded program hangs when they do); the multiarch folder serves
# the other libraries.
set(ORVANE_AARCH64_EXTRA_LIBDIRS "" CACHE STRING "Further arm64 library folders for emulation")
set(_orvane_libpath "/usr/aarch64-linux-gnu/lib:/usr/lib/aarch64-linux-gnu")
foreach(_dir IN LISTS ORVANE_AARCH64_EXTRA_LIBDIRS)
  string(APPEND _orvane_libpath ":${_dir}")
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=${_orvane_libpath})

# Debian's multiarch library folder, as a native build on the board uses.
set(CMAKE_INSTALL_LIBDIR lib/aarch64-linux-gnu CACHE PATH "Object code libraries")
