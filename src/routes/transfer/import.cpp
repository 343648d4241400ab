#include "routes/transfer/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/config.h"
#include "core/database.h"
#include "core/startup.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/fd_io.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"
#include "routes/files/file_moves.h"
#include "routes/trash/fault_points.h"
#include "scanner/hashing.h"
#include "scanner/orchestrator/file_status.h"
#include "scanner/orchestrator/row_upsert.h"
#include "util/base64.h"
#include "util/time_text.h"
#include "util/unicode_case.h"

namespace routes::transfer {

namespace {

namespace fs = std::filesystem;
using core::sqlite::Connection;
using core::sqlite::Value;
using Json = nlohmann::ordered_json;

constexpr const char* kImportFolderName = "Importiert";
constexpr const char* kImportLog = "  [LAN-Import] ";

const std::vector<std::string> kCoreTypes = {"stl", "3mf", "obj", "step", "stp", "f3d"};

[[noreturn]] void refuse(const std::string& detail) { throw http::HttpError(400, detail); }

const std::string kTooLongName =
    " zu lang: höchstens " + std::to_string(platform::kMaxNameBytes) + " Bytes";

// A name that keeps a write inside its folder.
bool is_plain_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

std::vector<std::string> subfolder_parts(const std::string& subfolder) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : subfolder + "/") {
        if (c == '/' || c == '\\') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    return parts;
}

// A text member, or fallback when it is absent or null; other types are the sender's fault.
std::string text_member(const Json& meta, const char* key, const std::string& fallback = "") {
    const auto it = meta.find(key);
    if (it == meta.end() || it->is_null()) return fallback;
    if (!it->is_string()) throw std::invalid_argument(std::string("member is no text: ") + key);
    return it->get<std::string>();
}

std::vector<std::string> name_list(const Json& meta, const char* key) {
    std::vector<std::string> names;
    const auto it = meta.find(key);
    if (it == meta.end() || it->is_null()) return names;
    for (const auto& name : it->get<std::vector<std::string>>()) names.push_back(name);
    return names;
}

bool has_image_signature(const std::string& bytes, const std::string& ext) {
    if (ext == ".png") return bytes.rfind("\x89PNG\r\n\x1a\n", 0) == 0;
    if (ext == ".gif") return bytes.rfind("GIF87a", 0) == 0 || bytes.rfind("GIF89a", 0) == 0;
    if (ext == ".webp")
        return bytes.size() >= 12 && bytes.rfind("RIFF", 0) == 0 &&
               bytes.compare(8, 4, "WEBP") == 0;
    return false;
}

// What the members of metadata that the import reads must hold; the others
// are not looked at.
enum class MemberKind {
    text,   // a text; null counts as absent
    value,  // stored as sent: null, true/false, a number or a text
    flag,   // true/false or a number, stored as an integer
    names,  // a list of texts; null counts as absent
};

struct MemberRule {
    const char* key;
    MemberKind kind;
};

constexpr MemberRule kMemberRules[] = {
    {"filename", MemberKind::text},         {"subfolder", MemberKind::text},
    {"file_hash", MemberKind::text},        {"thumbnail_b64", MemberKind::text},
    {"thumbnail_ext", MemberKind::text},    {"file_type", MemberKind::text},
    {"favorite", MemberKind::flag},         {"tags", MemberKind::names},
    {"categories", MemberKind::names},      {"is_binary", MemberKind::value},
    {"triangle_count", MemberKind::value},  {"vertex_count", MemberKind::value},
    {"object_count", MemberKind::value},    {"bbox_x", MemberKind::value},
    {"bbox_y", MemberKind::value},          {"bbox_z", MemberKind::value},
    {"tmf_title", MemberKind::value},       {"tmf_author", MemberKind::value},
    {"tmf_description", MemberKind::value}, {"rating", MemberKind::value},
    {"notes", MemberKind::value},           {"color_label", MemberKind::value},
    {"geometry_parsed", MemberKind::value}, {"mesh_errors", MemberKind::value},
};

bool fits(const Json& value, MemberKind kind) {
    switch (kind) {
        case MemberKind::text:
            return value.is_null() || value.is_string();
        case MemberKind::value:
            return !value.is_array() && !value.is_object();
        case MemberKind::flag:
            return value.is_boolean() || value.is_number();
        case MemberKind::names:
            return value.is_null() || (value.is_array() && std::all_of(value.begin(), value.end(),
                                                                       [](const Json& name) {
                                                                           return name.is_string();
                                                                       }));
    }
    return false;
}

// A member of the wrong type is refused before anything is created: found
// only at the row's write, it left the written file without a row.
void check_member_types(const Json& meta) {
    for (const MemberRule& rule : kMemberRules) {
        const auto it = meta.find(rule.key);
        if (it != meta.end() && !fits(*it, rule.kind))
            refuse(std::string("Ungültiger Wert in metadata: ") + rule.key);
    }
}

struct Incoming {
    std::string filename;
    std::vector<std::string> subfolder;
    std::string file_bytes;
    std::string sent_hash;
    std::optional<std::string> thumbnail_bytes;
    std::string thumbnail_ext = ".png";
    std::string file_type;
};

// Every check and decode before anything is created or written.
Incoming read_bundle(const Json& body) {
    Incoming in;
    const std::string base64 = text_member(body, "file_base64");
    const auto meta_it = body.find("metadata");
    const Json meta = meta_it == body.end() ? Json::object() : *meta_it;
    if (!meta.is_object()) throw std::invalid_argument("metadata is no object");
    check_member_types(meta);
    in.filename = text_member(meta, "filename");
    if (base64.empty() || in.filename.empty())
        refuse("file_base64 und metadata.filename erforderlich");
    if (!is_plain_name(in.filename)) refuse("Ungültiger Dateiname: " + in.filename);
    if (in.filename.size() > platform::kMaxNameBytes) refuse("Dateiname" + kTooLongName);
    in.subfolder = subfolder_parts(text_member(meta, "subfolder"));
    for (const auto& part : in.subfolder) {
        if (!is_plain_name(part)) refuse("Ungültiger Unterordner: " + part);
        if (part.size() > platform::kMaxNameBytes) refuse("Unterordner" + kTooLongName);
    }
    // The import's own folder holds its temporaries, never a received file.
    if (!in.subfolder.empty() && in.subfolder.front() == core::startup::kImportWorkFolderName)
        refuse("Ungültiger Unterordner: " + in.subfolder.front());
    const std::string thumbnail_b64 = text_member(meta, "thumbnail_b64");
    if (!thumbnail_b64.empty()) {
        in.thumbnail_ext = util::to_lower_utf8(text_member(meta, "thumbnail_ext", ".png"));
        const auto bytes = util::b64decode_lenient(thumbnail_b64);
        if (!bytes) throw std::invalid_argument("thumbnail_b64 is no Base64 text");
        if (!has_image_signature(*bytes, in.thumbnail_ext))
            refuse("Ungültiges Vorschaubild: nur PNG, GIF oder WebP");
        in.thumbnail_bytes = *bytes;
    }
    auto file_bytes = util::b64decode_lenient(base64);
    if (!file_bytes) throw std::invalid_argument("file_base64 is no Base64 text");
    in.file_bytes = std::move(*file_bytes);
    in.sent_hash = text_member(meta, "file_hash");
    const std::string type = text_member(meta, "file_type");
    in.file_type = util::to_lower_utf8(type.empty() ? "stl" : type);
    return in;
}

bool register_import_row(const std::string& dirpath) {
    return core::database::db_session([&](Connection& conn) {
        if (!conn.execute("SELECT id FROM library_folders WHERE dirpath = ?", {dirpath}).empty())
            return false;
        try {
            conn.execute(
                "INSERT INTO library_folders (dirpath, name, enabled, added_at, position) "
                "VALUES (?, 'Importiert', 1, datetime('now'), "
                "(SELECT COALESCE(MAX(position),0)+1 FROM library_folders))",
                {dirpath});
            conn.commit();
        } catch (const core::sqlite::IntegrityError&) {
            return false;  // a parallel import registered it first
        }
        return true;
    });
}

void register_in_config(const std::string& dirpath) {
    core::config::update_config([&](Json& cfg) {
        cfg["setup_complete"] = true;
        Json folders = cfg.contains("library_folders") && cfg["library_folders"].is_array()
                           ? cfg["library_folders"]
                           : Json::array();
        bool listed = false;
        for (const auto& entry : folders) {
            const bool same = entry.is_object() ? entry.value("path", Json()) == dirpath
                                                : entry.is_string() && entry == dirpath;
            listed = listed || same;
        }
        if (!listed)
            folders.push_back(Json{{"path", dirpath},
                                   {"name", kImportFolderName},
                                   {"enabled", true},
                                   {"added_at", util::local_iso_now_seconds()}});
        cfg["library_folders"] = folders;
        return true;
    });
}

void register_import_folder(const fs::path& folder) {
    if (!register_import_row(folder.string())) return;
    std::cerr << kImportLog << "Library-Ordner 'Importiert' angelegt: " << folder.string()
              << std::endl;
    register_in_config(folder.string());
}

// The import's own folder, made when missing; 409 naming what is wrong when
// another thing holds its place, which the import never writes into.
fs::path prepare_work_folder(const fs::path& import_folder) {
    if (const auto fault = core::startup::import_work_folder_fault(import_folder))
        throw http::HttpError(409, *fault);
    const fs::path folder = import_folder / core::startup::kImportWorkFolderName;
    platform::make_private_folder(folder);
    return folder;
}

// A new file in the import's own folder (folder), written and flushed, to be linked
// into place without replacing anything. Only there does the start-up sweep
// look for what a kill left: a file of the user's named like a temporary
// elsewhere is never taken for one.
fs::path write_temporary(const fs::path& folder, const std::string& bytes) {
    std::string name = (folder / ".import-XXXXXX").string();
    const platform::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd)
        throw fs::filesystem_error("mkstemp", folder,
                                   std::error_code(errno, std::generic_category()));
    ::fchmod(fd.get(), 0644);
    if (!platform::write_all(fd.get(), bytes) || ::fsync(fd.get()) != 0) {
        const std::error_code error(errno, std::generic_category());
        ::unlink(name.c_str());
        throw fs::filesystem_error("write", name, error);
    }
    return name;
}

bool same_content(const fs::path& existing, const std::string& received_hash) {
    try {
        return fs::is_regular_file(existing) &&
               scanner::hashing::file_hash(existing) == received_hash;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

struct Placement {
    fs::path file;
    bool is_new = false;  // false: a file with the same content was there before
    // The temporary, still linked to the new file, stays until the row is
    // written: a start after a kill finds the file's other name by it and
    // takes the file away when it has no row.
    bool temporary_kept = false;
};

// The received file (the temporary) in place under its own name, or
// under the next free one when another file holds that name; a file there
// with the same content is kept and the temporary one dropped. A file system
// without hard links, or a subfolder on another one, gets the file moved
// into place instead.
Placement place_file(const fs::path& temporary, const fs::path& wanted,
                     const std::string& received_hash) {
    if (same_content(wanted, received_hash)) {
        fs::remove(temporary);
        return {wanted, false};
    }
    for (;;) {
        const fs::path target = files::_next_free_name(wanted);
        if (::link(temporary.c_str(), target.c_str()) == 0) return {target, true, true};
        if (errno == EEXIST) continue;
        try {
            platform::move_no_replace(temporary, target);
            return {target, true, false};
        } catch (const fs::filesystem_error& error) {
            if (error.code() != std::errc::file_exists) {
                fs::remove(temporary);
                throw;
            }
        }
    }
}

std::string store_thumbnail(const Incoming& in, const std::string& hash) {
    if (!in.thumbnail_bytes) return "";
    const std::string name = hash + in.thumbnail_ext;
    fs::create_directories(core::config::THUMB_DIR());
    const fs::path target = core::config::THUMB_DIR() / name;
    // The name is the content hash: a thumbnail already there belongs to the same model.
    if (!fs::exists(target)) platform::write_file_atomic(target, *in.thumbnail_bytes);
    return name;
}

constexpr const char* kInsertImported =
    "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, file_hash, "
    "is_binary, triangle_count, vertex_count, object_count, bbox_x, bbox_y, bbox_z, tmf_title, "
    "tmf_author, tmf_description, file_type, thumbnail_path, favorite, rating, notes, "
    "color_label, geometry_parsed, mesh_errors, seen, file_created_at, file_modified_at, "
    "indexed_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?) ON CONFLICT(filepath) DO UPDATE SET filename=excluded.filename, "
    "directory=excluded.directory, library_folder=excluded.library_folder, "
    "filesize=excluded.filesize, file_hash=excluded.file_hash, is_binary=excluded.is_binary, "
    "triangle_count=excluded.triangle_count, vertex_count=excluded.vertex_count, "
    "object_count=excluded.object_count, bbox_x=excluded.bbox_x, bbox_y=excluded.bbox_y, "
    "bbox_z=excluded.bbox_z, tmf_title=excluded.tmf_title, tmf_author=excluded.tmf_author, "
    "tmf_description=excluded.tmf_description, file_type=excluded.file_type, "
    "geometry_parsed=excluded.geometry_parsed, mesh_errors=excluded.mesh_errors, seen=1, "
    "hidden=0, file_created_at=excluded.file_created_at, "
    "file_modified_at=excluded.file_modified_at, indexed_at=excluded.indexed_at, ";

// A new file under a path a stale row still names takes the sender's values.
constexpr const char* kSendersUserFields =
    "thumbnail_path=excluded.thumbnail_path, favorite=excluded.favorite, "
    "rating=excluded.rating, notes=excluded.notes, color_label=excluded.color_label";

// A file the receiver already had keeps what its user gave it; the sender's
// values only fill what was left empty (tags and categories are joined).
constexpr const char* kReceiversUserFields =
    "thumbnail_path=COALESCE(NULLIF(thumbnail_path, ''), excluded.thumbnail_path), "
    "favorite=CASE WHEN COALESCE(favorite, 0) = 0 THEN excluded.favorite ELSE favorite END, "
    "rating=CASE WHEN COALESCE(rating, 0) = 0 THEN excluded.rating ELSE rating END, "
    "notes=COALESCE(NULLIF(notes, ''), excluded.notes), "
    "color_label=COALESCE(NULLIF(color_label, ''), excluded.color_label)";

struct Placed {
    fs::path file;
    std::string library_folder;
    std::string hash;
    std::string thumbnail;
    std::string file_type;
    std::size_t size = 0;
    bool had_it = false;  // the file was there before, with the same content
};

void link_names(Connection& conn, std::int64_t file_id, const std::vector<std::string>& names,
                const std::string& table, const std::string& link_table,
                const std::string& column) {
    for (const auto& name : names) {
        if (name.empty()) continue;
        const std::string select = "SELECT id FROM " + table + " WHERE name = ?";
        auto rows = conn.execute(select, {name});
        if (rows.empty()) {
            conn.execute("INSERT INTO " + table + " (name) VALUES (?)", {name});
            rows = conn.execute(select, {name});
        }
        conn.execute(
            "INSERT OR IGNORE INTO " + link_table + " (file_id, " + column + ") VALUES (?, ?)",
            {file_id, rows.front()[0]});
    }
}

std::int64_t write_row(const Placed& placed, const Json& meta) {
    const auto status = scanner::orchestrator::read_file_status(placed.file.string());
    const Json favorite = meta.value("favorite", Json(0));
    const std::int64_t favorite_int =
        favorite.is_boolean() ? favorite.get<bool>() : favorite.get<std::int64_t>();
    const core::sqlite::Params values = {
        placed.file.string(),
        placed.file.filename().string(),
        placed.file.parent_path().string(),
        placed.library_folder,
        static_cast<long long>(placed.size),
        placed.hash,
        scanner::orchestrator::sql_value_or(meta, "is_binary", 1),
        scanner::orchestrator::sql_value_or(meta, "triangle_count", 0),
        scanner::orchestrator::sql_value_or(meta, "vertex_count", 0),
        scanner::orchestrator::sql_value_or(meta, "object_count", 1),
        scanner::orchestrator::sql_value_or(meta, "bbox_x", 0),
        scanner::orchestrator::sql_value_or(meta, "bbox_y", 0),
        scanner::orchestrator::sql_value_or(meta, "bbox_z", 0),
        scanner::orchestrator::sql_value_or(meta, "tmf_title", ""),
        scanner::orchestrator::sql_value_or(meta, "tmf_author", ""),
        scanner::orchestrator::sql_value_or(meta, "tmf_description", ""),
        placed.file_type,
        placed.thumbnail,
        favorite_int,
        scanner::orchestrator::sql_value_or(meta, "rating", 0),
        scanner::orchestrator::sql_value_or(meta, "notes", ""),
        scanner::orchestrator::sql_value_or(meta, "color_label", ""),
        scanner::orchestrator::sql_value_or(meta, "geometry_parsed", 1),
        scanner::orchestrator::sql_value_or(meta, "mesh_errors", ""),
        1,
        scanner::orchestrator::file_time_text(status.created),
        scanner::orchestrator::file_time_text(status.modified),
        util::local_iso_now()};
    return core::database::db_session([&](Connection& conn) {
        conn.execute(std::string(kInsertImported) +
                         (placed.had_it ? kReceiversUserFields : kSendersUserFields),
                     values);
        const std::int64_t id =
            conn.execute("SELECT id FROM stl_files WHERE filepath = ?", {placed.file.string()})
                .front()[0]
                .as_int();
        link_names(conn, id, name_list(meta, "tags"), "tags", "file_tags", "tag_id");
        link_names(conn, id, name_list(meta, "categories"), "categories", "file_categories",
                   "category_id");
        conn.commit();
        return id;
    });
}

}  // namespace

std::size_t import_max_bytes() {
    const Json cfg = core::config::load_config();
    const auto it = cfg.find("import_max_bytes");
    if (it != cfg.end() && it->is_number_integer() && it->get<std::int64_t>() > 0)
        return static_cast<std::size_t>(it->get<std::int64_t>());
    return kDefaultImportMaxBytes;
}

fs::path import_dir() {
    const char* data_dir = std::getenv("BRIMLOW_DATA_DIR");
    const fs::path base = data_dir && *data_dir ? fs::path(data_dir) : core::config::APP_DIR();
    fs::path folder = base.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
    return folder.parent_path() / kImportFolderName;
}

http::Response api_import_file_raw(http::Request& req) {
    const Json& body = req.body();
    const Json meta = body.value("metadata", Json::object());
    const Incoming in = read_bundle(body);

    const fs::path folder = import_dir();
    fs::path target_dir = folder;
    for (const auto& part : in.subfolder) target_dir /= part;
    if (!platform::fits_the_system(target_dir / in.filename)) {
        refuse("Zielpfad zu lang: höchstens " + std::to_string(platform::kMaxPathBytes) + " Bytes");
    }
    fs::create_directories(folder);
    const fs::path work_folder = prepare_work_folder(folder);
    register_import_folder(folder);
    fs::create_directories(target_dir);

    const fs::path temporary = write_temporary(work_folder, in.file_bytes);
    trash::fault_point("import.written");
    Placed placed;
    try {
        placed.hash = scanner::hashing::file_hash(temporary);
    } catch (...) {
        fs::remove(temporary);
        throw;
    }
    const Placement placement = place_file(temporary, target_dir / in.filename, placed.hash);
    placed.file = placement.file;
    placed.had_it = !placement.is_new;
    placed.size = in.file_bytes.size();
    placed.library_folder = folder.string();
    placed.file_type = in.file_type;
    std::cerr << kImportLog << in.filename << " → " << placed.file.string() << " (" << placed.size
              << " bytes)" << std::endl;
    if (!in.sent_hash.empty() && in.sent_hash != placed.hash)
        std::cerr << kImportLog << "gesendeter Hash weicht vom Inhalt ab, berechneter Hash gilt"
                  << std::endl;
    trash::fault_point("import.placed");
    Json file_id = nullptr;
    try {
        placed.thumbnail = store_thumbnail(in, placed.hash);
        if (std::find(kCoreTypes.begin(), kCoreTypes.end(), in.file_type) != kCoreTypes.end()) {
            const std::int64_t id = write_row(placed, meta);
            file_id = id;
            std::cerr << kImportLog << "DB-Insert: id=" << id
                      << ", hash=" << placed.hash.substr(0, 8) << "..., thumb=" << placed.thumbnail
                      << std::endl;
        }
    } catch (const std::exception&) {
        // A file without its row would be found by no one but the next scan,
        // and a sender that tries again would get a numbered copy.
        std::error_code ignored;
        if (placement.is_new) fs::remove(placement.file, ignored);
        if (placement.temporary_kept) fs::remove(temporary, ignored);
        throw;
    }
    trash::fault_point("import.indexed");
    if (placement.temporary_kept) {
        // Left behind, the start-up removes it and keeps the file, which has its row.
        std::error_code ignored;
        fs::remove(temporary, ignored);
    }
    Json answer = Json::object();
    answer["imported"] = true;
    answer["filename"] = in.filename;
    answer["path"] = placed.file.string();
    answer["file_id"] = file_id;
    answer["thumbnail_path"] = placed.thumbnail;
    return http::Response::json(answer);
}

}  // namespace routes::transfer
