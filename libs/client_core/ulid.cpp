/*
 * Makes a ULID by reading the wall clock, drawing ten random bytes and packing both into one
 * 128-bit number, which is then cut into base-32 digits.
 */
#include "client_core/ulid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace client_core {

namespace {

constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// getrandom(2) on the kernel's CSPRNG. Nonces are never made from a weaker source: if the
// kernel refuses (it does not on any supported system), the process stops.
void fill_random(unsigned char* out, std::size_t size) {
    // One call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the buffer is full.
    while (size > 0) {
        const ssize_t got = ::getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::fprintf(stderr, "ulid: the system random source failed: %s\n",
                         std::strerror(errno));
            std::abort();
        }
        out += got;
        size -= static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string ulid_text(std::uint64_t unix_ms, std::uint16_t random_high, std::uint64_t random_low) {
    using u128 = unsigned __int128;
    const u128 value = (static_cast<u128>(unix_ms & 0xFFFF'FFFF'FFFFu) << 80) |
                       (static_cast<u128>(random_high) << 64) | random_low;
    std::string text(26, '0');
    // 26 digits of 5 bits span 130 bits, two more than the value has: the first shift, 125, leaves
    // only the top 3 bits, so the first character is at most 7.
    for (int i = 0; i < 26; ++i) text[i] = kAlphabet[(value >> (125 - 5 * i)) & 31];
    return text;
}

std::string new_ulid() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
    unsigned char random[10];
    fill_random(random, sizeof random);
    std::uint16_t high = static_cast<std::uint16_t>(random[0] << 8 | random[1]);
    std::uint64_t low = 0;
    for (int i = 2; i < 10; ++i) low = low << 8 | random[i];
    // A clock set before 1970 gives a negative count, written as time 0 instead of wrapping round.
    return ulid_text(ms < 0 ? 0 : static_cast<std::uint64_t>(ms), high, low);
}

}  // namespace client_core
