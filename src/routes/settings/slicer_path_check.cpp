/*
 * Finds the first slicer entry whose program name is on a fixed list of shells and interpreters.
 * Each path is reduced to a lower-case stem, and that stem is compared with the list, whose names
 * must therefore be in lower case.
 */
#include "routes/settings/slicer_path_check.h"

#include <array>
#include <nlohmann/json.hpp>

#include "util/unicode_class.h"

namespace routes::settings {

namespace {

constexpr std::array<std::string_view, 12> _BLOCKED_PREFIXES = {
    "bash", "sh",     "zsh",  "fish", "cmd",  "powershell",
    "pwsh", "python", "node", "ruby", "perl", "php",
};

}  // namespace

// "C:\Tools\Bash.exe" gives "bash", "a.tar.gz" gives "a.tar" and ".profile" stays whole. A path
// ending in a separator gives an empty stem, which matches no listed name.
std::string program_stem(std::string_view path) {
    const std::size_t separator = path.find_last_of("/\\");
    std::string_view name = separator == std::string_view::npos ? path : path.substr(separator + 1);
    const std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0 && dot + 1 != name.size()) {
        name = name.substr(0, dot);
    }
    return util::ascii_lower(name);
}

bool is_blocked_stem(std::string_view stem) {
    for (std::string_view blocked : _BLOCKED_PREFIXES) {
        if (stem == blocked) return true;
        // The length check keeps the index below in range. The separator requirement lets "shaper"
        // pass although it starts with "sh".
        if (stem.size() > blocked.size() && stem.starts_with(blocked) &&
            (stem[blocked.size()] == '.' || stem[blocked.size()] == '-')) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> first_refused_slicer(const nlohmann::ordered_json& slicers) {
    if (!slicers.is_array()) return std::nullopt;
    for (const auto& entry : slicers) {
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        if (path == entry.end() || !path->is_string()) continue;
        const std::string& text = path->get_ref<const std::string&>();
        if (text.empty()) continue;
        std::string stem = program_stem(text);
        if (is_blocked_stem(stem)) return stem;
    }
    return std::nullopt;
}

}  // namespace routes::settings
