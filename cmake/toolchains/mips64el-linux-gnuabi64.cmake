# SPDX-License-Identifier: ISC
# Cross-builds for 64-bit little-endian MIPS (Debian's mips64el)
# with g++-mips64el-linux-gnuabi64:
#   cmake -B build-mips64el --toolchain cmake/toolchains/mips64el-linux-gnuabi64.cmake
set(CMAKE_SYSTEM_PROCESSOR mips64)
set(pwfile_triplet mips64el-linux-gnuabi64)
set(pwfile_qemu mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
