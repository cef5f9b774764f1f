// SPDX-License-Identifier: ISC
// A stand-in for the C library's getentropy, preloaded by the tests to feed
// pwfile chosen "random" bytes.
//
// PWFILE_TEST_ENTROPY holds the bytes in hex. They are served in order across
// calls; a request that takes the last of them is padded with 0xff, a byte
// that must be discarded, and a request that finds none left fails with EIO
// as a broken random source would.

#include <cerrno>
#include <cstddef>
#include <cstdlib>

namespace {

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// Read as the shim is loaded, before pwfile runs: a static inside
// getentropy would be guarded with the C++ runtime's __cxa_guard_acquire,
// and the shim must load where only the C library is installed.
const char *next = std::getenv("PWFILE_TEST_ENTROPY");

} // namespace

extern "C" int getentropy(void *buffer, std::size_t length)
{
    if (next == nullptr || hex_digit(next[0]) < 0 || hex_digit(next[1]) < 0) {
        errno = EIO;
        return -1;
    }
    auto *out = static_cast<unsigned char *>(buffer);
    for (std::size_t i = 0; i < length; i++) {
        const int high = hex_digit(next[0]);
        const int low = high < 0 ? -1 : hex_digit(next[1]);
        if (low < 0) {
            out[i] = 0xff;
        } else {
            out[i] = static_cast<unsigned char>(high * 16 + low);
            next += 2;
        }
    }
    return 0;
}
