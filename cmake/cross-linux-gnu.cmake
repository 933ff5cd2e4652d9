# SPDX-License-Identifier: MIT
# The common part of a cross build with Debian's g++-TRIPLET, included by
# the toolchain file of each target after it set ORVANE_CROSS_PROCESSOR
# (as CMake names it), ORVANE_CROSS_TRIPLET and ORVANE_CROSS_QEMU. Test
# programs run under qemu-user (Debian qemu-user), so CTest runs the
# target's suite on the build host.
#
# Target libraries come from Debian's multiarch packages of the target
# (dpkg --add-architecture). ORVANE_CROSS_EXTRA_LIBDIRS names further
# folders of the target's libraries for the emulated programs (unpacked
# packages).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${ORVANE_CROSS_PROCESSOR})
set(CMAKE_C_COMPILER ${ORVANE_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${ORVANE_CROSS_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${ORVANE_CROSS_TRIPLET})

# ORVANE_CROSS_SYSROOT: the target's libraries unpacked into a folder of
# their own, where they are not installed.
set(ORVANE_CROSS_SYSROOT "" CACHE PATH "Unpacked target libraries, when not installed")
# A try_compile reads this file again: it sees the same folders.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ORVANE_CROSS_SYSROOT ORVANE_CROSS_EXTRA_LIBDIRS)
set(CMAKE_FIND_ROOT_PATH /usr/${ORVANE_CROSS_TRIPLET} ${ORVANE_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# pkg-config answers for the target's libraries only.
if(ORVANE_CROSS_SYSROOT)
  set(ENV{PKG_CONFIG_LIBDIR}
    "${ORVANE_CROSS_SYSROOT}/usr/lib/${ORVANE_CROSS_TRIPLET}/pkgconfig:${ORVANE_CROSS_SYSROOT}/usr/share/pkgconfig")
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "${ORVANE_CROSS_SYSROOT}")
  # The libraries those link to are found there too.
  foreach(_dir usr/lib/${ORVANE_CROSS_TRIPLET} lib/${ORVANE_CROSS_TRIPLET})
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ORVANE_CROSS_SYSROOT}/${_dir}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${ORVANE_CROSS_SYSROOT}/${_dir}")
  endforeach()
else()
  set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${ORVANE_CROSS_TRIPLET}/pkgconfig:/usr/share/pkgconfig")
endif()
set(ENV{PKG_CONFIG_PATH} "")

# The cross toolchain's loader and libc come first, so that the two never
# mix (a threaded program hangs when they do); the multiarch folder serves
# the other libraries.
set(ORVANE_CROSS_EXTRA_LIBDIRS "" CACHE STRING "Further target library folders for emulation")
set(_orvane_libpath "/usr/${ORVANE_CROSS_TRIPLET}/lib:/usr/lib/${ORVANE_CROSS_TRIPLET}")
foreach(_dir IN LISTS ORVANE_CROSS_EXTRA_LIBDIRS)
  string(APPEND _orvane_libpath ":${_dir}")
endforeach()
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVANE_CROSS_QEMU} -L /usr/${ORVANE_CROSS_TRIPLET}
    -E LD_LIBRARY_PATH=${_orvane_libpath})

# Debian's multiarch library folder, as a native build on the target uses.
set(CMAKE_INSTALL_LIBDIR lib/${ORVANE_CROSS_TRIPLET} CACHE PATH "Object code libraries")
