/*
 * Decodes, checks, counts and encodes UTF-8. next_code_point is the one decoder:
 * decode_utf8_replace, is_valid_utf8 and to_code_points start at position 0 and move on by the
 * length it returns, which is at least 1 even for an invalid sequence, so their loops end.
 * append_utf8 is the one encoder, used by to_utf8 and for the replacement character. utf8_length
 * decodes nothing and relies on its input being valid. No state is kept between calls.
 */
#include "util/utf8.h"

namespace util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Lead byte -> number of bytes in the sequence and the allowed range of the
// second byte (narrower than 80..BF after E0, ED, F0 and F4, which excludes
// overlong forms, surrogates and values above U+10FFFF). Zero length: a byte
// that can never start a sequence.
struct LeadInfo {
    std::size_t length;
    unsigned char second_min;
    unsigned char second_max;
};

LeadInfo lead_info(unsigned char lead) {
    if (lead >= 0xC2 && lead <= 0xDF) return {2, 0x80, 0xBF};
    if (lead == 0xE0) return {3, 0xA0, 0xBF};
    // ED has to be tested before the E1..EF range that contains it; otherwise ED A0 80, a
    // surrogate, would pass as valid.
    if (lead == 0xED) return {3, 0x80, 0x9F};
    if (lead >= 0xE1 && lead <= 0xEF) return {3, 0x80, 0xBF};
    if (lead == 0xF0) return {4, 0x90, 0xBF};
    if (lead >= 0xF1 && lead <= 0xF3) return {4, 0x80, 0xBF};
    if (lead == 0xF4) return {4, 0x80, 0x8F};
    // Reached by 80..C1 and F5..FF. Bytes below 80 would land here too, so the caller handles
    // ASCII first.
    return {0, 0, 0};
}

}  // namespace

// pos must be below bytes.size(), as the lead byte is read unchecked. For E2 82 AC the mask leaves
// 2 of the lead, and each later byte shifts in six bits: 2, then 82, then 20AC.
CodePoint next_code_point(std::string_view bytes, std::size_t pos) {
    const auto lead = static_cast<unsigned char>(bytes[pos]);
    if (lead < 0x80) return {lead, 1, true};
    const LeadInfo info = lead_info(lead);
    if (info.length == 0) return {kReplacement, 1, false};

    // The invalid subpart ends before the first byte that cannot continue the
    // sequence, or at the end of the input.
    char32_t cp = lead & (0xFF >> (info.length + 1));
    for (std::size_t i = 1; i < info.length; ++i) {
        if (pos + i >= bytes.size()) return {kReplacement, i, false};
        const auto byte = static_cast<unsigned char>(bytes[pos + i]);
        const bool fits =
            i == 1 ? byte >= info.second_min && byte <= info.second_max : is_continuation(byte);
        // The byte that does not fit is left for the next step: E2 41 gives length 1, and 41 is
        // then decoded on its own.
        if (!fits) return {kReplacement, i, false};
        cp = (cp << 6) | (byte & 0x3F);
    }
    return {cp, info.length, true};
}

std::string decode_utf8_replace(std::string_view bytes) {
    std::string out;
    // Only a starting size: U+FFFD takes three bytes, so a lone invalid byte makes the output
    // longer than the input.
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const CodePoint step = next_code_point(bytes, pos);
        if (step.valid) {
            out.append(bytes.substr(pos, step.length));
        } else {
            append_utf8(out, kReplacement);
        }
        pos += step.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const CodePoint step = next_code_point(bytes, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (const char c : text) {
        if (!is_continuation(static_cast<unsigned char>(c))) ++count;
    }
    return count;
}

void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacement;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::u32string to_code_points(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    for (std::size_t pos = 0; pos < bytes.size();) {
        const CodePoint step = next_code_point(bytes, pos);
        out.push_back(step.cp);
        pos += step.length;
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char32_t cp : text) append_utf8(out, cp);
    return out;
}

}  // namespace util
