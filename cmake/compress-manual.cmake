# SPDX-License-Identifier: ISC
# Run by cpack on the staged files: Debian packages carry manual pages
# compressed with gzip -9n (no name or time stamp, so builds are
# reproducible); other packages keep them as cmake --install does.
if(CPACK_GENERATOR STREQUAL "DEB")
    file(GLOB_RECURSE pages "${CPACK_TEMPORARY_DIRECTORY}/*.[1-9]")
    list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+$")
    if(NOT pages)
        message(FATAL_ERROR "no manual page staged in ${CPACK_TEMPORARY_DIRECTORY}")
    endif()
    foreach(page IN LISTS pages)
        execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
    endforeach()
endif()
