// What the stand-in child of the supervisor tests (tests/supervisor/fake_child)
// leaves beside its program: the messages it received, one JSON line each.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

namespace e2e {

// The messages of a "<name>.received" file so far; none when it is missing.
std::vector<nlohmann::ordered_json> received(const std::filesystem::path& file);

}  // namespace e2e
