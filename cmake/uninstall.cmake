# SPDX-License-Identifier: ISC
# cmake --build build --target uninstall undoes the user's install: it
# removes the files that cmake --install (or the install target) put in
# place, with the prefix and DESTDIR that it was given, and the directories
# that it made, and nothing else. CMake's install_manifest.txt cannot serve:
# cpack rewrites it with each package's staged files, and it names them
# without DESTDIR.
#
# The install records in build/install_record.txt what it put where;
# another install from the build adds to it. cpack reads the install script
# itself, where cmake --install and the install target run it in script mode
# (CMAKE_ARGC is set), so the packages' staged installs record nothing. The
# tests, which install from the build under test into scratch directories
# of their own, record there, in the file that PWFILE_INSTALL_RECORD names.
#
# pwfile_install_destinations(DIR...) names the directories that the
# install() calls after it install into, as they give them; it must come
# before them, so that the install sees which directories are still to be
# made. An install into any other directory fails, so that none goes
# unrecorded.
set(pwfile_install_record ${PROJECT_BINARY_DIR}/install_record.txt)

function(pwfile_install_destinations)
    install(CODE "set(pwfile_destinations [[${ARGN}]])")
    install(CODE [[
        cmake_policy(PUSH)
        cmake_policy(VERSION 3.25)
        # Each destination as the install writes into it, and each of its
        # ancestors that does not exist yet: those the install makes.
        set(pwfile_made)
        set(pwfile_into)
        foreach(pwfile_dir IN LISTS pwfile_destinations)
            if(NOT IS_ABSOLUTE "${pwfile_dir}")
                set(pwfile_dir "${CMAKE_INSTALL_PREFIX}/${pwfile_dir}")
            endif()
            set(pwfile_dir "$ENV{DESTDIR}${pwfile_dir}")
            cmake_path(ABSOLUTE_PATH pwfile_dir NORMALIZE)
            string(REGEX REPLACE "(.)/$" "\\1" pwfile_dir "${pwfile_dir}")
            list(APPEND pwfile_into "${pwfile_dir}")
            while(NOT EXISTS "${pwfile_dir}")
                list(APPEND pwfile_made "${pwfile_dir}")
                cmake_path(GET pwfile_dir PARENT_PATH pwfile_dir)
            endwhile()
        endforeach()
        cmake_policy(POP)
    ]])
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR}
        CALL pwfile_record_install)
endfunction()

# The last step of the install, after every install() of the project.
function(pwfile_record_install)
    install(CODE "set(pwfile_record [[${pwfile_install_record}]])")
    install(CODE [[
        cmake_policy(PUSH)
        cmake_policy(VERSION 3.25)
        if(DEFINED CMAKE_ARGC)
            if(DEFINED ENV{PWFILE_INSTALL_RECORD})
                set(pwfile_record "$ENV{PWFILE_INSTALL_RECORD}")
            endif()
            set(pwfile_lines)
            if(EXISTS "${pwfile_record}")
                file(STRINGS "${pwfile_record}" pwfile_lines)
            endif()
            foreach(pwfile_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
                set(pwfile_file "$ENV{DESTDIR}${pwfile_file}")
                cmake_path(ABSOLUTE_PATH pwfile_file NORMALIZE)
                cmake_path(GET pwfile_file PARENT_PATH pwfile_dir)
                if(NOT pwfile_dir IN_LIST pwfile_into)
                    message(FATAL_ERROR "${pwfile_file} was installed in a "
                        "directory that pwfile_install_destinations() "
                        "does not name, which the uninstall would leave")
                endif()
                list(APPEND pwfile_lines "file ${pwfile_file}")
            endforeach()
            foreach(pwfile_dir IN LISTS pwfile_made)
                list(APPEND pwfile_lines "directory ${pwfile_dir}")
            endforeach()
            # Files first, then directories, the deepest first, as the
            # uninstall removes them.
            list(REMOVE_DUPLICATES pwfile_lines)
            list(SORT pwfile_lines ORDER DESCENDING)
            list(JOIN pwfile_lines "\n" pwfile_lines)
            file(WRITE "${pwfile_record}" "${pwfile_lines}\n")
        endif()
        cmake_policy(POP)
    ]])
endfunction()

add_custom_target(uninstall
    COMMAND ${CMAKE_COMMAND} -Drecord=${pwfile_install_record}
        -P ${CMAKE_CURRENT_LIST_DIR}/remove-installed.cmake
    VERBATIM)
