/*
 * Connects the slicer URLs to their handlers. For the two POST routes the binder takes the file id
 * from the path and the indexes from the JSON body, and the request models declare the types of
 * those body fields. The models are built once and shared by later calls.
 */
#include "routes/slicers.h"

#include <nlohmann/json.hpp>

#include "http/binder.h"
#include "http/router.h"
#include "routes/slicers/object_export.h"
#include "routes/slicers/slicer_launch.h"

namespace routes::slicers {

namespace {

// An omitted slicer_index means 0. The field name has to match the one given to body_int in
// add_routes, and the same holds for the model below.
const http::Model& SlicerRequest() {
    static const http::Model model("SlicerRequest",
                                   {http::field("slicer_index", http::integer(), 0)});
    return model;
}

const http::Model& SlicerObjectRequest() {
    static const http::Model model("SlicerObjectRequest",
                                   {http::field("slicer_index", http::integer(), 0),
                                    http::field("object_index", http::integer(), 0)});
    return model;
}

}  // namespace

void add_routes(http::Router& router) {
    // Not forced: the cached detection is answered when there is one.
    router.get("/api/slicers/detect", http::json_answer([] { return detect_all_slicers(); }));
    router.get("/api/slicers/detect-status", http::json_answer(detection_status));
    // The name file_id appears in the pattern, in path_int and in path_param, and all three must
    // agree.
    router
        .post("/api/files/{file_id}/open-slicer",
              http::json_answer(api_open_slicer, http::path_int("file_id"),
                                http::body_int("slicer_index")))
        .path_param("file_id", http::integer())
        .body(SlicerRequest());
    router
        .post("/api/files/{file_id}/open-slicer-object",
              http::json_answer(api_open_slicer_object, http::path_int("file_id"),
                                http::body_int("slicer_index"), http::body_int("object_index")))
        .path_param("file_id", http::integer())
        .body(SlicerObjectRequest());
}

}  // namespace routes::slicers
