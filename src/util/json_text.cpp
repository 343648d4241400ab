/*
 * Turns an ordered_json tree into text laid out as Python's json.dumps does it. The public dump
 * functions differ in the Style they give to dumps, which starts write_value at depth 0;
 * write_value recurses through write_container for arrays and objects, and everything is appended
 * to one string. Text goes code point by code point through the escape helpers. Floats go through
 * python_float_repr, which takes the shortest digits apart and lays them out again. No state is
 * kept between calls, and a value without a JSON form ends the dump with std::invalid_argument.
 */
#include "util/json_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "util/utf8.h"

namespace util {

namespace {

using Json = nlohmann::ordered_json;

// The two knobs of json.dumps that this system uses. A negative indent is
// the compact one-line form.
struct Style {
    bool ensure_ascii;
    int indent;
    // separators (",", ":") and no NaN or Infinity: the web answers' form.
    bool tight = false;
};

void append_hex4(std::string& out, unsigned value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

// The escapes both forms share: quote, backslash and the control characters.
bool append_common_escape(std::string& out, char32_t cp) {
    switch (cp) {
        case '"':
            out += "\\\"";
            return true;
        case '\\':
            out += "\\\\";
            return true;
        case '\n':
            out += "\\n";
            return true;
        case '\r':
            out += "\\r";
            return true;
        case '\t':
            out += "\\t";
            return true;
        case '\b':
            out += "\\b";
            return true;
        case '\f':
            out += "\\f";
            return true;
        default:
            break;
    }
    if (cp < 0x20) {
        append_hex4(out, cp);
        return true;
    }
    return false;
}

// ensure_ascii also escapes DEL and everything above it, as UTF-16 units.
void append_ascii_escape(std::string& out, char32_t cp) {
    if (cp >= 0x10000) {
        const char32_t offset = cp - 0x10000;
        append_hex4(out, 0xD800 | (offset >> 10));
        append_hex4(out, 0xDC00 | (offset & 0x3FF));
    } else {
        append_hex4(out, cp);
    }
}

// Bytes that are not valid UTF-8 are written as U+FFFD, one per invalid
// sequence, as if the text had been decoded with errors="replace".
void write_code_point(std::string& out, std::string_view bytes, const CodePoint& step,
                      bool ensure_ascii) {
    if (append_common_escape(out, step.cp)) return;
    if (ensure_ascii && step.cp >= 0x7F) {
        append_ascii_escape(out, step.cp);
    } else if (step.valid) {
        // bytes runs on to the end of the whole text, so it is cut to this one code point.
        out.append(bytes.substr(0, step.length));
    } else {
        // Copying the source bytes here would make the output itself invalid UTF-8.
        append_utf8(out, step.cp);
    }
}

void write_string(std::string& out, std::string_view text, bool ensure_ascii) {
    out += '"';
    for (std::size_t pos = 0; pos < text.size();) {
        const CodePoint step = next_code_point(text, pos);
        write_code_point(out, text.substr(pos), step, ensure_ascii);
        // Moves by the bytes read, not by the characters written, which may be more or fewer.
        pos += step.length;
    }
    out += '"';
}

void write_value(std::string& out, const Json& value, const Style& style, int depth);

void write_line_break(std::string& out, const Style& style, int depth) {
    out += '\n';
    // Needs indent >= 0, which both callers check first: a negative indent would turn into a huge
    // count in the cast.
    out.append(static_cast<std::size_t>(style.indent) * depth, ' ');
}

void write_item_separator(std::string& out, const Style& style, int depth) {
    if (style.indent < 0) {
        out += style.tight ? "," : ", ";
    } else {
        out += ',';
        write_line_break(out, style, depth);
    }
}

// Arrays and objects share their layout; write_item writes one element.
template <typename Range, typename WriteItem>
void write_container(std::string& out, const Range& items, char open, char close,
                     const Style& style, int depth, WriteItem write_item) {
    out += open;
    // Without this early return the indented form would put line breaks between the brackets of an
    // empty container.
    if (items.begin() == items.end()) {
        out += close;
        return;
    }
    // Elements sit one level deeper than their brackets: with indent 2 at depth 0 they start after
    // two blanks, and the closing bracket returns to the line start.
    if (style.indent >= 0) write_line_break(out, style, depth + 1);
    bool first = true;
    for (const auto& item : items) {
        if (!first) write_item_separator(out, style, depth + 1);
        first = false;
        write_item(item);
    }
    if (style.indent >= 0) write_line_break(out, style, depth);
    out += close;
}

// depth is the level of the line the value starts on; it matters for indentation alone.
void write_value(std::string& out, const Json& value, const Style& style, int depth) {
    switch (value.type()) {
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::number_integer:
            out += std::to_string(value.get<std::int64_t>());
            return;
        // Read apart from the signed case because values above 2^63 - 1, such as
        // 18446744073709551615, do not fit in int64_t.
        case Json::value_t::number_unsigned:
            out += std::to_string(value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            // The other styles let these values through as the words NaN, Infinity and -Infinity.
            // The throw discards the string that dumps was building, so a caller gets no
            // half-written text.
            if (style.tight && !std::isfinite(value.get<double>())) {
                throw std::invalid_argument("JSON text: NaN or Infinity in an answer");
            }
            out += python_float_repr(value.get<double>());
            return;
        case Json::value_t::string:
            write_string(out, value.get_ref<const std::string&>(), style.ensure_ascii);
            return;
        case Json::value_t::array:
            write_container(out, value, '[', ']', style, depth,
                            [&](const Json& item) { write_value(out, item, style, depth + 1); });
            return;
        case Json::value_t::object:
            // items() is needed because iterating the object itself yields the values without
            // their keys.
            write_container(out, value.items(), '{', '}', style, depth, [&](const auto& member) {
                write_string(out, member.key(), style.ensure_ascii);
                out += style.tight ? ":" : ": ";
                write_value(out, member.value(), style, depth + 1);
            });
            return;
        case Json::value_t::binary:
            // The digits go out bare, without quotes, so the result reads as a number. Other
            // binary values leave the switch and reach the throw below, as discarded ones do.
            if (const auto literal = wide_integer_literal(value)) {
                out += *literal;
                return;
            }
            break;
        case Json::value_t::discarded:
            break;
    }
    throw std::invalid_argument("JSON text: value has no JSON form");
}

std::string dumps(const Json& value, const Style& style) {
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

// Shortest round-trip digits of a finite double in scientific form:
// value = 0.d1d2d3... * 10^(exponent + 1), sign kept apart.
struct ShortestDigits {
    // For -1234.5 this is true, digits is "12345" and exponent is 3.
    bool negative;
    std::string digits;
    int exponent;
};

// Without a precision, to_chars gives the shortest text that reads back as the same double, such
// as "-1.5e-07", and the parts are cut from that. The value must be finite, since "inf" and "nan"
// have no exponent part to read.
ShortestDigits shortest_digits(double value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view text(buffer, result.ptr);
    const std::size_t e = text.find('e');
    ShortestDigits parts{text.front() == '-', {}, 0};
    // Drops the sign and the point: "-1.5" leaves "15".
    for (const char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9') parts.digits += c;
    }
    const std::string_view exponent = text.substr(e + 1);
    // from_chars takes a minus but no plus, so "+16" would fail and leave the exponent at 0 unless
    // the plus is skipped.
    std::from_chars(exponent.data() + (exponent.front() == '+' ? 1 : 0),
                    exponent.data() + exponent.size(), parts.exponent);
    return parts;
}

// Digits "15" with exponent -7 give "1.5e-07": a point only when a second digit follows, and at
// least two exponent digits. The sign of the value is left to the caller.
std::string exponent_form(const ShortestDigits& parts) {
    std::string out = parts.digits.substr(0, 1);
    if (parts.digits.size() > 1) out += "." + parts.digits.substr(1);
    const int magnitude = std::abs(parts.exponent);
    out += parts.exponent < 0 ? "e-" : "e+";
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
}

std::string positional_form(const ShortestDigits& parts) {
    // Digits "12" with exponent -3 need two zeros after the point: "0.0012".
    if (parts.exponent < 0) {
        return "0." + std::string(static_cast<std::size_t>(-parts.exponent - 1), '0') +
               parts.digits;
    }
    const auto integer_digits = static_cast<std::size_t>(parts.exponent) + 1;
    // The digits end at or before the point: "15" with exponent 3 is padded to "1500.0".
    if (parts.digits.size() <= integer_digits) {
        return parts.digits + std::string(integer_digits - parts.digits.size(), '0') + ".0";
    }
    // The point falls inside the digits: "12345" with exponent 1 becomes "12.345".
    return parts.digits.substr(0, integer_digits) + "." + parts.digits.substr(integer_digits);
}

}  // namespace

// NaN and the infinities leave first because shortest_digits cannot take them. Zero needs no case
// of its own: digits "0" and exponent 0 give "0.0", and the kept sign gives "-0.0".
std::string python_float_repr(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
    const ShortestDigits parts = shortest_digits(value);
    // Python switches to the exponent form below 1e-4 and from 1e16 on.
    const bool use_exponent = parts.exponent < -4 || parts.exponent >= 16;
    return (parts.negative ? "-" : "") +
           (use_exponent ? exponent_form(parts) : positional_form(parts));
}

std::string json_dumps(const nlohmann::ordered_json& value) {
    return dumps(value, Style{true, -1});
}

std::string json_dumps_utf8(const nlohmann::ordered_json& value) {
    return dumps(value, Style{false, -1});
}

std::string json_dumps_compact(const nlohmann::ordered_json& value) {
    return dumps(value, Style{false, -1, true});
}

// Indent 0 still puts each element on its own line; a negative number passed on as it is would
// select the one-line form instead.
std::string json_dumps_indent(const nlohmann::ordered_json& value, int indent, bool ensure_ascii) {
    // Python repeats " " indent times, so a negative indent indents by nothing.
    return dumps(value, Style{ensure_ascii, std::max(indent, 0)});
}

}  // namespace util
