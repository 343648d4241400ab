// Request-body models: the declared members of a JSON body with their types
// and defaults. Validation fills left-out members with their defaults, drops
// members the model does not declare, keeps which members were sent (so a
// route can tell "left out" from "sent as null"), and collects every misfit
// as a 422 entry located at ["body", member, ...].
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/params.h"

namespace http {

class Field {
  public:
    // A required member.
    Field(std::string name, Type type);
    // A member that may be left out and then takes default_value.
    Field(std::string name, Type type, const Json& default_value);

    const std::string& name() const { return name_; }
    const Type& type() const { return type_; }
    bool required() const { return default_ == nullptr; }
    const Json& default_value() const { return *default_; }

  private:
    std::string name_;
    Type type_;
    std::shared_ptr<const Json> default_;
};

// field("name", text()) is required; field("name", text(), "") has a default.
Field field(std::string name, Type type);
Field field(std::string name, Type type, const Json& default_value);

class Model {
  public:
    Model(std::string name, std::vector<Field> fields);
    const std::string& name() const { return name_; }
    const std::vector<Field>& fields() const { return fields_; }

  private:
    std::string name_;
    std::vector<Field> fields_;
};

struct ValidatedObject {
    Json value;                     // every declared member, in declaration order
    std::vector<std::string> sent;  // the members the client sent
};

// Checks input against the model; loc is where the object sits (["body"]).
// Nothing, with entries appended to errors, when it does not fit.
std::unique_ptr<ValidatedObject> validate_model(const Model& model, const Json& input,
                                                const Json& loc, std::vector<Json>& errors);

}  // namespace http
