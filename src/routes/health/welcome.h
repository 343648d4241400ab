// The welcome screen's sidebar in one answer: new files, files without a
// category, files viewed last, the library folders with their file counts
// and two library totals.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace core::sqlite {
class Row;
}
namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// The file card of one result row; "filesize", "created_at" and
// "last_viewed_at" are null when the row's query did not select the column.
nlohmann::ordered_json _file_dict(const core::sqlite::Row& row);

// GET /api/welcome-data
http::Response api_welcome_data(http::Request& req);

}  // namespace routes::health
