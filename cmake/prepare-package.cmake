# SPDX-License-Identifier: ISC
# Run by cpack on the staged files, just before it packs them: makes them
# what a distribution's package holds, and the same from every build.
cmake_policy(VERSION 3.25)

set(staged ${CPACK_TEMPORARY_DIRECTORY})
# The archive writers and rpmbuild take their time stamps from here.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_PWFILE_SOURCE_DATE_EPOCH})

function(run)
    execute_process(COMMAND ${ARGV} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

if(CPACK_PWFILE_UNKNOWN_TARGET AND CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
    message(FATAL_ERROR "no package architecture is known for "
        "${CPACK_PWFILE_UNKNOWN_TARGET}: add it in cmake/packaging.cmake")
endif()
# dpkg-shlibdeps names the package of the target's C library only where dpkg
# has it installed; else it finds a look-alike, such as amd64's libc6-i386
# for i386, or none. The cross compiler's own copy of the library does not
# count. libc6 of two architectures installs side by side only at one and
# the same version, so the target must be an architecture of the host's
# release, with its updates in step: on an up-to-date Debian 12 that leaves
# out s390x, whose libc6 lags the host's, and riscv64, no port of Debian 12.
if(CPACK_PWFILE_CROSS_DYNAMIC AND CPACK_GENERATOR STREQUAL "DEB")
    set(arch ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
    execute_process(COMMAND dpkg-query -W -f=\${db:Status-Status} libc6:${arch}
        OUTPUT_VARIABLE status ERROR_QUIET)
    if(NOT status STREQUAL "installed")
        execute_process(COMMAND dpkg --print-architecture
            OUTPUT_VARIABLE host OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        execute_process(COMMAND dpkg-query -W -f=\${Version} libc6:${host}
            OUTPUT_VARIABLE version ERROR_QUIET)
        message(FATAL_ERROR "no Debian package for ${arch}: dpkg-shlibdeps "
            "needs the target's C library, libc6:${arch}, installed to name "
            "the package's dependency on it. The tarball and the RPM package "
            "need no such thing: cpack makes them first, and cpack -G "
            "'TGZ;RPM' makes them alone. Where this "
            "Debian release carries ${arch} at the host's libc6 version "
            "(${version}), dpkg --add-architecture ${arch} && apt-get update "
            "&& apt-get install libc6:${arch} installs it; else the Debian "
            "package is made where it can be: on a Debian release that "
            "carries ${arch}, or natively on ${arch}.")
    endif()
endif()

# What each package needs beyond CMake, said before any work. gzip
# compresses the manual page and the tarballs, GNU tar packs the tarballs
# again (see finish-package.cmake), dpkg-deb calls tar, and rpmbuild's
# scripts call xargs -d, grep --fixed-strings and rm --force. BusyBox's
# tools, which small systems put first, lack those options, or compress
# otherwise, so that the packages would differ from every other build's.
# needs(COMMAND PATTERN WHAT WHY): COMMAND --version says PATTERN.
function(needs command pattern what why)
    execute_process(COMMAND ${command} --version OUTPUT_VARIABLE version
        ERROR_QUIET)
    if(NOT version MATCHES "${pattern}")
        message(FATAL_ERROR "${what} is needed: ${why}")
    endif()
endfunction()
if(CPACK_GENERATOR MATCHES "^(TGZ|DEB|RPM)$")
    needs(gzip "^gzip [0-9]" "GNU gzip"
        "it compresses the packages' files the same in every build")
endif()
if(CPACK_GENERATOR STREQUAL "TGZ")
    needs(tar "\\(GNU tar\\)" "GNU tar"
        "it packs the tarball the same in every build")
elseif(CPACK_GENERATOR STREQUAL "DEB")
    needs(tar "\\(GNU tar\\)" "GNU tar"
        "dpkg-deb packs the Debian package with it")
    find_program(file_command file)
    if(NOT file_command)
        message(FATAL_ERROR "file is needed: cpack finds with it the "
            "programs whose libraries the Debian package depends on")
    endif()
elseif(CPACK_GENERATOR STREQUAL "RPM")
    needs(xargs "\\(GNU findutils\\)" "GNU findutils"
        "rpmbuild's scripts call xargs with GNU's options")
    needs(grep "\\(GNU grep\\)" "GNU grep"
        "rpmbuild's scripts call grep with GNU's options")
    needs(rm "\\(GNU coreutils\\)" "GNU coreutils"
        "rpmbuild's scripts call rm with GNU's options")
endif()

if(CPACK_INSTALLED_DIRECTORIES)
    # A source package holds the sources and nothing else: no build tree,
    # and no file that a build or a run left in the tree, such as the
    # password file of the README's example. The sources are the files that
    # git tracks or, in an unpacked source tarball, those that its MANIFEST
    # lists; the package lists them in its own.
    set(source ${CPACK_PWFILE_SOURCE_DIR})
    set(listed 1)
    if(NOT EXISTS ${source}/.git)
        set(why "it is neither a git checkout nor an unpacked source tarball")
    elseif(NOT CPACK_PWFILE_GIT)
        set(why "git is needed to list the files that it tracks")
    else()
        execute_process(COMMAND ${CPACK_PWFILE_GIT} ls-files
            WORKING_DIRECTORY ${source} RESULT_VARIABLE listed
            OUTPUT_VARIABLE sources ERROR_VARIABLE why)
        string(REPLACE "\n" ";" sources "${sources}")
    endif()
    if(listed AND EXISTS ${source}/MANIFEST)
        file(STRINGS ${source}/MANIFEST sources)
    elseif(listed)
        message(FATAL_ERROR "cannot tell the sources in ${source} from "
            "other files: ${why}")
    endif()
    file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${staged}
        ${staged}/*)
    foreach(file IN LISTS files)
        if(NOT file IN_LIST sources)
            file(REMOVE ${staged}/${file})
        endif()
    endforeach()
    list(REMOVE_ITEM sources "" MANIFEST)
    foreach(file IN LISTS sources)
        if(NOT EXISTS ${staged}/${file})
            message(FATAL_ERROR "the source ${file} was not copied")
        endif()
    endforeach()
    # Deepest first, so that a directory emptied of its other directories
    # goes too.
    file(GLOB_RECURSE entries LIST_DIRECTORIES true ${staged}/*)
    list(SORT entries ORDER DESCENDING)
    foreach(entry IN LISTS entries)
        file(GLOB left ${entry}/* ${entry}/.*)
        if(IS_DIRECTORY ${entry} AND NOT left)
            file(REMOVE_RECURSE ${entry})
        endif()
    endforeach()
    list(APPEND sources MANIFEST)
    list(SORT sources)
    list(JOIN sources "\n" manifest)
    file(WRITE ${staged}/MANIFEST "${manifest}\n")
else()
    # Stripped as Debian strips programs, of the compiler's name and notes.
    file(GLOB_RECURSE staged_files ${staged}/*)
    set(programs ${staged_files})
    list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
    foreach(program IN LISTS programs)
        run(${CPACK_PWFILE_STRIP} --remove-section=.comment
            --remove-section=.note ${program})
    endforeach()
    # Distributions install manual pages compressed, without the name or
    # time that gzip would record.
    if(CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
        set(pages ${staged_files})
        list(FILTER pages INCLUDE REGEX "/man/man[1-9]/[^/]+\\.[1-9]$")
        if(NOT pages)
            message(FATAL_ERROR "no manual page staged in ${staged}")
        endif()
        foreach(page IN LISTS pages)
            run(gzip -9n ${page})
        endforeach()
    endif()
    # Debian's copyright file holds the licence, where lintian wants it, and
    # a copy of LICENSE beside it would be tagged as an extra one.
    if(CPACK_GENERATOR STREQUAL "DEB")
        set(licences ${staged}/usr/share/licenses)
        if(NOT EXISTS ${licences}/${CPACK_PACKAGE_NAME}/LICENSE)
            message(FATAL_ERROR "no LICENSE staged in ${licences}")
        endif()
        file(REMOVE_RECURSE ${licences})
        set(doc ${staged}/usr/share/doc/${CPACK_PACKAGE_NAME})
        file(MAKE_DIRECTORY ${doc})
        file(COPY_FILE ${CPACK_PWFILE_DEBIAN_FILES}/copyright ${doc}/copyright)
        file(COPY_FILE ${CPACK_PWFILE_DEBIAN_FILES}/changelog
            ${doc}/changelog)
        run(gzip -9n ${doc}/changelog)
    endif()
endif()

# Modes and times that do not depend on the umask or the clock of the
# build: directories and programs 0755, other files 0644, all dated
# SOURCE_DATE_EPOCH. They are git's modes, so a source package gives its
# files the modes they have in every clone; a file that git does not track,
# which may be a secret of 0600, never gets that far.
run(chmod -R u=rwX,go=rX ${staged})
file(GLOB_RECURSE entries LIST_DIRECTORIES true ${staged}/*)
run(touch -h -d @${CPACK_PWFILE_SOURCE_DATE_EPOCH} ${staged} ${entries})
