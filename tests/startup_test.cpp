// SPDX-License-Identifier: ISC
// What a run costs before pwfile does any work of its own: the libraries it
// loads and the instructions it executes, against an empty program built
// with the same compiler, flags and linkage. Instruction counts do not
// depend on the machine's load, so the limits hold on a busy machine too.

#include "harness.hpp"

#include <set>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

class startup : public testing::Test {
  protected:
    void SetUp() override
    {
#ifdef PWFILE_SANITIZE
        GTEST_SKIP() << "sanitizers add libraries and instructions of their "
                        "own, and valgrind cannot run them";
#endif
    }
};

std::string readelf(const std::string &option, const std::string &file)
{
    return output_of({"readelf", "--wide", option, file});
}

// The text between the brackets that follow each mark in text.
std::set<std::string> bracketed_after(const std::string &text,
                                      const std::string &mark)
{
    std::set<std::string> found;
    for (auto at = text.find(mark); at != std::string::npos;
         at = text.find(mark, at + 1)) {
        const auto start = text.find('[', at) + 1;
        found.insert(text.substr(start, text.find(']', at) - start));
    }
    return found;
}

// The loader that program names as its interpreter, if it has one.
std::set<std::string> interpreter_of(const std::string &program)
{
    return bracketed_after(readelf("--program-headers", program),
                           "Requesting program interpreter: ");
}

// The libraries that file names as NEEDED, less the loader of the program
// that loads it: on arm64, armhf and riscv64 the stack protector's guard
// lives in the loader, which is then NEEDED beside the C library that it
// is part of.
std::set<std::string> needed_beside_the_loader(const std::string &file,
                                               const std::string &program)
{
    std::set<std::string> needed =
        bracketed_after(readelf("--dynamic", file), "(NEEDED)");
    for (const auto &loader : interpreter_of(program))
        needed.erase(loader.substr(loader.rfind('/') + 1));
    return needed;
}

TEST_F(startup, links_to_the_c_library_alone)
{
#ifdef PWFILE_STATIC
    EXPECT_EQ(needed_beside_the_loader(PWFILE_BINARY, PWFILE_BINARY),
              std::set<std::string>{});
    EXPECT_EQ(interpreter_of(PWFILE_BINARY), std::set<std::string>{});
#else
    EXPECT_EQ(needed_beside_the_loader(PWFILE_BINARY, PWFILE_BINARY),
              std::set<std::string>{"libc.so.6"});
#endif
}

// The stand-in for getentropy is loaded into pwfile, so it too must load
// where only the C library is installed: no C++ runtime. It is built
// without sanitizers, so this holds in every build.
TEST(getentropy_shim, needs_the_c_library_alone)
{
    EXPECT_EQ(needed_beside_the_loader(GETENTROPY_SHIM, PWFILE_BINARY),
              std::set<std::string>{"libc.so.6"});
}

// Functions of the C library whose file offsets or sizes are 32 bits wide
// on a 32-bit target, each beside a twin named ...64 with 64-bit ones.
// Built with 64-bit offsets, a program calls the twins on every target;
// a 32-bit one that calls open itself is refused (EOVERFLOW) an existing
// file of 2 GiB or more.
TEST(large_files, no_function_with_32_bit_file_offsets_is_imported)
{
#ifdef PWFILE_STATIC
    GTEST_SKIP() << "a static binary imports no functions to check";
#endif
    const std::string narrow =
        " creat fallocate fopen freopen fstat fstatat fstatfs fstatvfs"
        " ftruncate lseek lstat mkstemp mmap open openat posix_fadvise"
        " posix_fallocate pread preadv pwrite pwritev readdir sendfile stat"
        " statfs statvfs tmpfile truncate __fxstat __fxstatat __lxstat"
        " __xstat ";
    const std::set<std::string> imported = imports_of(PWFILE_BINARY);
    std::set<std::string> found;
    for (const auto &name : imported)
        if (narrow.find(" " + name + " ") != std::string::npos)
            found.insert(name);
    ASSERT_EQ(imported.count("getentropy"), 1U)
        << "these are not pwfile's imports";
    EXPECT_EQ(found, std::set<std::string>{});
}

TEST_F(startup, static_build_runs_in_an_empty_root)
{
#ifndef PWFILE_STATIC
    GTEST_SKIP() << "only a static build can run without a C library";
#endif
    if (geteuid() != 0 || std::string(CHROOT).empty())
        GTEST_SKIP() << "root and chroot are needed to change the root";
    if (!emulator.empty())
        GTEST_SKIP() << "the emulator that runs pwfile is not in the root";
    scratch_dir root;
    write_file(root / "pwfile", read_file(PWFILE_BINARY), 0755);
    run_options options;
    options.wrapper = {CHROOT, root.path()};
    options.program = "/pwfile";
    EXPECT_EQ(run_pwfile({"/password"}, options), exit_status::ok);
    EXPECT_TRUE(is_password(read_file(root / "password")));
}

// The instructions callgrind counts in a run of the program, loader and
// C library included.
long instructions(const std::string &program, const std::string &path,
                  const std::string &profile)
{
    run_options options;
    options.wrapper = {VALGRIND, "--quiet", "--tool=callgrind",
                       "--callgrind-out-file=" + profile};
    // valgrind makes a run tens of times slower.
    options.time_limit_seconds = 60;
    options.program = program;
    EXPECT_EQ(run_pwfile({path}, options), exit_status::ok) << program;
    const std::string text = read_file(profile);
    const auto total = text.find("\ntotals: ");
    return total == std::string::npos ? -1 : std::stol(text.substr(total + 9));
}

// The budget is for what a new library, a static initialiser or iostreams
// would add: 2 to 17 times the empty program. Linked dynamically, pwfile
// binds each of its imports at start (BIND_NOW), some hundreds of
// instructions each, beside its own work, about 1,300 instructions on
// x86-64: 12% more than the empty program with g++ 12 and clang 14, within
// a budget of 25%. Linked statically against glibc, its calls cost no
// lookup: 7% more, within 10%. Linked against musl, the empty program runs
// fewer than 1,000 instructions, fewer than pwfile's own work: there the
// budget is that work with room to spare, still far below what a library
// or iostreams would add.
TEST_F(startup, costs_little_more_than_an_empty_program)
{
    const auto within = [](long empty) {
#if defined(PWFILE_MUSL)
        return empty + 2000;
#elif defined(PWFILE_STATIC)
        return empty + empty / 10;
#else
        return empty + empty / 4;
#endif
    };
    if (std::string(VALGRIND).empty())
        GTEST_SKIP() << "valgrind is needed to count instructions";
    if (!emulator.empty())
        GTEST_SKIP() << "valgrind would count the emulator's instructions, "
                        "not pwfile's";
    scratch_dir dir;
    const long empty =
        instructions(EMPTY_PROGRAM, dir / "password", dir / "empty.out");
    const long pwfile =
        instructions(PWFILE_BINARY, dir / "password", dir / "pwfile.out");
    ASSERT_GT(empty, 0);
    ASSERT_GT(pwfile, 0);
    EXPECT_TRUE(is_password(read_file(dir / "password")));
    EXPECT_LE(pwfile, within(empty))
        << "pwfile " << pwfile << " instructions, the empty program " << empty;
    std::printf("instructions: pwfile %ld, empty program %ld, ratio %.3f, "
                "at most %ld\n",
                pwfile, empty, double(pwfile) / double(empty), within(empty));
}

} // namespace
