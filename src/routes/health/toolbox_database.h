// The toolbox's database tools: a check that counts unprocessed and
// unreadable rows, orphans and duplicate groups; a clean-up of unreadable
// rows and orphans in one transaction; and the compaction (VACUUM).
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// GET /api/toolbox/db-check
http::Response api_toolbox_db_check(http::Request& req);
// POST /api/toolbox/db-cleanup
http::Response api_toolbox_db_cleanup(http::Request& req);
// POST /api/toolbox/vacuum: sizes of the database and its write-ahead log
// before and after, in MiB with one decimal.
http::Response api_toolbox_vacuum(http::Request& req);

}  // namespace routes::health
