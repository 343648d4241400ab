#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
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

// Copies text with every special number outside string literals replaced by
// its marker; returns whether any was found.
bool mark_special_numbers(std::string_view text, std::string& out) {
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
        if (c == '"') in_string = true;
        const SpecialNumber* special = c == '"' ? nullptr : special_number_at(text, pos);
        if (special) {
            out += special->marker;
            pos += special->word.size() - 1;
            found = true;
        } else {
            out += c;
        }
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

// Turns markers back into numbers; false when a marker stands as an object
// key, where Python's json refuses the bare word.
bool restore_special_numbers(Json& value) {
    if (value.is_string()) {
        if (const SpecialNumber* special = special_number_of(value.get_ref<const std::string&>())) {
            value = special->value;
        }
        return true;
    }
    if (value.is_object()) {
        for (auto& member : value.items()) {
            if (special_number_of(member.key())) return false;
            if (!restore_special_numbers(member.value())) return false;
        }
    } else if (value.is_array()) {
        for (auto& item : value) {
            if (!restore_special_numbers(item)) return false;
        }
    }
    return true;
}

}  // namespace

Json json_loads(std::string_view text) {
    std::string marked;
    marked.reserve(text.size());
    if (!mark_special_numbers(text, marked)) return Json::parse(text, nullptr, false);
    Json value = Json::parse(marked, nullptr, false);
    if (!value.is_discarded() && !restore_special_numbers(value)) {
        return Json(Json::value_t::discarded);
    }
    return value;
}

}  // namespace util
