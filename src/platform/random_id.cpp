/*
 * Draws 16 bytes from getrandom, overwrites the six bits that a version-4 UUID fixes and prints
 * the result as hyphenated hex.
 */
#include "platform/random_id.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <system_error>

namespace platform {

namespace {

void fill_random(std::uint8_t* bytes, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::getrandom(bytes + done, size - done, 0);
        // A signal came before any bytes were delivered; `done` is unchanged, so the same request
        // is repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "getrandom");
        done += static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string uuid4() {
    std::uint8_t b[16];
    fill_random(b, sizeof b);
    // Keeps the low four bits: 0xa7 becomes 0x47, so the third group starts with 4.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 32 digits, four hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return text;
}

}  // namespace platform
