// The folder browser's directory listing: the subdirectories of one
// directory (links to folders included, dot-named and a few system folder
// names left out), in case-insensitive name order, without counts.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace routes::browse {

// {"current", "parent", "items"} for the directory (the home folder for the
// empty text). Throws http::HttpError 404 "Pfad nicht gefunden: ", 400
// "Kein Ordner: ", 403 "Zugriff verweigert: " (each with the path as asked)
// or 500 "Fehler beim Lesen: " with the system's error text.
nlohmann::ordered_json api_browse(const std::string& path);

}  // namespace routes::browse
