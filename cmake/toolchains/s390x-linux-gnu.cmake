# SPDX-License-Identifier: ISC
# Cross-builds for IBM Z (Debian's s390x) with g++-s390x-linux-gnu:
#   cmake -B build-s390x --toolchain cmake/toolchains/s390x-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(pwfile_triplet s390x-linux-gnu)
set(pwfile_qemu s390x)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
