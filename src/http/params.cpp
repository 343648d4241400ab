/*
 * Converts request values to their declared types and turns misfits into error entries. Texts from
 * paths, queries and forms enter through convert_text, which wraps scalars as JSON strings and
 * hands them to convert_json, so both sources share the same lenient rules. convert_json picks a
 * converter by kind, then applies the type's range, pattern or choices to the converted value.
 * Lists recurse into convert_json and models go through validate_model. An empty optional means
 * that at least one entry was appended to the caller's errors list.
 */
#include "http/params.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <regex>

#include "http/model.h"
#include "util/unicode_class.h"

namespace http {

// Holds the regex behind a type that params.h only forward-declares, so that header needs no
// <regex>.
struct CompiledPattern {
    std::regex regex;
};

namespace {

// Returns a view into the caller's text, so nothing is copied and the text must outlive the
// result. The cast matters: isspace is undefined for negative char values, which bytes of
// non-ASCII UTF-8 can be.
std::string_view strip(std::string_view text) {
    auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Three choices a, b and c give "'a', 'b' or 'c'"; a single choice gets no separator.
std::string join_choices(const std::vector<std::string>& choices) {
    std::string out;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) out += (i + 1 == choices.size()) ? " or " : ", ";
        out += "'" + choices[i] + "'";
    }
    return out;
}

// Works on a copy, so the elements of a list each extend the same parent path: ["body", "ids"] and
// 2 give ["body", "ids", 2].
Json append_loc(const Json& loc, const Json& step) {
    Json out = loc;
    out.push_back(step);
    return out;
}

void add_error(std::vector<Json>& errors, std::string_view type, const Json& loc,
               std::string_view msg, const Json& input) {
    errors.push_back(validation_error(type, loc, msg, input));
}

// Python writes an integral bound of a range without a fraction.
Json bound_json(double bound) {
    // 5.0 becomes 5 while 0.5 stays a float. The size limit keeps the cast inside long long (2^63
    // is about 9.22e18) and also rejects infinity, which would pass the trunc test.
    if (std::trunc(bound) == bound && std::fabs(bound) < 9.2e18) {
        return Json(static_cast<long long>(bound));
    }
    return Json(bound);
}

// A "greater_than_equal" ("ge") or "less_than_equal" ("le") entry.
void add_bound_error(std::vector<Json>& errors, bool below, double bound, const Json& loc,
                     const Json& value) {
    const Json bound_value = bound_json(bound);
    Json entry = validation_error(below ? "greater_than_equal" : "less_than_equal", loc,
                                  std::string("Input should be ") + (below ? "greater" : "less") +
                                      " than or equal to " + bound_value.dump(),
                                  value);
    entry["ctx"] = Json{{below ? "ge" : "le", bound_value}};
    errors.push_back(std::move(entry));
}

// Expects a value that is already numeric, and compares it as a double with both ends allowed.
// With between(1, 100), 0 is reported against the lower bound as "ge" 1 and 101 against the upper
// as "le" 100; 1 and 100 pass.
std::optional<Json> check_range(const Type& type, Json value, const Json& loc,
                                std::vector<Json>& errors) {
    if (!type.range()) return value;
    const auto [low, high] = *type.range();
    const double number = value.get<double>();
    if (number < low || number > high) {
        add_bound_error(errors, number < low, number < low ? low : high, loc, value);
        return std::nullopt;
    }
    return value;
}

// The value must be a string, since get_ref throws on another JSON type. The pattern is tested
// before the choices and the first failure returns, so a text breaking both yields one entry.
std::optional<Json> check_choice(const Type& type, Json value, const Json& loc,
                                 std::vector<Json>& errors) {
    if (type.compiled_pattern() != nullptr &&
        !std::regex_match(value.get_ref<const std::string&>(), type.compiled_pattern()->regex)) {
        Json entry =
            validation_error("string_pattern_mismatch", loc,
                             "String should match pattern '" + type.pattern() + "'", value);
        entry["ctx"] = Json{{"pattern", type.pattern()}};
        errors.push_back(std::move(entry));
        return std::nullopt;
    }
    // An empty choice list means no restriction, not that every text is refused.
    if (type.choices().empty()) return value;
    const auto& text = value.get_ref<const std::string&>();
    if (std::find(type.choices().begin(), type.choices().end(), text) != type.choices().end()) {
        return value;
    }
    add_error(errors, "literal_error", loc, "Input should be " + join_choices(type.choices()),
              value);
    return std::nullopt;
}

constexpr std::string_view kIntParsing =
    "Input should be a valid integer, unable to parse string as an integer";
constexpr std::string_view kNumberParsing =
    "Input should be a valid number, unable to parse string as a number";
constexpr std::string_view kBoolParsing =
    "Input should be a valid boolean, unable to interpret input";

constexpr std::string_view kIntType = "Input should be a valid integer";

// Every integer a route takes is a signed 64-bit value (an SQL integer); the
// parser reads 2^63 to 2^64-1 as unsigned, which would wrap to a negative
// number, so those are refused like the wider integers.
std::optional<Json> within_signed_64_bits(const Json& value, const Json& loc,
                                          std::vector<Json>& errors) {
    // The parser stores non-negative integers as unsigned, so a value that isn't unsigned here is
    // a signed one and already fits.
    if (!value.is_number_unsigned()) return value;
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        add_error(errors, "int_type", loc, kIntType, value);
        return std::nullopt;
    }
    // Stored again as signed, so that parsed 5 and -5 end up with the same JSON number type.
    return Json(static_cast<std::int64_t>(unsigned_value));
}

std::optional<Json> integer_from_json(const Json& value, const Json& loc,
                                      std::vector<Json>& errors) {
    if (value.is_number_integer()) return within_signed_64_bits(value, loc, errors);
    if (value.is_boolean()) return Json(value.get<bool>() ? 1 : 0);
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // Finite, integral and below 9.2e18 in size: together these keep the cast to long long
        // defined.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
            return Json(static_cast<long long>(d));
        }
        add_error(errors, "int_from_float", loc,
                  "Input should be a valid integer, got a number with a fractional part", value);
        return std::nullopt;
    }
    if (value.is_string()) {
        if (auto parsed = parse_integer_text(value.get_ref<const std::string&>())) {
            return Json(*parsed);
        }
        add_error(errors, "int_parsing", loc, kIntParsing, value);
        return std::nullopt;
    }
    add_error(errors, "int_type", loc, kIntType, value);
    return std::nullopt;
}

// The result is a double whatever the input form, so 3, "3" and 3.0 all become 3.0. Texts such as
// "nan" do parse, and are then refused by check_finite as not finite rather than as unreadable.
std::optional<Json> number_from_json(const Json& value, const Json& loc,
                                     std::vector<Json>& errors) {
    if (value.is_number()) {
        const double d = value.get<double>();
        if (!check_finite(d, value, loc, errors)) return std::nullopt;
        return Json(d);
    }
    if (value.is_boolean()) return Json(value.get<bool>() ? 1.0 : 0.0);
    if (value.is_string()) {
        if (auto parsed = parse_number_text(value.get_ref<const std::string&>())) {
            if (!check_finite(*parsed, value, loc, errors)) return std::nullopt;
            return Json(*parsed);
        }
        add_error(errors, "float_parsing", loc, kNumberParsing, value);
        return std::nullopt;
    }
    add_error(errors, "float_type", loc, "Input should be a valid number", value);
    return std::nullopt;
}

std::optional<Json> boolean_from_json(const Json& value, const Json& loc,
                                      std::vector<Json>& errors) {
    if (value.is_boolean()) return value;
    if (value.is_number()) {
        const double d = value.get<double>();
        // Only exactly 0 and 1 count, as integers or floats; 2 or 0.5 is an error, not true.
        if (d == 0.0 || d == 1.0) return Json(d == 1.0);
        add_error(errors, "bool_parsing", loc, kBoolParsing, value);
        return std::nullopt;
    }
    if (value.is_string()) {
        if (auto parsed = parse_boolean_text(value.get_ref<const std::string&>())) {
            return Json(*parsed);
        }
        add_error(errors, "bool_parsing", loc, kBoolParsing, value);
        return std::nullopt;
    }
    add_error(errors, "bool_type", loc, "Input should be a valid boolean", value);
    return std::nullopt;
}

std::optional<Json> list_from_json(const Type& type, const Json& value, const Json& loc,
                                   std::vector<Json>& errors) {
    if (!value.is_array()) {
        add_error(errors, "list_type", loc, "Input should be a valid list", value);
        return std::nullopt;
    }
    // The length is checked before any element, so a list that is too short gives this one entry
    // and none for its elements.
    if (value.size() < type.min_item_count()) {
        const std::size_t n = type.min_item_count();
        add_error(errors, "too_short", loc,
                  "List should have at least " + std::to_string(n) + (n == 1 ? " item" : " items") +
                      " after validation, not " + std::to_string(value.size()),
                  value);
        return std::nullopt;
    }
    Json out = Json::array();
    bool ok = true;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // Goes on after a bad element so that each misfit is reported under its own index; ok
        // remembers the failure because out simply lacks the refused elements.
        auto item = convert_json(type.item(), value[i], append_loc(loc, Json(i)), errors);
        if (item) {
            out.push_back(std::move(*item));
        } else {
            ok = false;
        }
    }
    if (!ok) return std::nullopt;
    return out;
}

}  // namespace

// Like the other narrowing methods, this changes a copy and leaves the original type as it was, so
// a declared type can be reused and calls can be chained. The copies share the compiled pattern,
// item type and model, which are held as const.
Type Type::nullable() const {
    Type out = *this;
    out.nullable_ = true;
    return out;
}

Type Type::one_of(std::vector<std::string> choices) const {
    Type out = *this;
    out.choices_ = std::move(choices);
    return out;
}

Type Type::min_items(std::size_t count) const {
    Type out = *this;
    out.min_items_ = count;
    return out;
}

Type Type::between(double low, double high) const {
    Type out = *this;
    out.range_ = std::make_pair(low, high);
    return out;
}

Type Type::at_least(double low) const {
    // No number exceeds infinity, so the upper test in check_range can't fail and the upper bound
    // is never reported.
    return between(low, std::numeric_limits<double>::infinity());
}

Type Type::matching(std::string pattern) const {
    Type out = *this;
    // Compiled once at declaration rather than for each value; an invalid pattern throws
    // std::regex_error here. This must come before the next line, which moves the pattern away.
    out.compiled_ = std::make_shared<const CompiledPattern>(CompiledPattern{std::regex(pattern)});
    out.pattern_ = std::move(pattern);
    return out;
}

Type text() { return Type(Type::Kind::text); }
Type integer() { return Type(Type::Kind::integer); }
Type number() { return Type(Type::Kind::number); }
Type boolean() { return Type(Type::Kind::boolean); }
Type any_json() { return Type(Type::Kind::any); }
Type any_object() { return Type(Type::Kind::object); }

// Keeps its own copy of the item type behind a pointer, since a Type can't contain another Type by
// value. Only types made here have an item, so item() must be called for list kinds only.
Type list_of(const Type& item) {
    Type out(Type::Kind::list);
    out.item_ = std::make_shared<const Type>(item);
    return out;
}

// Copies the model, so the argument may be a temporary. item_model() is valid only for types made
// here.
Type model(const Model& m) {
    Type out(Type::Kind::model);
    out.model_ = std::make_shared<const Model>(m);
    return out;
}

// Json is an ordered type, so the members are written in the order they are added here.
Json validation_error(std::string_view type, const Json& loc, std::string_view msg,
                      const Json& input) {
    Json entry = Json::object();
    entry["type"] = type;
    entry["loc"] = loc;
    entry["msg"] = msg;
    entry["input"] = input;
    return entry;
}

bool check_finite(double number, const Json& input, const Json& loc, std::vector<Json>& errors) {
    if (std::isfinite(number)) return true;
    add_error(errors, "finite_number", loc, "Input should be a finite number", input);
    return false;
}

// Strips spaces and one leading '+', which from_chars doesn't accept, so " +42 " gives 42. Text
// that is empty, overflows long long or leaves characters unread gives nothing: "12x" and "5.0"
// are both refused, although the JSON number 5.0 converts to an integer.
std::optional<long long> parse_integer_text(std::string_view text) {
    text = strip(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// May return an infinity or NaN, matched without regard to case, so callers that need a finite
// number must test for it as number_from_json does. A literal out of double's range, such as
// "1e999", gives nothing instead of infinity.
std::optional<double> parse_number_text(std::string_view text) {
    text = strip(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    const std::string lowered = util::ascii_lower(text);
    for (std::string_view word : {"inf", "infinity", "-inf", "-infinity"}) {
        if (lowered == word) {
            return lowered.front() == '-' ? -std::numeric_limits<double>::infinity()
                                          : std::numeric_limits<double>::infinity();
        }
    }
    if (lowered == "nan" || lowered == "-nan") return std::numeric_limits<double>::quiet_NaN();
    double value = 0.0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Ignores case and surrounding spaces, so " Yes " is true. Only the listed words count: "2" and
// the empty text give nothing.
std::optional<bool> parse_boolean_text(std::string_view text) {
    const std::string lowered = util::ascii_lower(strip(text));
    for (std::string_view word : {"1", "true", "t", "yes", "y", "on"}) {
        if (lowered == word) return true;
    }
    for (std::string_view word : {"0", "false", "f", "no", "n", "off"}) {
        if (lowered == word) return false;
    }
    return std::nullopt;
}

std::optional<Json> convert_text(const Type& type, const std::string& value, const Json& loc,
                                 std::vector<Json>& errors) {
    switch (type.kind()) {
        case Type::Kind::text:
            return check_choice(type, Json(value), loc, errors);
        case Type::Kind::integer:
        // Passing the text on as a JSON string reaches the parse functions through convert_json,
        // which also applies the range.
        case Type::Kind::number:
        case Type::Kind::boolean:
            return convert_json(type, Json(value), loc, errors);
        default:
            return Json(value);
    }
}

// Null is settled first, so a nullable type's range, pattern and choices don't apply to it. For
// other types null falls through to the converter, which refuses it with its usual type error.
std::optional<Json> convert_json(const Type& type, const Json& value, const Json& loc,
                                 std::vector<Json>& errors) {
    if (value.is_null() && (type.is_nullable() || type.kind() == Type::Kind::any)) return value;
    switch (type.kind()) {
        case Type::Kind::text:
            if (!value.is_string()) {
                add_error(errors, "string_type", loc, "Input should be a valid string", value);
                return std::nullopt;
            }
            return check_choice(type, value, loc, errors);
        case Type::Kind::integer:
            if (auto converted = integer_from_json(value, loc, errors)) {
                // The range is tested on the converted value, so the text "5" is compared as the
                // number 5.
                return check_range(type, std::move(*converted), loc, errors);
            }
            return std::nullopt;
        case Type::Kind::number:
            if (auto converted = number_from_json(value, loc, errors)) {
                return check_range(type, std::move(*converted), loc, errors);
            }
            return std::nullopt;
        case Type::Kind::boolean:
            return boolean_from_json(value, loc, errors);
        case Type::Kind::any:
            return value;
        case Type::Kind::object:
            if (!value.is_object()) {
                add_error(errors, "dict_type", loc, "Input should be a valid dictionary", value);
                return std::nullopt;
            }
            return value;
        case Type::Kind::list:
            return list_from_json(type, value, loc, errors);
        case Type::Kind::model: {
            auto checked = validate_model(type.item_model(), value, loc, errors);
            if (!checked) return std::nullopt;
            // Only the value is kept; the list of sent members of a nested model is dropped.
            return std::move(checked->value);
        }
    }
    // Every kind returns above; this return covers the path after the switch.
    return std::nullopt;
}

}  // namespace http
