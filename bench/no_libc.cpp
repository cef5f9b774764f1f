// SPDX-License-Identifier: ISC
// The least any program can do, without even a C library: its entry point
// makes the one system call that ends it. bench/startup times it as the
// floor that no build of pwfile can beat.
//
// Built with -nostdlib -static, for x86-64 and arm64.
#include <sys/syscall.h>

extern "C" [[noreturn]] void _start()
{
#if defined(__x86_64__)
    asm volatile("syscall" : : "a"(SYS_exit), "D"(0));
#elif defined(__aarch64__)
    register long number asm("x8") = SYS_exit;
    register long status asm("x0") = 0;
    asm volatile("svc 0" : : "r"(number), "r"(status));
#else
#error "no exit system call written for this architecture"
#endif
    __builtin_unreachable();
}
