# SPDX-License-Identifier: ISC
# With PWFILE_MUSL, pwfile and the empty program that its start-up is
# measured against link statically against musl; the tests, which need
# GoogleTest as the system built it, stay with the system's C library.
# Sets musl_compile_flags and musl_link_flags for pwfile_program().
#
# musl's specs file for GCC puts musl's headers, start files and library in
# place of glibc's. It leaves out the C++ headers, which pwfile takes from
# the compiler's own libstdc++ (header-only parts: nothing of it is linked),
# and libstdc++'s glibc configuration asks for glibc's __GLIBC_PREREQ.
set(musl_compile_flags)
set(musl_link_flags)
if(NOT PWFILE_MUSL)
    return()
endif()
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "PWFILE_MUSL needs GCC, whose -specs option "
        "takes musl-gcc.specs, not ${CMAKE_CXX_COMPILER_ID}")
endif()
find_file(PWFILE_MUSL_SPECS musl-gcc.specs
    PATHS /usr/lib/${CMAKE_SYSTEM_PROCESSOR}-linux-musl /usr/lib/musl/lib
        /usr/local/musl/lib
    NO_DEFAULT_PATH)
if(NOT PWFILE_MUSL_SPECS)
    message(FATAL_ERROR "PWFILE_MUSL needs musl-gcc.specs "
        "(on Debian: apt-get install musl-tools)")
endif()
set(musl_compile_flags -specs=${PWFILE_MUSL_SPECS})
foreach(dir IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    if(dir MATCHES "/c\\+\\+/")
        list(APPEND musl_compile_flags -isystem${dir})
    endif()
endforeach()
list(APPEND musl_compile_flags "-D__GLIBC_PREREQ(major,minor)=0")
set(musl_link_flags -specs=${PWFILE_MUSL_SPECS} -static)
