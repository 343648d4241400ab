/*
 * Converts between SQL values, JSON values and the forms the print routes work with. Rows become
 * pairing keys, stored print data becomes a list with the newest record first, and ids become
 * plate addresses. The functions keep no state; the place given to file_plate_url must be an index
 * into the list newest_first returns, since the plate route looks it up there.
 */
#include "routes/prints/print_rows.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/config.h"

namespace routes::prints {

using core::sqlite::Value;
using Json = nlohmann::ordered_json;

// Text is true whenever it is not empty, so the text "0" is true while the integer 0 is false.
bool is_truthy(const Value& value) {
    switch (value.type()) {
        case Value::Type::Null:
            return false;
        case Value::Type::Integer:
            return value.as_int() != 0;
        case Value::Type::Real:
            return value.as_real() != 0;
        case Value::Type::Text:
            return !value.as_text().empty();
    }
    return false;
}

Value settings_value(const Json& meta, const SettingsColumn& column) {
    const auto found = meta.find(column.name);
    // A member present as null is bound as NULL; the default is for an absent member only.
    if (found != meta.end()) return sql_value(*found);
    return column.text ? Value("") : Value(0);
}

// Text is not parsed: "7" gives 0, as NULL does.
std::int64_t number_or_zero(const Value& value) {
    if (value.type() == Value::Type::Integer || value.type() == Value::Type::Real) {
        return value.as_int();
    }
    return 0;
}

int archive_version(std::int64_t recorded_version) {
    // The upper bound is tested before the cast, which could otherwise change the number. With a
    // 32-bit int, 3000000000 gives 0, -2 gives 0 and 5 stays 5.
    if (recorded_version > std::numeric_limits<int>::max()) return 0;
    return static_cast<int>(std::max<std::int64_t>(recorded_version, 0));
}

bool is_3mf_type(const Value& file_type) {
    return file_type.type() == Value::Type::Text && file_type.as_text() == "3mf";
}

Value sql_value(const Json& value) {
    if (value.is_string()) return Value(value.get<std::string>());
    if (value.is_boolean()) return Value(value.get<bool>());
    // Integers are tested before is_number, which is true for them as well and would bind them as
    // doubles.
    if (value.is_number_integer()) return Value(value.get<std::int64_t>());
    if (value.is_number()) return Value(value.get<double>());
    if (value.is_null()) return Value();
    throw std::invalid_argument("a JSON list or object cannot be stored in one column");
}

std::string print_plate_url(std::int64_t print_id) {
    return "/api/prints/" + std::to_string(print_id) + "/plate-preview";
}

std::string file_plate_url(std::int64_t file_id, std::size_t place) {
    return "/api/files/" + std::to_string(file_id) + "/plate-preview/" + std::to_string(place);
}

// The keys keep the order of the rows, so an index that pair_records returns for a key is also the
// index of its row.
std::vector<PrintRowKey> row_keys(const std::vector<core::sqlite::Row>& rows) {
    std::vector<PrintRowKey> keys;
    keys.reserve(rows.size());
    for (const auto& row : rows) {
        keys.push_back({row["id"].as_int(), is_truthy(row["embedded_in_3mf"]),
                        number_or_zero(row["gcode_version"]), row["printed_at"].lenient_text()});
    }
    return keys;
}

Json newest_first(const Json& print_data) {
    const auto prints = print_data.find("prints");
    // Print data without "prints", or with a false value there such as null, gives an empty list;
    // a true value that is no list throws.
    if (prints == print_data.end() || !core::config::is_truthy(*prints)) return Json::array();
    if (!prints->is_array()) throw std::runtime_error("\"prints\" of the print log is not a list");
    Json records = Json::array();
    // The stored list is walked backwards: A, B, C becomes C, B, A, and place 0 is C.
    for (auto it = prints->rbegin(); it != prints->rend(); ++it) {
        if (!it->is_object()) throw std::runtime_error("a print record is not a JSON object");
        records.push_back(*it);
    }
    return records;
}

void add_gcode_layer_height(Json& record) {
    // A "layer_height_gcode" that is already there is kept, so calling this twice changes nothing.
    if (record.contains("layer_height") && !record.contains("layer_height_gcode")) {
        record["layer_height_gcode"] = record["layer_height"];
    }
}

}  // namespace routes::prints
