# SPDX-License-Identifier: MIT
# Cross build for IBM Z, a big-endian Debian architecture, with Debian's
# g++-s390x-linux-gnu, run under qemu-s390x (s390x multiarch packages; see
# cross-linux-gnu.cmake): where byte order shows.
#
#   cmake -S . -B build/s390x -DCMAKE_TOOLCHAIN_FILE=cmake/s390x-linux-gnu.cmake
set(ORVANE_CROSS_PROCESSOR s390x)
set(ORVANE_CROSS_TRIPLET s390x-linux-gnu)
set(ORVANE_CROSS_QEMU qemu-s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
