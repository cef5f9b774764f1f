# SPDX-License-Identifier: ISC
# What the toolchain files in this directory share: Debian's cross compiler
# for the GNU triplet pwfile_triplet, and qemu-user's qemu-pwfile_qemu to
# run what it builds. Each toolchain file sets those two and
# CMAKE_SYSTEM_PROCESSOR (as uname -m names it there), then includes this.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_CXX_COMPILER ${pwfile_triplet}-g++)

# The cross compiler's own libraries are under /usr/<triplet>; the target's
# packages that Debian installs beside the host's (libgtest-dev:arm64) are
# in /usr/lib/<multiarch>, which CMake searches for the target's library
# architecture and never for the host's. Programs (strace, readelf) are the
# host's.
set(CMAKE_FIND_ROOT_PATH /usr/${pwfile_triplet} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Without binfmt_misc the host cannot run the target's programs, so the
# tests run them under qemu-user: the static build, since a dynamic qemu
# would itself take the LD_PRELOAD and LD_LIBRARY_PATH meant for pwfile.
# -L finds the target's loader where the cross compiler's C library is.
# -DCMAKE_CROSSCOMPILING_EMULATOR=... on the command line replaces it.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        qemu-${pwfile_qemu}-static -L /usr/${pwfile_triplet})
endif()
