# SPDX-License-Identifier: ISC
# Packages made by cpack from the build tree: a tarball and a Debian package
# holding exactly what cmake --install installs.

set(PWFILE_MAINTAINER "pwfile developers <maintainers@pwfile.invalid>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR TGZ DEB)
set(CPACK_PACKAGE_NAME ${PROJECT_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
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
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/compress-manual.cmake)

include(CPack)
