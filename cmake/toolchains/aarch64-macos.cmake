# SPDX-License-Identifier: ISC
# Compiles and links for macOS on Apple silicon with zig c++; the tests
# cannot run here, so leave them out:
#   cmake -B build-macos-arm64 --toolchain cmake/toolchains/aarch64-macos.cmake -DBUILD_TESTING=OFF
set(CMAKE_SYSTEM_PROCESSOR arm64)
set(pwfile_zig_target aarch64-macos)
include(${CMAKE_CURRENT_LIST_DIR}/zig-macos.cmake)
