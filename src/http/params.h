// The declared types of request values (path, query and form parameters and
// the members of JSON bodies) and their conversion with the lenient rules the
// web interface relies on: "5" is an integer, "true"/"1"/"yes" a boolean.
// A value that does not fit gives one entry of the 422 {"detail": [...]} list.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

using Json = nlohmann::ordered_json;

class Model;
struct CompiledPattern;

// A value type. Build one with text(), integer(), number(), boolean(),
// any_json(), any_object(), list_of(item) or model(m), then narrow it with
// .nullable(), .one_of({...}), .min_items(n), .between(low, high) or
// .matching(pattern).
class Type {
  public:
    enum class Kind { text, integer, number, boolean, any, object, list, model };

    Kind kind() const { return kind_; }
    bool is_nullable() const { return nullable_; }

    // null is accepted (and kept as null).
    Type nullable() const;
    // Only these texts are accepted (a text type).
    Type one_of(std::vector<std::string> choices) const;
    // A list with fewer elements is refused.
    Type min_items(std::size_t count) const;
    // Only numbers from low to high, both included (an integer or number type).
    Type between(double low, double high) const;
    // Only numbers from low on.
    Type at_least(double low) const;
    // Only texts that this regular expression (ECMAScript) matches whole.
    Type matching(std::string pattern) const;

    // Internal: used by the validators.
    const std::vector<std::string>& choices() const { return choices_; }
    std::size_t min_item_count() const { return min_items_; }
    const std::optional<std::pair<double, double>>& range() const { return range_; }
    const std::string& pattern() const { return pattern_; }
    const CompiledPattern* compiled_pattern() const { return compiled_.get(); }
    const Type& item() const { return *item_; }
    const Model& item_model() const { return *model_; }

  private:
    friend Type text();
    friend Type integer();
    friend Type number();
    friend Type boolean();
    friend Type any_json();
    friend Type any_object();
    friend Type list_of(const Type& item);
    friend Type model(const Model& m);
    explicit Type(Kind kind) : kind_(kind) {}

    Kind kind_;
    bool nullable_ = false;
    std::vector<std::string> choices_;
    std::size_t min_items_ = 0;
    std::optional<std::pair<double, double>> range_;
    std::string pattern_;
    std::shared_ptr<const CompiledPattern> compiled_;
    std::shared_ptr<const Type> item_;
    std::shared_ptr<const Model> model_;
};

Type text();
Type integer();
Type number();  // a float; integers are taken as floats
Type boolean();
Type any_json();    // any JSON value, unchanged
Type any_object();  // any JSON object, unchanged
Type list_of(const Type& item);
Type model(const Model& m);

// One entry of a 422 answer: {"type", "loc", "msg", "input"} (plus "ctx"
// where it helps), the form the web interface shows.
Json validation_error(std::string_view type, const Json& loc, std::string_view msg,
                      const Json& input);

// True for a finite number; for NaN or an infinity false, with a
// "finite_number" entry appended to errors (input is the value as sent).
bool check_finite(double number, const Json& input, const Json& loc, std::vector<Json>& errors);

// A path, query or form text converted to its declared type (text, integer,
// number or boolean). Nothing, with one entry appended to errors, when it
// does not fit; loc names the value (["query", "limit"]).
std::optional<Json> convert_text(const Type& type, const std::string& value, const Json& loc,
                                 std::vector<Json>& errors);

// A JSON value checked against its declared type: integers from integral
// floats and numeric texts, numbers from integers and numeric texts, booleans
// from 0/1 and the usual words, texts only from texts; lists and models
// element by element. Nothing, with entries appended to errors, when it does
// not fit.
std::optional<Json> convert_json(const Type& type, const Json& value, const Json& loc,
                                 std::vector<Json>& errors);

// Text forms of the scalar conversions, for routes that parse by hand.
std::optional<long long> parse_integer_text(std::string_view text);
std::optional<double> parse_number_text(std::string_view text);
std::optional<bool> parse_boolean_text(std::string_view text);

}  // namespace http
