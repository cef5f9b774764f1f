# SPDX-License-Identifier: ISC
# Cross-builds for 64-bit RISC-V (Debian's riscv64) with g++-riscv64-linux-gnu:
#   cmake -B build-riscv64 --toolchain cmake/toolchains/riscv64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(pwfile_triplet riscv64-linux-gnu)
set(pwfile_qemu riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
