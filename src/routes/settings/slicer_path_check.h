// The settings' guard against slicer entries that would start a shell or a
// script interpreter instead of a slicer: the program's stem is compared with
// a fixed list of such names.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace routes::settings {

// The lower-cased last component of the path ("/" and "\" both separate)
// without its last extension; a "." that is the component's first or last
// character starts no extension.
std::string program_stem(std::string_view path);

// True when the stem is one of the blocked names, or one of them followed by
// "." or "-" ("pwsh-preview", "node.cmd").
bool is_blocked_stem(std::string_view stem);

// The stem of the first entry whose "path" is refused; entries that are not
// objects, or whose "path" is missing, null, empty or not text, are not
// checked. Nothing when every entry passes or slicers is not a list.
std::optional<std::string> first_refused_slicer(const nlohmann::ordered_json& slicers);

}  // namespace routes::settings
