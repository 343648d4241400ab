#include "util/base64.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace util {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int kNotInAlphabet = -1;

constexpr std::array<int, 256> make_decode_table() {
    std::array<int, 256> table{};
    table.fill(kNotInAlphabet);
    for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
    }
    return table;
}

constexpr std::array<int, 256> kDecodeTable = make_decode_table();

bool is_ascii(std::string_view text) {
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

std::string b64encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t count = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            const auto byte = k < count ? static_cast<unsigned char>(bytes[i + k]) : 0U;
            group = (group << 8) | byte;
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out += k <= count ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
        }
    }
    return out;
}

// Follows binascii.a2b_base64 in its non-strict mode: data characters fill
// groups of four, and "=" counts only once a group holds two or three of
// them; enough "=" to complete the group ends the decoding. A data character
// between two "=" starts the count of "=" afresh.
std::optional<std::string> b64decode_lenient(std::string_view text) {
    if (!is_ascii(text)) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    int group_position = 0;  // data characters in the current group of four
    int pads = 0;
    std::uint32_t bits = 0;
    int bit_count = 0;
    for (const char c : text) {
        if (c == '=') {
            if (group_position >= 2) {
                ++pads;
                if (group_position + pads >= 4) return out;
            }
            continue;
        }
        const int value = kDecodeTable[static_cast<unsigned char>(c)];
        if (value == kNotInAlphabet) continue;
        pads = 0;
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out += static_cast<char>((bits >> bit_count) & 0xFF);
            bits &= (1U << bit_count) - 1;
        }
        group_position = (group_position + 1) % 4;
    }
    if (group_position != 0) return std::nullopt;
    return out;
}

}  // namespace util
