// The dashboard's figures: key figures of the library and the data of all
// charts (formats, ratings, categories, colours, tags, indexing per week,
// materials, most printed models, prints per month, duplicates).
#pragma once

#include <functional>

namespace http {
class Request;
class Response;
}  // namespace http

namespace routes::health {

// GET /api/stats/kpi
http::Response api_stats_kpi(http::Request& req);
// GET /api/stats/charts
http::Response api_stats_charts(http::Request& req);

// For tests: `pause` runs in every charts answer between the ranking of the
// most printed files and the reading of their names, where another process
// may remove one of them; an empty function (the default) for none.
void set_charts_ranking_pause(std::function<void()> pause);

}  // namespace routes::health
