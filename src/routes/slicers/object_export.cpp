/*
 * Serves a request to open one object of a 3MF file: it checks the slicer, the database row, the
 * file and its type, then reads the mesh, writes it as STL and starts the slicer on the result.
 * The cheap checks come first, so no archive is parsed and no file is written for a request that
 * fails one of them. The helpers turn failures in reading the mesh and writing the export into
 * HttpError with a fitting status.
 */
#include "routes/slicers/object_export.h"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/database.h"
#include "core/zip_archive.h"
#include "http/response.h"
#include "routes/slicers/object_mesh.h"
#include "routes/slicers/slicer_launch.h"
#include "routes/slicers/stl_export.h"
#include "util/json_text.h"

namespace routes::slicers {

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A null path or type is stored as "" and so fails the later checks for existence and type;
// tmf_objects keeps null apart, and object_name handles it.
struct ModelRow {
    std::string filepath;
    std::string file_type;
    std::optional<std::string> tmf_objects;
};

std::optional<ModelRow> model_row(std::int64_t file_id) {
    return core::database::db_session([&](core::database::Connection& conn) {
        const auto rows = conn.execute(
            "SELECT filepath, file_type, tmf_objects FROM stl_files WHERE id = ?", {file_id});
        if (rows.empty()) return std::optional<ModelRow>();
        // Returns the column's text as an optional of its own, since the rows live only until the
        // session's function returns.
        const auto text = [&](std::size_t column) {
            const core::sqlite::Value& value = rows[0][column];
            return value.is_null() ? std::optional<std::string>() : value.as_text();
        };
        return std::optional<ModelRow>(
            ModelRow{text(0).value_or(""), text(1).value_or(""), text(2)});
    });
}

// The stored name of the object, else "Object_<index>".
Json object_name(const std::optional<std::string>& tmf_objects, std::int64_t object_index) {
    // Null and empty text are replaced by "[]" before parsing, and a value that is no array is
    // dropped below, so both end in the generated name.
    Json objects = util::json_loads(tmf_objects && !tmf_objects->empty() ? *tmf_objects : "[]");
    if (!objects.is_array()) objects = Json::array();
    // With two stored objects, index 1 takes the second name, while 2 or -1 falls through to
    // "Object_2" or "Object_-1".
    if (object_index >= 0 && static_cast<std::uint64_t>(object_index) < objects.size()) {
        return objects[static_cast<std::size_t>(object_index)].at("name");
    }
    return "Object_" + std::to_string(object_index);
}

// The ZipError handler stands before the general one because it tells a damaged archive (400) from
// other failures (500). A mesh that is missing and one without vertices or triangles give the same
// 404.
ObjectMesh object_mesh(const std::string& filepath, std::int64_t object_index) {
    std::optional<ObjectMesh> mesh;
    try {
        mesh = find_object_mesh(filepath, object_index);
    } catch (const core::zip_archive::ZipError& e) {
        if (e.failure() == core::zip_archive::Failure::damaged) {
            throw http::HttpError(400, std::string("Ungültiges 3MF-Archiv"));
        }
        throw http::HttpError(500, std::string("3MF-Parsing fehlgeschlagen: ") + e.what());
    } catch (const std::exception& e) {
        throw http::HttpError(500, std::string("3MF-Parsing fehlgeschlagen: ") + e.what());
    }
    if (!mesh || mesh->vertices.empty() || mesh->triangles.empty()) {
        throw http::HttpError(
            404, "Objekt " + std::to_string(object_index) + " nicht gefunden oder leer");
    }
    // *mesh is not a plain local variable, so without std::move the return would copy both
    // vectors.
    return std::move(*mesh);
}

// A model "/m/box.3mf" gives "box_", then the object name as safe_object_name returns it, then
// ".stl". The STL conversion runs inside the try as well, so its exceptions also become a 500.
fs::path write_object_file(const ObjectMesh& mesh, const std::string& filepath,
                           const std::string& name) {
    const fs::path folder = export_folder();
    const std::string file_name =
        fs::path(filepath).stem().string() + "_" + safe_object_name(name) + ".stl";
    try {
        write_export(folder, file_name, stl_bytes(mesh, name));
    } catch (const std::exception& e) {
        throw http::HttpError(500, std::string("STL-Export fehlgeschlagen: ") + e.what());
    }
    return folder / file_name;
}

}  // namespace

Json api_open_slicer_object(std::int64_t file_id, std::int64_t slicer_index,
                            std::int64_t object_index) {
    const Json slicers = configured_slicers();
    if (slicers.empty()) throw http::HttpError(400, std::string("Kein Slicer konfiguriert."));
    // entry refers into slicers, which must therefore stay alive and unchanged until the reply is
    // built.
    const Json& entry = chosen_slicer(slicers, slicer_index);
    const std::string slicer_path = existing_slicer_path(entry);

    const std::optional<ModelRow> row = model_row(file_id);
    if (!row) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    std::error_code ec;
    if (!fs::exists(row->filepath, ec)) {
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    }
    if (row->file_type != "3mf") {
        throw http::HttpError(400, std::string("Nur für 3MF-Dateien verfügbar"));
    }
    // The same index is used on the stored list and on the mesh-owning objects in the archive, so
    // name and mesh belong together only while both are numbered alike.
    const Json name = object_name(row->tmf_objects, object_index);
    // Borrows the string held inside name, so name must outlive name_text.
    const std::string& name_text = name.get_ref<const std::string&>();
    const ObjectMesh mesh = object_mesh(row->filepath, object_index);
    const fs::path exported = write_object_file(mesh, row->filepath, name_text);
    start_slicer(entry, slicer_path, exported.string());
    return Json{{"opened", exported.string()}, {"slicer", entry.at("name")}, {"object_name", name}};
}

}  // namespace routes::slicers
