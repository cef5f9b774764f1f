# SPDX-License-Identifier: ISC
# What the macOS toolchain files share: zig's clang (zig c++), which brings
# macOS's headers and stubs of its libSystem, so that pwfile compiles and
# links for macOS here, though nothing built can run here. Each toolchain
# file sets CMAKE_SYSTEM_PROCESSOR (as uname -m names it on macOS) and
# pwfile_zig_target, zig's name of the target, then includes this. zig is
# found on PATH, or named by -DPWFILE_ZIG=...; HACKING.md says which
# release is tested.
set(CMAKE_SYSTEM_NAME Darwin)

# zig c++ takes the target as an argument, and needs a cache directory that
# it may write, which is kept in the build tree: zig-c++.sh runs it so, and
# a wrapper made in the build tree at the first configure gives it the
# target and the cache. The checks' test projects (try_compile) take the
# wrapper from here rather than make their own.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PWFILE_ZIG_CXX)
if(NOT PWFILE_ZIG_CXX)
    find_program(PWFILE_ZIG zig REQUIRED)
    set(zig_script ${CMAKE_CURRENT_LIST_DIR}/zig-c++.sh)
    set(zig_dir ${CMAKE_BINARY_DIR}/zig)
    file(CONFIGURE OUTPUT ${zig_dir}/c++ @ONLY CONTENT [[#!/bin/sh
exec /bin/sh "@zig_script@" "@PWFILE_ZIG@" @pwfile_zig_target@ "@zig_dir@/cache" "$@"
]])
    file(CHMOD ${zig_dir}/c++ PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
        GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    set(PWFILE_ZIG_CXX ${zig_dir}/c++ CACHE INTERNAL
        "zig c++ for the target, with its cache in the build tree")
endif()
set(CMAKE_CXX_COMPILER ${PWFILE_ZIG_CXX})

