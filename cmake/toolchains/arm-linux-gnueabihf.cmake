# SPDX-License-Identifier: ISC
# Cross-builds for 32-bit Arm with hardware floating point (Debian's armhf)
# with g++-arm-linux-gnueabihf:
#   cmake -B build-armhf --toolchain cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(pwfile_triplet arm-linux-gnueabihf)
set(pwfile_qemu arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
