/*
 * Serves the geometry of one 3MF model in two forms. Both handlers first resolve the id through
 * model_path, which turns a missing file or wrong type into an HTTP error. The XML form is built
 * in this process: the model members are read within size limits, cut into object spans and framed
 * as one document. The binary form is left to a lumrender child process, whose exit code and
 * output size decide between answer and error.
 */
#include "routes/files/viewer_data.h"

#include <fcntl.h>

#include <algorithm>
#include <filesystem>

#include "core/config.h"
#include "core/database.h"
#include "core/zip_archive.h"
#include "http/response.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "routes/library_file.h"
#include "scanner/threemf/xml_namespaces.h"
#include "util/unicode_class.h"
#include "util/utf8.h"

namespace routes::files {

namespace {

namespace fs = std::filesystem;
using core::zip_archive::Failure;
using core::zip_archive::ZipError;

[[noreturn]] void fail(int status, const std::string& detail) {
    throw http::HttpError(status, detail);
}

// The stored path of the row when it is there and names a 3MF file.
fs::path model_path(std::int64_t file_id) {
    const core::sqlite::Row row = library_file_or_404(file_id, "filepath, filename");
    const auto& filepath = row["filepath"];
    // A value that isn't text becomes an empty path and ends in the same 404 as a missing file.
    const std::string text =
        filepath.type() == core::sqlite::Value::Type::Text ? filepath.as_text() : "";
    std::error_code ec;
    // System calls end a path at its first NUL, so a text containing one would name a different
    // file than the one stored. With ec, a failed lookup counts as missing and doesn't throw.
    if (text.empty() || text.find('\0') != std::string::npos || !fs::exists(text, ec)) {
        fail(404, "Datei nicht mehr vorhanden");
    }
    if (util::ascii_lower(fs::path(text).extension().string()) != ".3mf")
        fail(400, "Keine 3MF-Datei");
    return text;
}

// Sorting by bytes makes the output independent of the archive's own order: "3D/3dmodel.model"
// comes before "3D/Objects/a.model".
std::vector<std::string> model_members(const core::zip_archive::ZipReader& zip) {
    std::vector<std::string> names;
    for (const std::string& name : zip.names()) {
        if (util::ascii_lower(name).ends_with(".model")) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> kept_objects(const fs::path& path) {
    std::vector<std::string> objects;
    try {
        const core::zip_archive::ZipReader zip(path);
        std::uint64_t read_in_all = 0;
        for (const std::string& name : model_members(zip)) {
            // Dereferenced without a test because the name was just listed by the same archive.
            const std::size_t index = *zip.find(name);
            const std::uint64_t recorded = zip.recorded_size(index);
            // Members over a limit are skipped, not refused, and smaller ones after them can still
            // fit. With eleven members of 50 MiB, ten are read (500 MiB), the eleventh would make
            // 550 and is left out, yet a later one of 12 MiB reaches exactly 512 and is read. The
            // first test also keeps the sum from overflowing.
            if (recorded > MAX_MODEL_SIZE || read_in_all + recorded > kMaxModelBytesInAll) continue;
            read_in_all += recorded;
            // The reader stops at the recorded size: a member that inflates to
            // more is refused as damaged, whatever its header claims.
            const std::string text =
                scanner::threemf::stripped_model_text(zip.read(index, MAX_MODEL_SIZE));
            for (std::string& object : mesh_objects(text)) objects.push_back(std::move(object));
        }
    } catch (const ZipError& e) {
        // Only damage is blamed on the file with a 400; other archive failures travel on
        // unchanged.
        if (e.failure() == Failure::damaged) fail(400, "Ungültige 3MF-Datei");
        throw;
    }
    return objects;
}

}  // namespace

// A plain text scan, not an XML parse. It stops at the first object without an end and returns
// those found before it.
std::vector<std::string> mesh_objects(std::string_view text) {
    std::vector<std::string> objects;
    std::size_t pos = 0;
    while (true) {
        const std::size_t start = text.find("<object", pos);
        if (start == std::string_view::npos) break;
        const std::size_t tag_end = text.find('>', start + 7);
        if (tag_end == std::string_view::npos) break;
        const std::size_t close = text.find("</object>", tag_end + 1);
        if (close == std::string_view::npos) break;
        // The 9 is the length of "</object>". With start 10 and close 100 the span is 99
        // characters, 10 to 108, and the search resumes at 109.
        const std::string_view object = text.substr(start, close + 9 - start);
        // Drops objects without a mesh of their own, such as those built only from components. The
        // match is literal, so "<m:mesh>" would not count.
        if (object.find("<mesh>") != std::string_view::npos &&
            object.find("<vertex") != std::string_view::npos) {
            objects.emplace_back(object);
        }
        pos = close + 9;
    }
    return objects;
}

http::Response api_model_xml(std::int64_t file_id) {
    const std::vector<std::string> objects = kept_objects(model_path(file_id));
    if (objects.empty()) fail(404, "Keine Mesh-Daten in der 3MF-Datei");
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model>\n<resources>\n";
    for (std::size_t i = 0; i < objects.size(); ++i) xml += (i == 0 ? "" : "\n") + objects[i];
    xml += "\n</resources>\n</model>";
    return http::Response::bytes(std::move(xml), "application/xml");
}

http::Response api_model_bin(std::int64_t file_id) {
    const fs::path model = model_path(file_id);
    const fs::path program = core::config::APP_DIR() / "lumrender";
    if (!fs::exists(program)) {
        fail(500,
             "lumrender Binary nicht gefunden \u2014 Renderer bauen: cmake --build --preset "
             "release --target lumrender");
    }
    // The child reads the model from this descriptor as its standard input and needs no path. The
    // descriptor must stay open until run_process returns; O_CLOEXEC keeps it from being inherited
    // by other programs.
    const platform::UniqueFd input(::open(model.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input)
        throw fs::filesystem_error("cannot open", model,
                                   std::error_code(errno, std::generic_category()));
    platform::ProcessOptions options;
    options.argv = {program.string(), "--parse-3mf", "--max-bytes",
                    std::to_string(kMaxModelBinBytes)};
    options.stdin_fd = input.get();
    options.timeout = std::chrono::seconds(30);
    const platform::ProcessResult run = platform::run_process(options);
    // Must come before the general exit code test, which would turn this code into a 500. The size
    // is checked here too, in case the child exceeds the limit it was given.
    if (run.exit_code == kModelBinTooLargeExit || run.out.size() > kMaxModelBinBytes) {
        fail(413, "Modell zu groß für die 3D-Ansicht (mehr als " +
                      std::to_string(kMaxModelBinBytes >> 20) + " MiB Mesh-Daten)");
    }
    if (run.exit_code != 0) {
        // The child's error output may hold invalid UTF-8; it is decoded with replacement before
        // it enters the message.
        fail(500, "lumrender --parse-3mf fehlgeschlagen: " +
                      std::string(util::strip_unicode_space(util::decode_utf8_replace(run.err))));
    }
    // A successful exit with fewer than four bytes still counts as no output.
    if (run.out.size() < 4) fail(500, "lumrender --parse-3mf: leere Ausgabe");
    // The server sends the body's length as Content-Length.
    return http::Response::bytes(run.out, "application/octet-stream");
}

}  // namespace routes::files
