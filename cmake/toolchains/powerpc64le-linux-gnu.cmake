# SPDX-License-Identifier: ISC
# Cross-builds for 64-bit little-endian POWER (Debian's ppc64el)
# with g++-powerpc64le-linux-gnu:
#   cmake -B build-ppc64el --toolchain cmake/toolchains/powerpc64le-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR ppc64le)
set(pwfile_triplet powerpc64le-linux-gnu)
set(pwfile_qemu ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
