# SPDX-License-Identifier: ISC
# Hardened as distributions build their packages, with whatever of it this
# compiler and target support. Sets hardening_compile_flags and
# hardening_link_flags, which pwfile_program() gives the programs it
# builds. A _FORTIFY_SOURCE level that the user chose in CXXFLAGS or
# CPPFLAGS (PWFILE_CPPFLAGS) stays theirs; it needs an optimized build.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(hardening_compile_flags)
# Clang takes a flag that does nothing for the target with a warning alone,
# which CMake's check of a C++ flag does not look for: it applies
# -fstack-clash-protection on Linux and FreeBSD alone, not on macOS.
block(PROPAGATE hardening_compile_flags)
    if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
        set(CMAKE_REQUIRED_FLAGS -Werror=unused-command-line-argument)
    endif()
    foreach(flag -fstack-protector-strong -fstack-clash-protection
            -fcf-protection)
        string(MAKE_C_IDENTIFIER "pwfile_has${flag}" supported)
        check_cxx_compiler_flag(${flag} ${supported})
        if(${supported})
            list(APPEND hardening_compile_flags ${flag})
        endif()
    endforeach()
endblock()
if(NOT "${CMAKE_CXX_FLAGS} ${PWFILE_CPPFLAGS}" MATCHES "_FORTIFY_SOURCE")
    list(APPEND hardening_compile_flags
        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

# Mach-O has no read-only relocations or immediate binding to ask for, and
# zig's linker for macOS takes -z and ignores it.
set(hardening_link_flags)
if(NOT APPLE)
    check_linker_flag(CXX "LINKER:-z,relro,-z,now" pwfile_has_bind_now)
    if(pwfile_has_bind_now)
        set(hardening_link_flags "LINKER:-z,relro,-z,now")
    endif()
endif()
