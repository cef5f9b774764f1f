# SPDX-License-Identifier: ISC
# Run by cpack on the packages it made. Its tarballs list files in the order
# that the file system of the build returns them, and the Installed-Size of
# its Debian package adds up the sizes of directories, which differ from one
# file system to another. Packed again here, with the files sorted, the
# size counted as dpkg-gencontrol counts it and no mode left to the umask,
# the packages are the same wherever they are built. CMake's own archives
# can neither sort their members nor name their owner, so the tarballs are
# packed by GNU tar, which prepare-package.cmake checks for.
cmake_policy(VERSION 3.25)

function(run)
    execute_process(COMMAND ${ARGV} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(unpacked ${package}.unpacked)
    file(REMOVE_RECURSE ${unpacked})
    file(MAKE_DIRECTORY ${unpacked})
    if(package MATCHES "\\.tar\\.gz$")
        run(tar -xzf ${package} -C ${unpacked})
        file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
        execute_process(
            COMMAND tar --sort=name --format=gnu --owner=root:0
                --group=root:0 --mode=u=rwX,go=rX
                --mtime=@${CPACK_PWFILE_SOURCE_DATE_EPOCH}
                -C ${unpacked} -cf - ${top}
            COMMAND gzip -9n
            OUTPUT_FILE ${package} COMMAND_ERROR_IS_FATAL ANY)
    elseif(package MATCHES "\\.deb$")
        run(dpkg-deb -R ${package} ${unpacked})
        # The top directory is made here, so under the umask of the build.
        run(chmod 0755 ${unpacked})
        # A file counts its size in whole KiB, anything else 1 KiB.
        file(GLOB_RECURSE entries LIST_DIRECTORIES true ${unpacked}/*)
        list(FILTER entries EXCLUDE REGEX "^${unpacked}/DEBIAN(/|$)")
        set(kib 1)
        foreach(entry IN LISTS entries)
            if(IS_DIRECTORY ${entry} OR IS_SYMLINK ${entry})
                math(EXPR kib "${kib} + 1")
            else()
                file(SIZE ${entry} bytes)
                math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
            endif()
        endforeach()
        file(READ ${unpacked}/DEBIAN/control control)
        string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n"
            "\nInstalled-Size: ${kib}\n" control "${control}")
        file(WRITE ${unpacked}/DEBIAN/control "${control}")
        run(dpkg-deb --root-owner-group -Zgzip -z9 --build ${unpacked}
            ${package})
    endif()
    file(REMOVE_RECURSE ${unpacked})
endforeach()
