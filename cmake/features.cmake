# SPDX-License-Identifier: ISC
# What the target's C library declares of the calls that pwfile uses where
# they exist: Linux's O_TMPFILE, O_PATH, AT_EMPTY_PATH, syncfs and renameat2
# (glibc; musl from 1.2.5), and macOS's F_FULLFSYNC and renameatx_np, which
# other systems lack. Sets
# pwfile_feature_definitions, which the pwfile target alone is given:
# PWFILE_HAVE_<NAME>=1 for each one found, nothing for one missing.
# getentropy is needed everywhere: macOS declares it in <sys/random.h>
# alone, so that header is checked for too (PWFILE_HAVE_SYS_RANDOM_H).
# macOS's <sys/random.h> uses size_t and its availability macros without
# including what defines them, so it compiles only after <unistd.h>, as
# pwfile must include it too.
#
# The checks compile as pwfile does: its C++ standard, the user's CPPFLAGS
# and, with PWFILE_MUSL, musl's headers and library in place of glibc's.
# With PWFILE_POSIX_ONLY the calls of Linux count as missing, so that
# the path that macOS and FreeBSD take is built and tested on Linux too.
include(CheckCXXSymbolExists)
include(CheckIncludeFiles)

option(PWFILE_POSIX_ONLY "Use only the calls of POSIX.1-2008, as on macOS \
and FreeBSD, to test that path on Linux" OFF)

set(pwfile_feature_definitions)
block(SCOPE_FOR VARIABLES PROPAGATE pwfile_feature_definitions)
    set(CMAKE_CXX_STANDARD 20)
    set(CMAKE_REQUIRED_FLAGS)
    set(CMAKE_REQUIRED_DEFINITIONS)
    # The flags reach the checks' link too, musl's specs file with them.
    # A function-like macro (musl's __GLIBC_PREREQ) would reach try_compile's
    # shell unquoted; it serves libstdc++'s headers, which no check reads.
    foreach(flag IN LISTS user_cppflags musl_compile_flags)
        if(flag MATCHES "^-D[^=]*\\(")
            continue()
        elseif(flag MATCHES "^-[DU]")
            list(APPEND CMAKE_REQUIRED_DEFINITIONS "${flag}")
        else()
            string(APPEND CMAKE_REQUIRED_FLAGS " ${flag}")
        endif()
    endforeach()
    set(CMAKE_REQUIRED_QUIET ON)

    # NAME, then the headers that declare it.
    set(symbols
        O_TMPFILE fcntl.h
        O_PATH fcntl.h
        AT_EMPTY_PATH fcntl.h
        syncfs unistd.h
        renameat2 stdio.h
        F_FULLFSYNC fcntl.h
        renameatx_np stdio.h)
    set(linux_only O_TMPFILE O_PATH AT_EMPTY_PATH syncfs renameat2)
    set(found)
    set(missing)
    while(symbols)
        list(POP_FRONT symbols symbol header)
        string(TOUPPER ${symbol} name)
        if(PWFILE_POSIX_ONLY AND symbol IN_LIST linux_only)
            list(APPEND missing "${symbol} (PWFILE_POSIX_ONLY)")
            continue()
        endif()
        check_cxx_symbol_exists(${symbol} ${header} pwfile_have_${name})
        if(pwfile_have_${name})
            list(APPEND pwfile_feature_definitions PWFILE_HAVE_${name}=1)
            list(APPEND found ${symbol})
        else()
            list(APPEND missing ${symbol})
        endif()
    endwhile()

    check_include_files("unistd.h;sys/random.h" pwfile_have_sys_random_h
        LANGUAGE CXX)
    set(entropy_headers unistd.h)
    if(pwfile_have_sys_random_h)
        list(APPEND pwfile_feature_definitions PWFILE_HAVE_SYS_RANDOM_H=1)
        list(APPEND found sys/random.h)
        list(APPEND entropy_headers sys/random.h)
    else()
        list(APPEND missing sys/random.h)
    endif()
    check_cxx_symbol_exists(getentropy "${entropy_headers}"
        pwfile_have_getentropy)
    if(NOT pwfile_have_getentropy)
        message(FATAL_ERROR "pwfile needs getentropy, which neither "
            "<unistd.h> nor <sys/random.h> declares here (glibc has it from "
            "2.25, musl from 1.1.20, macOS from 10.12, FreeBSD from 12)")
    endif()

    list(JOIN found ", " found)
    list(JOIN missing ", " missing)
    message(STATUS "Found for pwfile: ${found}; missing: ${missing}")
endblock()
