# SPDX-License-Identifier: ISC
# Hardened as distributions build their packages, with whatever of it this
# compiler and target support. Sets hardening_compile_flags and
# hardening_link_flags, which pwfile_program() gives the programs it
# builds. A _FORTIFY_SOURCE level that the user chose in CXXFLAGS or
# CPPFLAGS (PWFILE_CPPFLAGS) stays theirs; it needs an optimized build.
include(CheckCXXCompilerFlag)
include(CheckLinkerFlag)

set(hardening_compile_flags)
foreach(flag -fstack-protector-strong -fstack-clash-protection -fcf-protection)
    string(MAKE_C_IDENTIFIER "pwfile_has${flag}" supported)
    check_cxx_compiler_flag(${flag} ${supported})
    if(${supported})
        list(APPEND hardening_compile_flags ${flag})
    endif()
endforeach()
if(NOT "${CMAKE_CXX_FLAGS} ${PWFILE_CPPFLAGS}" MATCHES "_FORTIFY_SOURCE")
    list(APPEND hardening_compile_flags
        $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()

set(hardening_link_flags)
check_linker_flag(CXX "LINKER:-z,relro,-z,now" pwfile_has_bind_now)
if(pwfile_has_bind_now)
    set(hardening_link_flags "LINKER:-z,relro,-z,now")
endif()
