/*
 * Implements the shared checks on what a run leaves behind: staged files, picture size and process
 * state.
 */
#include "scanner/renderer/renderer_fixture.h"

#include "platform/paths.h"

namespace renderer_test {

std::vector<std::string> staging_leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(platform::private_temp_dir())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("brml_")) names.push_back(name);
    }
    return names;
}

std::pair<unsigned, unsigned> png_size(const fs::path& path) {
    const std::string bytes = read_file(path);
    // Signature 8, chunk length 4, type 4, width 4 and height 4 make 24 bytes.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
    auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

bool process_ended(const std::string& pid) {
    const std::string stat = read_file("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    // The program name stands in parentheses and may hold some itself, so the last one is sought;
    // the state letter follows after a space.
    const auto paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
}

}  // namespace renderer_test
