#include "routes/slicers.h"

#include <nlohmann/json.hpp>

#include "http/router.h"
#include "routes/slicers/object_export.h"
#include "routes/slicers/slicer_launch.h"

namespace routes::slicers {

namespace {

const http::Model& SlicerRequest() {
    static const http::Model model("SlicerRequest",
                                   {http::field("slicer_index", http::integer(), 0)});
    return model;
}

http::Response api_detect_slicers(http::Request&) {
    return http::Response::json(detect_all_slicers());
}

http::Response api_detect_slicers_status(http::Request&) {
    return http::Response::json(detection_status());
}

http::Response open_slicer(http::Request& req) {
    return http::Response::json(
        api_open_slicer(req.path_int("file_id"), req.body()["slicer_index"].get<std::int64_t>()));
}

const http::Model& SlicerObjectRequest() {
    static const http::Model model("SlicerObjectRequest",
                                   {http::field("slicer_index", http::integer(), 0),
                                    http::field("object_index", http::integer(), 0)});
    return model;
}

http::Response open_slicer_object(http::Request& req) {
    const http::Json& body = req.body();
    return http::Response::json(api_open_slicer_object(req.path_int("file_id"),
                                                       body["slicer_index"].get<std::int64_t>(),
                                                       body["object_index"].get<std::int64_t>()));
}

}  // namespace

void add_routes(http::Router& router) {
    router.get("/api/slicers/detect", api_detect_slicers);
    router.get("/api/slicers/detect-status", api_detect_slicers_status);
    router.post("/api/files/{file_id}/open-slicer", open_slicer)
        .path_param("file_id", http::integer())
        .body(SlicerRequest());
    router.post("/api/files/{file_id}/open-slicer-object", open_slicer_object)
        .path_param("file_id", http::integer())
        .body(SlicerObjectRequest());
}

}  // namespace routes::slicers
