#!/bin/sh
# SPDX-License-Identifier: ISC
# zig-c++.sh ZIG TARGET CACHE [ARG...]: zig c++ for TARGET, with its cache
# in CACHE, as the macOS toolchain files run it (see zig-macos.cmake).
# A link leaves out the C++ library (-nostdlib++): pwfile needs the C
# library alone, and zig would build its own libc++ from source for each
# new cache, about a minute on each target, even for CMake's first test
# program, which no linker flag of the toolchain file reaches. Unlike clang,
# zig turns UndefinedBehaviorSanitizer on (trapping) where no optimization is
# asked for, as in CMake's test programs, and some of its checks need the
# C++ library; a later -fsanitize of the build's own still counts. zig's
# linker takes no -v, which CMake passes to learn the compiler's link
# directories.
set -eu
zig=$1 target=$2 cache=$3
shift 3
link=-nostdlib++
for arg; do
    shift
    case $arg in
    -c | -S | -E | -M | -MM | -fsyntax-only) link= ;;
    -Wl,-v) continue ;;
    esac
    set -- "$@" "$arg"
done
ZIG_GLOBAL_CACHE_DIR=$cache ZIG_LOCAL_CACHE_DIR=$cache \
    exec "$zig" c++ -target "$target" -fno-sanitize=undefined ${link:+"$link"} "$@"
