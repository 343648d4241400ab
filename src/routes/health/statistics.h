// The dashboard's figures: key figures of the library and the data of all
// charts (formats, ratings, categories, colours, tags, indexing per week,
// materials, most printed models, prints per month, duplicates).
#pragma once

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// GET /api/stats/kpi
http::Response api_stats_kpi(http::Request& req);
// GET /api/stats/charts
http::Response api_stats_charts(http::Request& req);

}  // namespace routes::health
