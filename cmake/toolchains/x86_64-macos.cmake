# SPDX-License-Identifier: ISC
# Compiles and links for macOS on Intel processors with zig c++; the tests
# cannot run here, so leave them out:
#   cmake -B build-macos-x86_64 --toolchain cmake/toolchains/x86_64-macos.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(pwfile_zig_target x86_64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
