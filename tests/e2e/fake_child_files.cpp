/*
 * Parses the whole record anew on each call, so a polling caller gets every message again, in file
 * order.
 */
#include "e2e/fake_child_files.h"

#include <fstream>
#include <string>

namespace e2e {

std::vector<nlohmann::ordered_json> received(const std::filesystem::path& file) {
    std::vector<nlohmann::ordered_json> messages;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        messages.push_back(nlohmann::ordered_json::parse(line));
    }
    return messages;
}

}  // namespace e2e
