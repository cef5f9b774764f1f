# SPDX-License-Identifier: ISC
# Cross-builds for 64-bit Arm (Debian's arm64) with g++-aarch64-linux-gnu:
#   cmake -B build-arm64 --toolchain cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(pwfile_triplet aarch64-linux-gnu)
set(pwfile_qemu aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
