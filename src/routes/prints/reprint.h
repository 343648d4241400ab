// Reprints: archived G-code of a print, or of a position in a model's
// archive, written to a file of the user's reprint folder and handed to a
// configured slicer, started detached.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::prints {

// POST /api/prints/{print_id}/reprint (body ReprintBody)
http::Response api_reprint(http::Request& req);
// POST /api/files/{file_id}/reprint (body FileReprintBody)
http::Response api_file_reprint(http::Request& req);

// The slicer's command line: the program, then the words of its "args"
// (default "{file}") split as a shell splits them, each word that is
// exactly "{file}" replaced by the G-code file. Throws
// util::ShellSplitError, and std::invalid_argument for "args" that is no text.
std::vector<std::string> slicer_command(const nlohmann::ordered_json& slicer,
                                        const std::string& program, const std::string& file);

}  // namespace routes::prints
