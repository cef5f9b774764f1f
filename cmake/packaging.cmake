# SPDX-License-Identifier: ISC
# Packages made by cpack: from the build tree a tarball, a Debian package
# and an RPM package, each holding what cmake --install installs, and from
# the checkout a source tarball. The licence asks for its notice in every
# copy: the tarball holds LICENSE where it is installed, the RPM package
# marks it as its licence, and the Debian package has, in its place, the
# copyright file that Debian policy asks for, beside a changelog. Builds of
# the same sources give the same packages, bit for bit.

set(PWFILE_MAINTAINER "pwfile developers <maintainers@pwfile.invalid>"
    CACHE STRING "The maintainer named by the packages and their changelogs")

# Every time stamp in the packages is SOURCE_DATE_EPOCH: the environment's,
# else the time of the last commit, else (in an unpacked source tarball,
# whose files all carry it) the time of this file. Building needs neither
# git nor a checkout that git trusts: where git is missing or refuses the
# checkout (one that another user owns), the file's time serves.
find_package(Git QUIET)
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(source_date_epoch $ENV{SOURCE_DATE_EPOCH})
elseif(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
    execute_process(COMMAND ${GIT_EXECUTABLE} log -1 --format=%ct
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
        OUTPUT_VARIABLE source_date_epoch OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET)
endif()
if(NOT source_date_epoch MATCHES "^[0-9]+$")
    file(TIMESTAMP ${CMAKE_CURRENT_LIST_FILE} source_date_epoch "%s" UTC)
endif()
set(ENV{SOURCE_DATE_EPOCH} ${source_date_epoch})
string(TIMESTAMP debian_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP rpm_date "%a %b %d %Y" UTC)

# Debian's copyright file, in its machine-readable format, and the two
# changelogs, made from LICENSE and the version so that each stays in one
# place.
set(package_files ${PROJECT_BINARY_DIR}/package)
file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence_text)
string(REGEX MATCH "\nCopyright \\(c\\) ([^\n]*)" notice "${licence_text}")
set(notice ${CMAKE_MATCH_1})
# The text after the copyright line, each line indented, blank ones as ".".
string(REGEX REPLACE "^.*\nCopyright [^\n]*\n\n" "" licence_text
    "${licence_text}")
string(STRIP "${licence_text}" licence_text)
string(REPLACE "\n\n" "\n.\n" licence_text "${licence_text}")
string(REPLACE "\n" "\n " licence_text " ${licence_text}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/LICENSE)
file(CONFIGURE OUTPUT ${package_files}/debian/copyright CONTENT
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${PROJECT_NAME}

Files: *
Copyright: ${notice}
License: ISC

License: ISC
${licence_text}
")
file(CONFIGURE OUTPUT ${package_files}/debian/changelog CONTENT
"${PROJECT_NAME} (${PROJECT_VERSION}) unstable; urgency=medium

  * Release ${PROJECT_VERSION}.

 -- ${PWFILE_MAINTAINER}  ${debian_date}
")
file(CONFIGURE OUTPUT ${package_files}/rpm-changelog CONTENT
"* ${rpm_date} ${PWFILE_MAINTAINER} - ${PROJECT_VERSION}-1
- Release ${PROJECT_VERSION}.
")

# cpack stops at the first package that it cannot make, and the Debian one
# is the one that a build for another machine may not get (see
# prepare-package.cmake), so it comes last.
# Debian's and RPM packages hold programs for Linux alone: for macOS
# there is the tarball.
set(CPACK_GENERATOR TGZ)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    find_program(RPMBUILD rpmbuild)
    if(RPMBUILD)
        list(APPEND CPACK_GENERATOR RPM)
    endif()
    list(APPEND CPACK_GENERATOR DEB)
endif()
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "the pwfile developers")
set(CPACK_PACKAGE_CONTACT ${PWFILE_MAINTAINER})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# Lines of at most 80 columns, as Debian's control files want them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "pwfile PATH writes a password of ten ASCII letters and digits, drawn"
    "from the operating system's cryptographically secure random source with"
    "every symbol equally likely, into the file at PATH: exactly ten bytes,"
    "no newline. It prints nothing and reports the outcome through its exit"
    "status. Exit status 0 means that the password and, for a new file, its"
    "name are on stable storage. New files are readable by their owner alone;"
    "existing files are rewritten in place and keep their mode, owner and"
    "links.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)

# The packages are named for the machine that pwfile is built for, which
# CPack would take to be the build machine (dpkg --print-architecture,
# uname -m). CMake finds the target's Debian multiarch tuple in the
# compiler's library paths, which tells a 32-bit system on a 64-bit kernel
# and MIPS's byte order; without it (on other distributions) the processor
# named for the target serves.
set(target ${CMAKE_LIBRARY_ARCHITECTURE})
if(NOT target)
    set(target ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()
# 32-bit Arm has two ABIs that no processor name tells apart, and a package
# of one does not run on a system of the other: armhf passes floating-point
# values in VFP registers, armel in the core ones. The compiler, with the
# flags that it is given, says which it builds for. (uname -m names these
# machines arm, armv5tel, armv7l and the like; big-endian ones end in b.)
if(target MATCHES "^arm(v[0-9]+[a-z]*l)?-")
    include(CheckCXXSourceCompiles)
    check_cxx_source_compiles([[
#ifndef __ARM_PCS_VFP
#error floating-point values are passed in core registers
#endif
int main() {}
]] pwfile_arm_hard_float)
    if(pwfile_arm_hard_float)
        set(target arm-linux-gnueabihf)
    else()
        set(target arm-linux-gnueabi)
    endif()
endif()
# Tuple, then the Debian and RPM names of its architecture: Debian's release
# architectures, and riscv64.
set(architectures
    "^(x86_64|amd64)-" amd64 x86_64
    "^(aarch64|arm64)-" arm64 aarch64
    "^arm.*-gnueabihf$" armhf armv7hl
    "^arm.*-gnueabi$" armel armv5tel
    "^(i[3-6]86|x86)-" i386 i686
    "^mips64el-.*-gnuabi64$" mips64el mips64el
    "^mipsel-" mipsel mipsel
    "^s390x-" s390x s390x
    "^riscv64-" riscv64 riscv64
    "^(powerpc64le|ppc64le)-" ppc64el ppc64le)
while(architectures)
    list(POP_FRONT architectures pattern deb rpm)
    if(target MATCHES "${pattern}")
        set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${deb})
        set(CPACK_RPM_PACKAGE_ARCHITECTURE ${rpm})
        break()
    endif()
endwhile()
# Natively CPack's guess is right; for another machine it is not.
if(CMAKE_CROSSCOMPILING AND NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    set(CPACK_PWFILE_UNKNOWN_TARGET ${target})
endif()
if(CMAKE_CROSSCOMPILING AND NOT PWFILE_STATIC)
    set(CPACK_PWFILE_CROSS_DYNAMIC ON)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE ISC)
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
set(CPACK_RPM_CHANGELOG_FILE ${package_files}/rpm-changelog)
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/man /usr/share/man/man1 /usr/share/licenses)
# rpm -q --licensefiles names it, and it is installed even where
# documentation is left out (--excludedocs).
set(CPACK_RPM_USER_FILELIST "%license /usr/share/licenses/pwfile/LICENSE")
# rpmbuild's own build time, build host and build-id links would make each
# build's package differ.
string(JOIN "\n" CPACK_RPM_SPEC_MORE_DEFINE
    "%define _buildhost reproducible"
    "%define use_source_date_epoch_as_buildtime 1"
    "%define clamp_mtime_to_source_date_epoch 1"
    "%define _build_id_links none")

set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${PROJECT_NAME}-${PROJECT_VERSION})
# The pre-build script keeps the sources alone; git's files and build
# trees in the source tree are not even copied. The patterns match whole
# paths, so they name the source tree, whose path may hold "/build/" too.
set(CPACK_VERBATIM_VARIABLES ON)
string(REGEX REPLACE "([][^$.*+?()|\\])" "\\\\\\1" tree
    "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${tree}/\\.git/" "^${tree}/build[^/]*/")

# Read by cpack's pre-build script.
set(CPACK_PWFILE_SOURCE_DATE_EPOCH ${source_date_epoch})
set(CPACK_PWFILE_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_PWFILE_GIT ${GIT_EXECUTABLE})
set(CPACK_PWFILE_DEBIAN_FILES ${package_files}/debian)
set(CPACK_PWFILE_STRIP ${CMAKE_STRIP})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/prepare-package.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/finish-package.cmake)

include(CPack)
