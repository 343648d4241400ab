// The interface languages (one language file per language in the web
// interface's "lang" folder) and the flag that the first-run setup is done.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace routes::settings {

// [{"code", "name"}, ...] in the order of the file names in lower case: each
// from the file's "_meta" object, the file's stem for what it lacks or for a
// file that cannot be read or is not JSON. Throws std::runtime_error for a
// file whose text is not UTF-8, whose top level or "_meta" is no object.
nlohmann::ordered_json api_get_languages();

// Stores "setup_complete": true (the file is written every time).
void api_setup_complete();

}  // namespace routes::settings
