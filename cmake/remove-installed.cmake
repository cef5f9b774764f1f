# SPDX-License-Identifier: ISC
# Run by the uninstall target: removes what the installs from the build put
# in place, as they recorded it in the file that record names (see
# uninstall.cmake), then the record. A directory that the install made is
# removed only when it is empty again: what else is there now is not the
# install's.
cmake_policy(VERSION 3.25)

if(NOT EXISTS "${record}")
    message(FATAL_ERROR "nothing to uninstall: ${record} is missing, "
        "which cmake --install writes")
endif()
file(STRINGS "${record}" lines)
foreach(line IN LISTS lines)
    if(line MATCHES "^file (/.*)$")
        set(file "${CMAKE_MATCH_1}")
        if(EXISTS "${file}" OR IS_SYMLINK "${file}")
            message(STATUS "Removing: ${file}")
            file(REMOVE "${file}")
        endif()
    elseif(line MATCHES "^directory (/.*)$")
        set(dir "${CMAKE_MATCH_1}")
        if(IS_DIRECTORY "${dir}" AND NOT IS_SYMLINK "${dir}")
            execute_process(COMMAND rmdir -- "${dir}" RESULT_VARIABLE kept
                ERROR_QUIET)
            if(kept)
                message(STATUS "Keeping: ${dir}, which holds what the "
                    "install did not put there")
            else()
                message(STATUS "Removing: ${dir}")
            endif()
        endif()
    else()
        message(FATAL_ERROR "${record} is not a record of an install: "
            "${line}")
    endif()
endforeach()
file(REMOVE "${record}")
