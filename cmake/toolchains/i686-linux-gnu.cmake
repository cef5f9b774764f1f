# SPDX-License-Identifier: ISC
# Cross-builds for 32-bit x86 (Debian's i386) with g++-i686-linux-gnu:
#   cmake -B build-i386 --toolchain cmake/toolchains/i686-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR i686)
set(pwfile_triplet i686-linux-gnu)
set(pwfile_qemu i386)
set(pwfile_multiarch i386-linux-gnu)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
