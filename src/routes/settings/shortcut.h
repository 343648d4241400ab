// The desktop shortcut that starts Brimlow: a desktop entry "brimlow.desktop"
// on the user's desktop that runs the installed launcher, with the web
// interface's icon as a 256 x 256 PNG when it can be made.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace routes::settings {

// One argument of an Exec line, quoted by the desktop entry rules and then
// escaped as a string value ("\" doubled, "%" doubled).
std::string desktop_exec_argument(std::string_view argument);

// A string value of a desktop entry: backslash, line breaks and tabs escaped.
std::string desktop_string_value(std::string_view value);

// The file's lines: Exec runs `<prefix>/brimlow`, Path is the prefix, and an
// Icon line only when icon holds a path.
std::string desktop_entry_text(const std::filesystem::path& prefix,
                               const std::optional<std::filesystem::path>& icon);

// "icon.png" of the web interface folder, made once from "favicon.svg" by
// rsvg-convert (5 s); nothing when it is missing and cannot be made.
std::optional<std::filesystem::path> _ensure_icon_png();

// Writes brimlow.desktop (mode 0755) into the desktop folder for the
// installation at prefix and returns its path. Throws HttpError 500.
std::string _create_shortcut_linux(const std::filesystem::path& desktop,
                                   const std::filesystem::path& prefix);

// The installation folder of the running program: the folder above "app",
// which holds the launcher (the build tree is laid out the same way).
std::filesystem::path installation_prefix();

// {"created": true, "path": ...}; HttpError 500 when the desktop is missing or
// the entry cannot be written.
nlohmann::ordered_json api_create_shortcut();

}  // namespace routes::settings
