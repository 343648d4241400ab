#include "routes/prints.h"

#include <exception>
#include <nlohmann/json.hpp>

#include "core/tee.h"
#include "http/router.h"
#include "routes/prints/add_print.h"
#include "routes/prints/filament_colors.h"
#include "routes/prints/history.h"
#include "routes/prints/pending.h"
#include "routes/prints/plate_preview.h"
#include "routes/prints/print_update.h"
#include "routes/prints/reprint.h"
#include "routes/prints/reprint_files.h"
#include "routes/prints/upload.h"

namespace routes::prints {

namespace {

using http::field;
using http::integer;
using http::number;
using http::text;

// An upload holds the whole G-code once: no more than the archive may hold,
// and room for the form around it.
constexpr std::size_t kMaxUploadBytes = (512u << 20) + (1u << 20);

const http::Model& AddPrintBody() {
    static const http::Model model("AddPrintBody",
                                   {
                                       field("printer", text(), ""),
                                       field("slicer", text(), ""),
                                       field("status", text(), "printed"),
                                       field("material", text(), ""),
                                       field("layer_height", number(), 0.0),
                                       field("infill", number(), 0.0),
                                       field("duration_min", number(), 0.0),
                                       field("notes", text(), ""),
                                       field("printed_at", text().nullable(), nullptr),
                                       field("gcode_path", text(), ""),
                                       field("plate_thumbnail", text(), ""),
                                       field("printer_model", text(), ""),
                                       field("slicer_version", text(), ""),
                                       field("nozzle_diameter", number(), 0.0),
                                       field("filament_type", text(), ""),
                                       field("filament_color", text(), ""),
                                       field("filament_length_mm", number(), 0.0),
                                       field("filament_weight_g", number(), 0.0),
                                       field("estimated_time_min", number(), 0.0),
                                       field("total_layers", integer(), 0),
                                       field("max_z_height", number(), 0.0),
                                       field("layer_height_gcode", number(), 0.0),
                                       field("wall_loops", integer(), 0),
                                       field("infill_pattern", text(), ""),
                                       field("support_enabled", integer(), 0),
                                       field("bed_type", text(), ""),
                                       field("print_profile", text(), ""),
                                       field("outer_wall_speed", number(), 0.0),
                                       field("inner_wall_speed", number(), 0.0),
                                       field("travel_speed", number(), 0.0),
                                       field("retraction_length", number(), 0.0),
                                       field("acceleration", number(), 0.0),
                                       field("nozzle_temp", number(), 0.0),
                                       field("object_count", integer(), 0),
                                       field("metadata_json", text(), "{}"),
                                   });
    return model;
}

const http::Model& CreatePendingBody() {
    static const http::Model model("CreatePendingBody",
                                   {
                                       field("file_id", integer().nullable(), nullptr),
                                       field("slicer_name", text(), ""),
                                       field("thumb_url", text(), ""),
                                   });
    return model;
}

const http::Model& UpdatePrintBody() {
    static const http::Model model("UpdatePrintBody", {
                                                          field("notes", text(), ""),
                                                          field("status", text(), "printed"),
                                                          field("material", text(), ""),
                                                      });
    return model;
}

const http::Model& ReprintBody() {
    static const http::Model model("ReprintBody",
                                   {
                                       field("slicer_index", integer().nullable(), nullptr),
                                   });
    return model;
}

const http::Model& FileReprintBody() {
    static const http::Model model("FileReprintBody",
                                   {
                                       field("version_index", integer(), 0),
                                       field("slicer_index", integer().nullable(), nullptr),
                                   });
    return model;
}

// What the module does once when it loads: the colour table, and the
// reprint files of earlier days cleared away.
void load_module() {
    load_bambu_filament_colors();
    try {
        remove_old_reprint_files();
    } catch (const std::exception& error) {
        core::tee::write_stderr_line(std::string("  ⚠ Reprint-Ordner: ") + error.what());
    }
}

}  // namespace

void add_routes(http::Router& router) {
    load_module();
    router.get("/api/files/{file_id}/prints", api_get_prints).path_param("file_id", integer());
    router.del("/api/prints/{print_id}", api_delete_print).path_param("print_id", integer());
    router.post("/api/files/{file_id}/prints", api_add_print)
        .path_param("file_id", integer())
        .body(AddPrintBody());
    router.post("/api/prints/pending", api_create_pending).body(CreatePendingBody());
    router.get("/api/prints/pending", api_list_pending);
    router.del("/api/prints/pending/{pending_id}", api_delete_pending)
        .path_param("pending_id", integer());
    router.post("/api/prints/{print_id}/upload-gcode", api_upload_gcode)
        .path_param("print_id", integer())
        .form_file("file")
        .max_body_bytes(kMaxUploadBytes);
    router.get("/api/prints/{print_id}/gcode-meta", api_gcode_meta)
        .path_param("print_id", integer());
    router.patch("/api/prints/{print_id}", api_update_print)
        .path_param("print_id", integer())
        .body(UpdatePrintBody());
    router.post("/api/prints/{print_id}/reprint", api_reprint)
        .path_param("print_id", integer())
        .body(ReprintBody());
    router.post("/api/files/{file_id}/reprint", api_file_reprint)
        .path_param("file_id", integer())
        .body(FileReprintBody());
    router.get("/api/files/{file_id}/print-data", api_file_print_data)
        .path_param("file_id", integer());
    router.get("/api/files/{file_id}/plate-preview/{index}", api_file_plate_preview)
        .path_param("file_id", integer())
        .path_param("index", integer());
    router.get("/api/prints/{print_id}/plate-preview", api_plate_preview)
        .path_param("print_id", integer());
    router.get("/api/prints/archived", api_prints_archived);
}

}  // namespace routes::prints
