// Sending model files to another installation: one file (its bundle posted to
// the peer's import route) or all visible files of a folder, one after the
// other, each hidden locally on request once the peer has imported it. A
// transfer counts only when the peer answers "imported": true.
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::transfer {

// POST /api/export-to-remote {"file_id", "target_url", "target_dir"}
http::Response api_export_to_remote(http::Request& req);

// POST /api/export-folder-to-remote {"folder_path", "target_url", "trash_after"}
http::Response api_export_folder_to_remote(http::Request& req);

}  // namespace routes::transfer
