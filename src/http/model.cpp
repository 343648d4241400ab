/*
 * Checks a JSON object against a model's declared fields and builds a new object from the
 * converted members. Each member goes through convert_json, which calls validate_model again for a
 * nested model, so the two recurse along the type tree. They share one errors list, to which each
 * level appends with its own location.
 */
#include "http/model.h"

#include <nlohmann/json.hpp>

namespace http {

Field::Field(std::string name, Type type) : name_(std::move(name)), type_(std::move(type)) {}

Field::Field(std::string name, Type type, const Json& default_value)
    : name_(std::move(name)),
      type_(std::move(type)),
      default_(std::make_shared<const Json>(default_value)) {}

Field field(std::string name, Type type) { return Field(std::move(name), std::move(type)); }

Field field(std::string name, Type type, const Json& default_value) {
    return Field(std::move(name), std::move(type), default_value);
}

Model::Model(std::string name, std::vector<Field> fields)
    : name_(std::move(name)), fields_(std::move(fields)) {}

std::unique_ptr<ValidatedObject> validate_model(const Model& model, const Json& input,
                                                const Json& loc, std::vector<Json>& errors) {
    if (!input.is_object()) {
        errors.push_back(validation_error(
            "model_attributes_type", loc,
            "Input should be a valid dictionary or object to extract fields from", input));
        return nullptr;
    }
    auto out = std::make_unique<ValidatedObject>();
    out->value = Json::object();
    // The list may already hold entries from sibling values, so only growth during this call
    // counts as failure.
    const std::size_t errors_before = errors.size();
    for (const Field& f : model.fields()) {
        Json member_loc = loc;
        member_loc.push_back(f.name());
        const auto found = input.find(f.name());
        if (found == input.end()) {
            if (f.required()) {
                // A missing member has no value to show, so the entry carries the whole enclosing
                // object as its input.
                errors.push_back(validation_error("missing", member_loc, "Field required", input));
            } else {
                // Defaults are copied as declared, without conversion or a range check.
                out->value[f.name()] = f.default_value();
            }
            continue;
        }
        out->sent.push_back(f.name());
        if (auto value = convert_json(f.type(), *found, member_loc, errors)) {
            out->value[f.name()] = std::move(*value);
        }
    }
    // A misfit doesn't stop the loop, so one pass reports them all; the partly filled object is
    // dropped here.
    if (errors.size() != errors_before) return nullptr;
    return out;
}

}  // namespace http
