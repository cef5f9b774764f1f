# SPDX-License-Identifier: ISC
# Cross-builds for 32-bit little-endian MIPS (Debian's mipsel)
# with g++-mipsel-linux-gnu:
#   cmake -B build-mipsel --toolchain cmake/toolchains/mipsel-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR mips)
set(pwfile_triplet mipsel-linux-gnu)
set(pwfile_qemu mipsel)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
