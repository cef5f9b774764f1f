# SPDX-License-Identifier: ISC
# What the toolchain files in this directory share: Debian's cross compiler
# for the GNU triplet pwfile_triplet, and qemu-user's qemu-pwfile_qemu to
# run what it builds. Each toolchain file sets those two and
# CMAKE_SYSTEM_PROCESSOR (as uname -m names it there), and pwfile_multiarch
# where Debian's directory for the target's libraries is not named for the
# triplet, then includes this.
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
# A program's loader and its C library must come from one build of the C
# library. Where the target's C library and C++ runtime are installed
# beside the host's (libc6:ARCH and libstdc++6:ARCH, which Debian installs
# only at the host's own version), qemu finds them where the target's
# programs look, as on the target itself. Else -L finds the loader and the
# libraries where the cross compiler's own copies are; with -L, where
# libc6:ARCH is installed all the same, the cross compiler's loader would
# meet the host's libc6:ARCH, of another version (on ppc64el every program
# aborts). -DCMAKE_CROSSCOMPILING_EMULATOR=... on the command line replaces
# it.
if(NOT DEFINED pwfile_multiarch)
    set(pwfile_multiarch ${pwfile_triplet})
endif()
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    if(EXISTS /usr/lib/${pwfile_multiarch}/libc.so.6
            AND EXISTS /usr/lib/${pwfile_multiarch}/libstdc++.so.6)
        set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${pwfile_qemu}-static)
    else()
        set(CMAKE_CROSSCOMPILING_EMULATOR
            qemu-${pwfile_qemu}-static -L /usr/${pwfile_triplet})
    endif()
endif()
