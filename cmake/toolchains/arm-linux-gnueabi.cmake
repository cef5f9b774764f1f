# SPDX-License-Identifier: ISC
# Cross-builds for 32-bit Arm with software floating point (Debian's armel)
# with g++-arm-linux-gnueabi:
#   cmake -B build-armel --toolchain cmake/toolchains/arm-linux-gnueabi.cmake
set(CMAKE_SYSTEM_PROCESSOR armv5tel)
set(pwfile_triplet arm-linux-gnueabi)
set(pwfile_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
