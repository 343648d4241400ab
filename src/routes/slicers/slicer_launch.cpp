/*
 * Starts a configured slicer on a file: the settings give the list, an index picks the entry, its
 * path is checked, and its argument template is turned into an argument vector for a detached
 * process. The steps are separate functions because the export of single objects uses them too,
 * with a file of its own. Failed checks and failed starts leave as HttpError.
 */
#include "routes/slicers/slicer_launch.h"

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/database.h"
#include "http/response.h"
#include "platform/file_ops.h"
#include "platform/process.h"
#include "util/shell_words.h"

namespace routes::slicers {

namespace {

using Json = nlohmann::ordered_json;

// A bare program name would be looked up on PATH: the configured file is
// meant, relative to the working folder.
std::string as_program_path(const std::string& path) {
    return path.find('/') == std::string::npos ? "./" + path : path;
}

// A missing row and a null path both give nothing, so the caller answers both with the same 404.
std::optional<std::string> library_file_path(std::int64_t file_id) {
    return core::database::db_session([&](core::database::Connection& conn) {
        const auto rows = conn.execute("SELECT filepath FROM stl_files WHERE id = ?", {file_id});
        if (rows.empty() || rows[0][0].is_null()) return std::optional<std::string>();
        return std::optional<std::string>(rows[0][0].as_text());
    });
}

}  // namespace

std::vector<std::string> slicer_command(const std::string& slicer_path,
                                        const std::string& args_template, const std::string& file) {
    std::vector<std::string> argv = {slicer_path};
    // The template is split before the path is put in, so a path with spaces stays one argument:
    // "--open {file}" with "/m/my box.stl" gives three elements, program included. A token such as
    // "--in={file}" is no exact match and stays as it is.
    for (std::string& token : util::shell_split(args_template)) {
        argv.push_back(token == "{file}" ? file : std::move(token));
    }
    return argv;
}

Json configured_slicers() {
    const Json cfg = core::config::load_config();
    const auto found = cfg.find("slicers");
    if (found == cfg.end() || !found->is_array()) return Json::array();
    return *found;
}

// Returns a reference into slicers, so the list must outlive it. With two entries, -1 and 5 both
// give entry 0; an empty list makes at() throw, hence the callers' check beforehand.
const Json& chosen_slicer(const Json& slicers, std::int64_t index) {
    const bool inside = index >= 0 && static_cast<std::uint64_t>(index) < slicers.size();
    return slicers.at(inside ? static_cast<std::size_t>(index) : 0);
}

std::string existing_slicer_path(const Json& entry) {
    std::string path;
    // The type checks keep an entry that is no object, or whose path is no text, from raising a
    // JSON error here.
    if (entry.is_object() && entry.contains("path") && entry["path"].is_string()) {
        path = entry["path"].get<std::string>();
    }
    if (!platform::is_present(path)) throw http::HttpError(404, "Slicer nicht gefunden: " + path);
    return path;
}

void start_slicer(const Json& entry, const std::string& slicer_path, const std::string& file) {
    try {
        // A missing "args" means the file is the only argument; a null or a number is present but
        // no text, and ends in the 500 below.
        const Json args = entry.value("args", Json("{file}"));
        if (!args.is_string()) throw std::runtime_error("\"args\" is no text");
        std::vector<std::string> argv = slicer_command(slicer_path, args.get<std::string>(), file);
        argv.front() = as_program_path(argv.front());
        platform::start_detached(argv);
    } catch (const std::exception& e) {
        throw http::HttpError(500, std::string("Slicer-Start fehlgeschlagen: ") + e.what());
    }
}

Json api_open_slicer(std::int64_t file_id, std::int64_t slicer_index) {
    const Json slicers = configured_slicers();
    if (slicers.empty()) {
        throw http::HttpError(
            400, std::string("Kein Slicer konfiguriert. Bitte in Einstellungen hinzufügen."));
    }
    // The empty list has to be refused before this call, and entry stays valid only as long as
    // slicers does.
    const Json& entry = chosen_slicer(slicers, slicer_index);
    const std::optional<std::string> file = library_file_path(file_id);
    if (!file) throw http::HttpError(404, std::string("Datei nicht gefunden"));
    if (!platform::is_present(*file))
        throw http::HttpError(404, std::string("Datei nicht mehr vorhanden"));
    const std::string slicer_path = existing_slicer_path(entry);
    start_slicer(entry, slicer_path, *file);
    return Json{{"opened", *file}, {"slicer", entry.at("name")}};
}

}  // namespace routes::slicers
