# SPDX-License-Identifier: MIT
# Cross build for 64-bit ARM with Debian's g++-aarch64-linux-gnu, run under
# qemu-aarch64 (arm64 multiarch packages; see cross-linux-gnu.cmake).
#
#   cmake -S . -B build/aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(ORVANE_CROSS_PROCESSOR aarch64)
set(ORVANE_CROSS_TRIPLET aarch64-linux-gnu)
set(ORVANE_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-linux-gnu.cmake)
