#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/json_text.h"

namespace util {

namespace {

using Json = nlohmann::ordered_json;

// The three words Python's json accepts as numbers. nlohmann's parser refuses
// them, so they are swapped for marked strings and swapped back after parsing.
struct SpecialNumber {
    std::string_view word;
    std::string_view marker;  // a string value no JSON text holds
    double value;
};

constexpr double kInf = std::numeric_limits<double>::infinity();
const SpecialNumber kSpecialNumbers[] = {
    {"NaN", "\"\\u0000\\u0001NaN\\u0001\"", std::numeric_limits<double>::quiet_NaN()},
    {"Infinity", "\"\\u0000\\u0001Infinity\\u0001\"", kInf},
    {"-Infinity", "\"\\u0000\\u0001-Infinity\\u0001\"", -kInf},
};

const SpecialNumber* special_number_at(std::string_view text, std::size_t pos) {
    for (const SpecialNumber& special : kSpecialNumbers) {
        if (text.substr(pos).starts_with(special.word)) return &special;
    }
    return nullptr;
}

// Integers beyond 64 bits travel through the parser as marked strings too:
// NUL, U+0002, then the literal.
constexpr std::string_view kWideIntegerMarker = "\\u0000\\u0002";
const std::string kWideIntegerPrefix("\0\x02", 2);

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// An integer literal that neither a signed nor an unsigned 64-bit integer
// holds (the parser would turn it into a float).
bool is_wide_integer_literal(std::string_view token) {
    const bool negative = token.starts_with('-');
    const std::string_view digits = token.substr(negative ? 1 : 0);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    const std::string_view limit = negative ? "9223372036854775808" : "18446744073709551615";
    return digits.size() > limit.size() || (digits.size() == limit.size() && digits > limit);
}

// Copies text with every special number and every wide integer outside
// string literals replaced by its marker; returns whether any was found.
bool mark_unparsable_numbers(std::string_view text, std::string& out) {
    bool found = false;
    bool in_string = false;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (in_string) {
            out += c;
            if (c == '\\' && pos + 1 < text.size()) {
                out += text[++pos];
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (const SpecialNumber* special = special_number_at(text, pos)) {
            out += special->marker;
            pos += special->word.size() - 1;
            found = true;
            continue;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            std::size_t end = pos;
            while (end < text.size() && is_number_char(text[end])) ++end;
            const std::string_view token = text.substr(pos, end - pos);
            if (is_wide_integer_literal(token)) {
                out += '"';
                out += kWideIntegerMarker;
                out += token;
                out += '"';
                found = true;
            } else {
                out += token;
            }
            pos = end - 1;
            continue;
        }
        out += c;
    }
    return found;
}

// The marker's string value after parsing: NUL, U+0001, the word, U+0001.
const SpecialNumber* special_number_of(const std::string& value) {
    for (const SpecialNumber& special : kSpecialNumbers) {
        if (value == std::string("\0\x01", 2) + std::string(special.word) + "\x01") return &special;
    }
    return nullptr;
}

// The literal of a wide-integer marker; nothing for any other text (a string
// of the JSON text that merely looks like a marker stays a string).
std::optional<std::string_view> marked_wide_integer(const std::string& value) {
    if (!value.starts_with(kWideIntegerPrefix)) return std::nullopt;
    const std::string_view literal = std::string_view(value).substr(kWideIntegerPrefix.size());
    if (!is_wide_integer_literal(literal)) return std::nullopt;
    return literal;
}

bool is_marker(const std::string& value) {
    return special_number_of(value) != nullptr || marked_wide_integer(value);
}

// Turns markers back into numbers; false when a marker stands as an object
// key, where Python's json refuses the bare word.
bool restore_marked_numbers(Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (const SpecialNumber* special = special_number_of(text)) {
            value = special->value;
        } else if (const auto literal = marked_wide_integer(text)) {
            value = wide_integer(*literal);
        }
        return true;
    }
    if (value.is_object()) {
        for (auto& member : value.items()) {
            if (is_marker(member.key())) return false;
            if (!restore_marked_numbers(member.value())) return false;
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            if (!restore_marked_numbers(item)) return false;
        }
    }
    return true;
}

// Python's json gives up beyond about a thousand nested lists and objects
// (RecursionError); the writers and readers of such values here recurse per
// level, so deeper text is refused before it is parsed.
constexpr int kMaxNesting = 990;

}  // namespace

bool json_depth_within(std::string_view text, int max_depth) {
    int depth = 0;
    bool in_string = false;
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        const char c = text[pos];
        if (in_string) {
            if (c == '\\') {
                ++pos;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return true;
}

Json json_parse_bounded(std::string_view text) {
    if (!json_depth_within(text)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

Json wide_integer(std::string_view literal) {
    return Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()),
                        kWideIntegerSubtype);
}

std::optional<std::string_view> wide_integer_literal(const Json& value) {
    if (!value.is_binary() || !value.get_binary().has_subtype() ||
        value.get_binary().subtype() != kWideIntegerSubtype) {
        return std::nullopt;
    }
    const auto& bytes = value.get_binary();
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

Json json_loads(std::string_view text) {
    if (!json_depth_within(text, kMaxNesting)) return Json(Json::value_t::discarded);
    std::string marked;
    marked.reserve(text.size());
    if (!mark_unparsable_numbers(text, marked)) return Json::parse(text, nullptr, false);
    Json value = Json::parse(marked, nullptr, false);
    if (!value.is_discarded() && !restore_marked_numbers(value)) {
        return Json(Json::value_t::discarded);
    }
    return value;
}

}  // namespace util
