// SPDX-License-Identifier: ISC
// A program that does nothing but import the C library functions that
// pwfile calls, and protect its stack as pwfile's functions do. Bound at
// start, as every hardened build is, each import costs a lookup in the C
// library whether it is called or not: some hundreds of instructions, which
// pwfile cannot do without. pwfile's start-up is held to this program's, so
// that what it adds beyond them (a library, a static initialiser,
// iostreams, work of its own) is measured alone.
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#ifdef PWFILE_HAVE_O_TMPFILE
#include <sys/vfs.h>
#endif
#include <unistd.h>

namespace {

using any_function = void (*)();

template <typename Function>
any_function import(Function *function)
{
    return reinterpret_cast<any_function>(function);
}

// Volatile, so that the compiler keeps each address, and the loader looks
// it up. The calls that the build's features give pwfile are imported
// alike.
const volatile any_function imports[] = {
    import(getentropy),
    import(openat),
    import(fstatat),
    import(linkat),
    import(unlinkat),
    import(write),
    import(fsync),
    import(fstat),
    import(close),
    import(signal),
    import(__errno_location),
#ifdef PWFILE_HAVE_SYNCFS
    import(syncfs),
#endif
#ifdef PWFILE_HAVE_O_TMPFILE
    import(fstatfs),
#endif
};

} // namespace

int main(int argc, char *[])
{
    // A local array that the stack protector guards, as it guards pwfile's.
    volatile char local[sizeof imports / sizeof imports[0]];
    local[static_cast<unsigned>(argc) % sizeof local] = 0;
    // readlinkat as pwfile calls it: into an array of its own, for a length
    // known at run time, which _FORTIFY_SOURCE checks where it can.
    char link[PATH_MAX];
    if (argc > 4 &&
        readlinkat(AT_FDCWD, "", link, static_cast<unsigned>(argc)) > 0)
        return 1;
    return imports[static_cast<unsigned>(argc) % sizeof local] == nullptr;
}
