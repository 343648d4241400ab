#include "core/database.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/library_devices.h"
#include "core/tee.h"

namespace core::database {

namespace {

using core::tee::write_stderr_line;

std::atomic<bool> g_db_persistent_set{false};

// A column that an ADD COLUMN statement introduces: name and declaration.
struct ColumnSpec {
    const char* name;
    const char* declaration;
};

// Added to a file table of the oldest layout, in this order.
constexpr ColumnSpec kOldLayoutColumns[] = {
    {"library_folder", "TEXT DEFAULT ''"},
    {"file_hash", "TEXT"},
    {"is_binary", "INTEGER DEFAULT 1"},
    {"file_type", "TEXT DEFAULT 'stl'"},
    {"object_count", "INTEGER DEFAULT 1"},
    {"bbox_x", "REAL DEFAULT 0"},
    {"bbox_y", "REAL DEFAULT 0"},
    {"bbox_z", "REAL DEFAULT 0"},
    {"center_x", "REAL DEFAULT 0"},
    {"center_y", "REAL DEFAULT 0"},
    {"center_z", "REAL DEFAULT 0"},
    {"tmf_title", "TEXT DEFAULT ''"},
    {"tmf_author", "TEXT DEFAULT ''"},
    {"tmf_description", "TEXT DEFAULT ''"},
    {"tmf_objects", "TEXT DEFAULT '[]'"},
    {"tmf_profiles", "TEXT DEFAULT '[]'"},
    {"thumbnail_path", "TEXT"},
    {"rating", "INTEGER DEFAULT 0"},
    {"color_label", "TEXT DEFAULT ''"},
    {"file_created_at", "TEXT"},
    {"file_modified_at", "TEXT"},
    {"indexed_at", "TEXT"},
};

// The G-code metadata columns of print_log, in this order.
constexpr ColumnSpec kPrintLogUpgradeColumns[] = {
    {"gcode_path", "TEXT DEFAULT ''"},        {"plate_thumbnail", "TEXT DEFAULT ''"},
    {"printer_model", "TEXT DEFAULT ''"},     {"slicer_version", "TEXT DEFAULT ''"},
    {"nozzle_diameter", "REAL DEFAULT 0"},    {"filament_type", "TEXT DEFAULT ''"},
    {"filament_color", "TEXT DEFAULT ''"},    {"filament_length_mm", "REAL DEFAULT 0"},
    {"filament_weight_g", "REAL DEFAULT 0"},  {"estimated_time_min", "INTEGER DEFAULT 0"},
    {"total_layers", "INTEGER DEFAULT 0"},    {"max_z_height", "REAL DEFAULT 0"},
    {"layer_height_gcode", "REAL DEFAULT 0"}, {"wall_loops", "INTEGER DEFAULT 0"},
    {"infill_pattern", "TEXT DEFAULT ''"},    {"support_enabled", "INTEGER DEFAULT 0"},
    {"bed_type", "TEXT DEFAULT ''"},          {"print_profile", "TEXT DEFAULT ''"},
    {"outer_wall_speed", "REAL DEFAULT 0"},   {"inner_wall_speed", "REAL DEFAULT 0"},
    {"travel_speed", "REAL DEFAULT 0"},       {"retraction_length", "REAL DEFAULT 0"},
    {"acceleration", "REAL DEFAULT 0"},       {"nozzle_temp", "INTEGER DEFAULT 0"},
    {"object_count", "INTEGER DEFAULT 0"},    {"metadata_json", "TEXT DEFAULT '{}'"},
    {"embedded_in_3mf", "INTEGER DEFAULT 0"}, {"gcode_version", "INTEGER DEFAULT 0"},
};

// Default keywords of the seeded categories ("Sonstiges" has none).
constexpr std::pair<const char*, const char*> kDefaultKeywords[] = {
    {"Mechanisch",
     "gear,gears,zahnrad,bracket,halter,halterung,mount,mounting,clamp,klemme,hinge,scharnier,"
     "bearing,lager,pulley,rolle,axle,achse,spring,feder,lever,hebel,joint,gelenk,coupling,"
     "kupplung,adapter,spacer,abstandshalter,washer,unterlegscheibe,clip,hook,haken"},
    {"Deko",
     "vase,vasen,lamp,lampe,lampshade,ornament,deko,decoration,lithophane,lithophanie,litho,sign,"
     "schild,planter,blumentopf,coaster,untersetzer,candle,kerze,frame,rahmen,keychain,"
     "schluesselanhaenger,magnet,bookmark,lesezeichen,coin,muenze,token,trophy,pokal"},
    {"Figuren",
     "bust,bueste,figurine,figur,figure,statue,skulptur,sculpture,miniature,mini,character,animal,"
     "tier,dragon,drache,robot,roboter,chess,schach,toy,spielzeug,doll,puppe,model"},
    {"Werkzeug",
     "wrench,schraubenschluessel,tool,werkzeug,screwdriver,schraubenzieher,hammer,pliers,zange,"
     "ruler,lineal,gauge,lehre,jig,schablone,funnel,trichter,spool,spule,holder"},
    {"Geh\u00e4use",
     "case,gehaeuse,box,kiste,enclosure,housing,shell,schale,cover,deckel,abdeckung,lid,container,"
     "behaelter,tray,ablage,drawer,schublade,organizer,bin"},
    {"Ersatzteile",
     "replacement,ersatz,spare,ersatzteil,knob,knopf,drehknopf,cap,kappe,plug,stecker,stopfen,"
     "foot,fuss,feet,fuesse,button,taste,handle,griff,latch,riegel,nozzle,duese"},
    {"Prototyp",
     "prototype,prototyp,test,testdruck,benchy,calibration,kalibrierung,sample,muster,draft,"
     "entwurf"},
};

// library_folders without its later column position; left open, so that the
// creation script can add it.
constexpr const char* kLibraryFoldersBaseTable = R"(
CREATE TABLE IF NOT EXISTS library_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    dirpath TEXT UNIQUE NOT NULL,
    name TEXT NOT NULL,
    enabled INTEGER DEFAULT 1,
    file_count INTEGER DEFAULT 0,
    total_size INTEGER DEFAULT 0,
    last_scan TEXT DEFAULT NULL,
    added_at TEXT NOT NULL)";

constexpr const char* kPrintLogBaseTable = R"(
CREATE TABLE IF NOT EXISTS print_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    printer TEXT DEFAULT '',
    slicer TEXT DEFAULT '',
    status TEXT DEFAULT 'printed',
    material TEXT DEFAULT '',
    layer_height REAL DEFAULT 0,
    infill INTEGER DEFAULT 0,
    duration_min INTEGER DEFAULT 0,
    notes TEXT DEFAULT '',
    printed_at TEXT NOT NULL,
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE
))";

std::string creation_script() {
    std::string script = kLibraryFoldersBaseTable;
    script += R"(,
    position INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS stl_files (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filepath TEXT UNIQUE NOT NULL,
    filename TEXT NOT NULL,
    directory TEXT NOT NULL,
    library_folder TEXT DEFAULT '',
    filesize INTEGER DEFAULT 0,
    file_hash TEXT DEFAULT NULL,
    is_binary INTEGER DEFAULT 1,
    file_type TEXT DEFAULT 'stl',
    triangle_count INTEGER DEFAULT 0,
    vertex_count INTEGER DEFAULT 0,
    object_count INTEGER DEFAULT 1,
    bbox_x REAL DEFAULT 0,
    bbox_y REAL DEFAULT 0,
    bbox_z REAL DEFAULT 0,
    center_x REAL DEFAULT 0,
    center_y REAL DEFAULT 0,
    center_z REAL DEFAULT 0,
    tmf_title TEXT DEFAULT '',
    tmf_author TEXT DEFAULT '',
    tmf_description TEXT DEFAULT '',
    tmf_objects TEXT DEFAULT '[]',
    tmf_profiles TEXT DEFAULT '[]',
    thumbnail_path TEXT DEFAULT NULL,
    tags TEXT DEFAULT '[]',
    favorite INTEGER DEFAULT 0,
    rating INTEGER DEFAULT 0,
    color_label TEXT DEFAULT '',
    notes TEXT DEFAULT '',
    file_created_at TEXT DEFAULT NULL,
    file_modified_at TEXT DEFAULT NULL,
    indexed_at TEXT DEFAULT (datetime('now')),
    geometry_parsed INTEGER DEFAULT 1,
    voxel_grid INTEGER DEFAULT 0,
    hidden INTEGER DEFAULT 0
);
CREATE TABLE IF NOT EXISTS tags (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    color TEXT DEFAULT ''
);
CREATE TABLE IF NOT EXISTS categories (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT UNIQUE NOT NULL,
    icon TEXT DEFAULT )"
              "'\U0001F4C1'"
              R"(
);
CREATE TABLE IF NOT EXISTS file_tags (
    file_id INTEGER NOT NULL,
    tag_id INTEGER NOT NULL,
    PRIMARY KEY (file_id, tag_id),
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE,
    FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS file_categories (
    file_id INTEGER NOT NULL,
    category_id INTEGER NOT NULL,
    PRIMARY KEY (file_id, category_id),
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE,
    FOREIGN KEY (category_id) REFERENCES categories(id) ON DELETE CASCADE
);
)";
    script +=
        "INSERT OR IGNORE INTO categories (name, icon) VALUES"
        " ('Mechanisch', '\u2699\ufe0f'),"
        " ('Deko', '\U0001F3A8'),"
        " ('Figuren', '\U0001F9F8'),"
        " ('Werkzeug', '\U0001F527'),"
        " ('Geh\u00e4use', '\U0001F4E6'),"
        " ('Ersatzteile', '\U0001F529'),"
        " ('Prototyp', '\U0001F9EA'),"
        " ('Sonstiges', '\U0001F4CE');\n";
    script += kPrintLogBaseTable;
    script += R"(;
CREATE TABLE IF NOT EXISTS folder_pins (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    path TEXT UNIQUE NOT NULL,
    position INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE IF NOT EXISTS pending_prints (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    slicer_name TEXT DEFAULT '',
    gcode_path TEXT DEFAULT '',
    metadata_json TEXT DEFAULT '{}',
    thumb_url TEXT DEFAULT '',
    created_at TEXT DEFAULT (datetime('now')),
    FOREIGN KEY (file_id) REFERENCES stl_files(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS file_change_log (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    file_id INTEGER NOT NULL,
    action TEXT NOT NULL,
    changed_at TEXT DEFAULT (datetime('now'))
);
)";
    return script;
}

// (index name, table, columns, rows held); those of the first list are
// always attempted. An index with `rows` holds only the rows that condition selects:
// a statement whose conditions include it word for word reads that index
// alone and checks no row against the condition.
struct IndexSpec {
    const char* name;
    const char* table;
    const char* column;
    const char* rows = nullptr;
};

constexpr IndexSpec kIndices[] = {
    {"idx_files_filepath", "stl_files", "filepath"},
    {"idx_files_filename", "stl_files", "filename"},
    {"idx_files_directory", "stl_files", "directory"},
    {"idx_files_favorite", "stl_files", "favorite"},
    {"idx_files_hash", "stl_files", "file_hash"},
    // Whether a thumbnail is still shown by a row, asked for every row a
    // removal or a move lets go of.
    {"idx_files_thumbnail", "stl_files", "thumbnail_path"},
    {"idx_file_tags_file", "file_tags", "file_id"},
    {"idx_file_tags_tag", "file_tags", "tag_id"},
    {"idx_file_cats_file", "file_categories", "file_id"},
    {"idx_print_log_file", "print_log", "file_id"},
    {"idx_print_log_date", "print_log", "printed_at"},
    {"idx_folder_pins_position", "folder_pins", "position"},
    {"idx_files_indexed_at", "stl_files", "indexed_at"},
    {"idx_file_change_log_changed_at", "file_change_log", "changed_at"},
    {"idx_file_change_log_file_id", "file_change_log", "file_id"},
};

// Indices on stl_files created only when their condition column exists.
struct ConditionalIndexSpec {
    IndexSpec index;
    const char* condition_column;
};

constexpr ConditionalIndexSpec kConditionalIndices[] = {
    {{"idx_files_library", "stl_files", "library_folder"}, "library_folder"},
    {{"idx_files_rating", "stl_files", "rating"}, "rating"},
    {{"idx_files_color", "stl_files", "color_label"}, "color_label"},
    {{"idx_files_seen", "stl_files", "seen"}, "seen"},
    {{"idx_files_file_type", "stl_files", "file_type"}, "file_type"},
    {{"idx_files_modified", "stl_files", "file_modified_at"}, "file_modified_at"},
    // Tests the column of the index before it, as databases in the field expect.
    {{"idx_files_hidden", "stl_files", "hidden"}, "file_modified_at"},
    {{"idx_files_filesize", "stl_files", "filesize"}, "filesize"},
    {{"idx_files_triangles", "stl_files", "triangle_count"}, "triangle_count"},
    // Covers the listings' default conditions with a name search: their
    // counts read this index alone, never the wide rows.
    {{"idx_files_listing", "stl_files", "hidden, file_type, filename"}, "hidden"},
    // The gallery by name, its default: the rows the listings show, in page
    // order, so that a page far down skips index entries instead of sorting
    // or reading every row before it.
    {{"idx_files_listed_by_name", "stl_files", "filename", kListedFiles}, "hidden"},
    // The few files without a picture, for counting those with one.
    {{"idx_files_without_thumbnail", "stl_files", "hidden", kWithoutThumbnail}, "hidden"},
};

// The indexes of the screens asked on every visit (side bar, welcome
// screens, dashboard, folder tree, label lists): each lets its statement read
// a narrow index, or only the rows it shows, in place of every wide file row.
// Created after the later columns were added, also on an existing database.
// Where a statement takes its rows in an order with ties, or one row's value
// for a group, the index gives the rows in the order the table scan gave
// them (ties by id, ascending), so that the answers stay as they were.
constexpr IndexSpec kScreenIndices[] = {
    // The side bar's counts and the welcome screen's favourites.
    {"idx_files_visible_figures", "stl_files", "hidden, favorite, seen, rating, file_type"},
    // The label lists' and charts' links by label, with the file they name.
    {"idx_file_tags_tag_file", "file_tags", "tag_id, file_id"},
    {"idx_file_cats_category", "file_categories", "category_id, file_id"},
    // The folder tree: the visible rows by directory and then id.
    {"idx_files_directory_rows", "stl_files", "directory, id, hidden, seen, library_folder"},
    // The welcome screen's newest new, uncategorised and viewed files.
    {"idx_files_new_by_created", "stl_files", "seen, hidden, file_created_at, id DESC"},
    {"idx_files_visible_by_created", "stl_files", "hidden, file_created_at, id DESC"},
    {"idx_files_viewed", "stl_files", "hidden, last_viewed_at, id DESC",
     "last_viewed_at IS NOT NULL"},
    // The welcome screen's files per library folder.
    {"idx_files_folder_visible", "stl_files", "library_folder, hidden"},
    // The command center's library totals.
    {"idx_files_type_size", "stl_files", "file_type, filesize"},
    // The dashboard's materials printed most.
    {"idx_print_log_material", "print_log", "material"},
    // The dashboard's indexing weeks and the command center's indexing
    // batches (a directory's rows of one day, by id).
    {"idx_files_indexed_week", "stl_files",
     "strftime('%Y-%W', " BRIMLOW_INDEXED_AT_WITHOUT_NOW "), indexed_at"},
    {"idx_files_indexed_days", "stl_files",
     "directory, date(" BRIMLOW_INDEXED_AT_WITHOUT_NOW "), id, indexed_at"},
    // Similar models: the figures every visible file is scored by, by id,
    // a fifteenth of the rows' pages.
    {"idx_files_similar_figures", "stl_files",
     "hidden, id, bbox_x, bbox_y, bbox_z, triangle_count, filesize, voxel_grid, filename"},
};

bool contains(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<std::string> table_names(Connection& conn) {
    std::vector<std::string> names;
    for (const auto& row : conn.execute("SELECT name FROM sqlite_master WHERE type='table'")) {
        names.push_back(row[0].as_text());
    }
    return names;
}

// ADD COLUMN that counts a column added meanwhile by another process as done.
// Returns whether this call added it.
bool add_column(Connection& conn, std::string_view table, const ColumnSpec& column) {
    try {
        conn.execute("ALTER TABLE " + std::string(table) + " ADD COLUMN " + column.name + " " +
                     column.declaration);
        return true;
    } catch (const sqlite::OperationalError& e) {
        if (std::string_view(e.what()).find("duplicate column name") != std::string_view::npos) {
            return false;
        }
        throw;
    }
}

// Adds the column when the list lacks it; writes line when this call added it.
void add_missing_column(Connection& conn, const std::vector<std::string>& existing,
                        std::string_view table, const ColumnSpec& column, std::string_view line) {
    if (contains(existing, column.name)) return;
    if (add_column(conn, table, column)) write_stderr_line(line);
}

void create_index(Connection& conn, const IndexSpec& index) {
    try {
        conn.execute(std::string("CREATE INDEX IF NOT EXISTS ") + index.name + " ON " +
                     index.table + "(" + index.column + ")" +
                     (index.rows != nullptr ? std::string(" WHERE ") + index.rows : ""));
    } catch (const sqlite::Error&) {
        // A missing index only costs speed; a later start tries again.
    }
}

// print_history rows become print_log rows, once: a concurrent migration that
// already copied them leaves print_log non-empty (we hold the write lock here).
void migrate_print_history(Connection& conn) {
    conn.execute(kPrintLogBaseTable);
    if (conn.scalar_int("SELECT COUNT(*) FROM print_log") != 0) return;
    conn.execute(
        "INSERT INTO print_log (file_id, printer, material, duration_min, notes, printed_at) "
        "SELECT file_id, printer, material, duration_min, notes, printed_at FROM print_history");
    write_stderr_line("    + Migrated print_history \u2192 print_log");
}

void migrate_oldest_layout(Connection& conn, const std::vector<std::string>& tables) {
    write_stderr_line("  \u26a0 Old DB schema detected \u2014 migrating...");
    conn.execute(std::string(kLibraryFoldersBaseTable) + ")");
    std::vector<std::string> old_columns = column_names(conn, "stl_files");
    for (const ColumnSpec& column : kOldLayoutColumns) {
        add_missing_column(conn, old_columns, "stl_files", column,
                           std::string("    + Added column: stl_files.") + column.name);
    }
    if (contains(old_columns, "hash")) {
        conn.execute(
            "UPDATE stl_files SET file_hash = hash WHERE file_hash IS NULL OR file_hash = ''");
    }
    if (contains(old_columns, "thumbnail")) {
        conn.execute(
            "UPDATE stl_files SET thumbnail_path = thumbnail WHERE thumbnail_path IS NULL");
    }
    if (contains(old_columns, "created_at")) {
        conn.execute("UPDATE stl_files SET indexed_at = created_at WHERE indexed_at IS NULL");
    }
    conn.execute("UPDATE stl_files SET indexed_at = datetime('now') WHERE indexed_at IS NULL");
    conn.execute(
        "UPDATE stl_files SET library_folder = directory "
        "WHERE library_folder = '' OR library_folder IS NULL");
    if (contains(tables, "print_history") && !contains(tables, "print_log")) {
        migrate_print_history(conn);
    }
    conn.commit();
    write_stderr_line("  \u2713 Migration complete");
}

void create_indices(Connection& conn) {
    std::vector<std::string> columns = column_names(conn, "stl_files");
    for (const IndexSpec& index : kIndices) create_index(conn, index);
    for (const ConditionalIndexSpec& spec : kConditionalIndices) {
        if (contains(columns, spec.condition_column)) create_index(conn, spec.index);
    }
}

void create_screen_indices(Connection& conn) {
    for (const IndexSpec& index : kScreenIndices) create_index(conn, index);
    conn.commit();
}

void init_schema() {
    Connection conn = get_db();
    std::vector<std::string> tables = table_names(conn);
    if (contains(tables, "stl_files") && !contains(tables, "library_folders")) {
        migrate_oldest_layout(conn, tables);
    }
    conn.executescript(creation_script());
    // Also the upgrade of a database made before the drive record existed.
    library_devices::create_table(conn);
    conn.commit();
    create_indices(conn);
    conn.commit();
    conn.close();
    write_stderr_line("  \u2713 Database initialized");
}

void add_library_folder_position(Connection& conn) {
    std::vector<std::string> columns = column_names(conn, "library_folders");
    if (contains(columns, "position")) return;
    // Another process that added the column meanwhile numbers the rows itself.
    if (!add_column(conn, "library_folders", {"position", "INTEGER DEFAULT 0"})) return;
    auto rows = conn.execute("SELECT id FROM library_folders ORDER BY added_at ASC");
    for (std::size_t n = 0; n < rows.size(); ++n) {
        conn.execute("UPDATE library_folders SET position = ? WHERE id = ?",
                     {static_cast<long long>(n), rows[n][0]});
    }
    write_stderr_line("    + Added 'position' column to library_folders");
}

void fill_default_keywords(Connection& conn) {
    for (const auto& [name, keywords] : kDefaultKeywords) {
        conn.execute(
            "UPDATE categories SET keywords = ? WHERE name = ? AND (keywords IS NULL OR keywords = "
            "'')",
            {keywords, name});
    }
    write_stderr_line("    + Default keywords ensured for categories");
}

void upgrade_columns() {
    Connection conn = get_db();
    std::vector<std::string> files = column_names(conn, "stl_files");
    add_missing_column(conn, files, "stl_files", {"seen", "INTEGER DEFAULT 1"},
                       "    + Added 'seen' column (existing files marked as seen)");
    add_library_folder_position(conn);
    add_missing_column(conn, files, "stl_files", {"geometry_parsed", "INTEGER DEFAULT 1"},
                       "    + Added 'geometry_parsed' column");
    add_missing_column(conn, files, "stl_files", {"mesh_errors", "TEXT DEFAULT ''"},
                       "    + Added 'mesh_errors' column");
    add_missing_column(conn, files, "stl_files", {"voxel_grid", "INTEGER DEFAULT 0"},
                       "    + Added 'voxel_grid' column");
    add_missing_column(conn, files, "stl_files", {"hidden", "INTEGER DEFAULT 0"},
                       "    + Added 'hidden' column");
    add_missing_column(conn, files, "stl_files", {"last_viewed_at", "TEXT DEFAULT NULL"},
                       "    + Added 'last_viewed_at' column");
    std::vector<std::string> prints = column_names(conn, "print_log");
    for (const ColumnSpec& column : kPrintLogUpgradeColumns) {
        add_missing_column(conn, prints, "print_log", column,
                           std::string("    + Added column: print_log.") + column.name);
    }
    add_missing_column(conn, column_names(conn, "categories"), "categories",
                       {"keywords", "TEXT DEFAULT ''"}, "    + Added column: categories.keywords");
    fill_default_keywords(conn);
    conn.commit();
}

// Switching a new file to WAL needs it to itself, and the engine answers
// "database is locked" at once, without its busy wait, while another
// process's connection is open: when all processes start together on a new
// file, wait for the switch as for any lock.
void switch_to_wal(Connection& conn) {
    using namespace std::chrono;
    auto deadline = steady_clock::now() + seconds(15);
    for (;;) {
        try {
            conn.execute("PRAGMA journal_mode=WAL");
            return;
        } catch (const sqlite::OperationalError& e) {
            if (e.code() != SQLITE_BUSY || steady_clock::now() >= deadline) throw;
        }
        std::this_thread::sleep_for(milliseconds(5));
    }
}

}  // namespace

namespace {

// The settings every connection starts with.
void apply_connection_settings(Connection& conn) {
    conn.execute("PRAGMA foreign_keys=ON");
    conn.execute("PRAGMA busy_timeout=15000");
    conn.execute("PRAGMA cache_size=-8000");
    conn.execute("PRAGMA temp_store=MEMORY");
}

}  // namespace

Connection get_db() {
    Connection conn = Connection::open(config::DB_PATH(), std::chrono::seconds(30));
    if (!g_db_persistent_set.load()) {
        switch_to_wal(conn);
        conn.execute("PRAGMA mmap_size=268435456");
        g_db_persistent_set.store(true);
    }
    apply_connection_settings(conn);
    conn.forget_setting_changes();
    return conn;
}

namespace {

// Idle session connections of this process, newest last, for one DB_PATH.
struct SessionPool {
    std::mutex mutex;
    std::filesystem::path db_path;
    std::vector<Connection> idle;
    // Counts the renewals: a connection taken before the last one is not kept.
    std::uint64_t generation = 0;
};

// More idle connections than this are closed: each may hold its page cache.
constexpr std::size_t kMaxIdleSessions = 64;

SessionPool& session_pool() {
    static SessionPool pool;
    return pool;
}

}  // namespace

void renew_session_connections() {
    std::vector<Connection> closing;
    SessionPool& pool = session_pool();
    {
        std::lock_guard lock(pool.mutex);
        ++pool.generation;
        closing.swap(pool.idle);
    }
    // Closed here, outside the lock: a close may wait for the file system.
}

void reset_persistent_settings() {
    g_db_persistent_set.store(false);
    SessionPool& pool = session_pool();
    std::lock_guard lock(pool.mutex);
    pool.idle.clear();
}

namespace detail {

SessionLease::SessionLease() {
    SessionPool& pool = session_pool();
    {
        std::lock_guard lock(pool.mutex);
        if (pool.db_path != config::DB_PATH()) {
            pool.idle.clear();
            pool.db_path = config::DB_PATH();
        }
        generation_ = pool.generation;
        if (!pool.idle.empty()) {
            conn_.emplace(std::move(pool.idle.back()));
            pool.idle.pop_back();
            return;
        }
    }
    conn_.emplace(get_db());
}

SessionLease::~SessionLease() {
    if (failed_) return;  // closed by its destructor, which rolls back
    // A session that ran a PRAGMA may have changed any setting: its connection
    // goes, so that the next session never inherits one (foreign keys off, a
    // shorter busy wait). Checking the settings instead would cost every
    // session more than the rare fresh connection costs.
    if (conn_->settings_may_have_changed()) return;
    try {
        conn_->rollback();
    } catch (const std::exception&) {
        return;
    }
    SessionPool& pool = session_pool();
    std::lock_guard lock(pool.mutex);
    if (pool.db_path == config::DB_PATH() && pool.generation == generation_ &&
        pool.idle.size() < kMaxIdleSessions) {
        pool.idle.push_back(std::move(*conn_));
    }
}

}  // namespace detail

namespace detail {

void write_retry(const std::function<void(Connection&)>& attempt, int max_retries,
                 std::chrono::duration<double> retry_delay) {
    if (max_retries < 1) throw std::invalid_argument("max_retries must be at least 1");
    std::optional<sqlite::OperationalError> last_error;
    for (int n = 0; n < max_retries; ++n) {
        Connection conn = get_db();
        try {
            attempt(conn);
            return;
        } catch (const sqlite::OperationalError& e) {
            last_error = e;
            if (std::string_view(e.what()).find("database is locked") == std::string_view::npos) {
                throw;
            }
        }
        if (n < max_retries - 1) {
            write_stderr_line("  \u26a0 DB locked (attempt " + std::to_string(n + 1) + "/" +
                              std::to_string(max_retries) + "), retrying...");
            std::this_thread::sleep_for(retry_delay * (n + 1));
        }
    }
    throw *last_error;
}

}  // namespace detail

void init_db() {
    init_schema();
    upgrade_columns();
    Connection conn = get_db();
    create_screen_indices(conn);
    refresh_stale_planner_statistics(conn);
}

namespace {

// The row count of the file table when ANALYZE last ran (the first number
// of an index's statistics: the entries of a partial index are fewer); none
// when it left no statistics of that table (it leaves none for an empty one).
std::optional<std::int64_t> analysed_file_rows(Connection& conn) {
    if (conn.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'sqlite_stat1'") == 0) {
        return std::nullopt;
    }
    const sqlite::Value rows =
        conn.execute("SELECT MAX(CAST(stat AS INTEGER)) FROM sqlite_stat1 WHERE tbl = 'stl_files'")
            .at(0)[0];
    if (rows.is_null()) return std::nullopt;
    return rows.as_int();
}

}  // namespace

bool planner_statistics_stale(Connection& conn) {
    const std::optional<std::int64_t> analysed = analysed_file_rows(conn);
    if (!analysed) return true;
    const std::int64_t now = conn.scalar_int("SELECT COUNT(*) FROM stl_files");
    return std::llabs(now - *analysed) * 10 > *analysed;
}

void refresh_planner_statistics(Connection& conn) {
    try {
        conn.commit();
        conn.execute("ANALYZE");
    } catch (const sqlite::Error& error) {
        // Without fresh statistics the statements are slower, never wrong.
        write_stderr_line(std::string("  \u26a0 ANALYZE failed: ") + error.what());
    }
}

void refresh_stale_planner_statistics(Connection& conn) {
    try {
        if (!planner_statistics_stale(conn)) return;
    } catch (const sqlite::Error& error) {
        write_stderr_line(std::string("  \u26a0 ANALYZE failed: ") + error.what());
        return;
    }
    refresh_planner_statistics(conn);
}

void log_file_changes(Connection& conn, const std::vector<std::optional<std::int64_t>>& file_ids,
                      std::string_view action) {
    std::vector<sqlite::Params> rows;
    for (const auto& id : file_ids) {
        if (id) rows.push_back({static_cast<long long>(*id), action});
    }
    if (rows.empty()) return;
    conn.executemany("INSERT INTO file_change_log (file_id, action) VALUES (?, ?)", rows);
}

void log_file_changes(Connection& conn, const std::vector<std::int64_t>& file_ids,
                      std::string_view action) {
    log_file_changes(
        conn, std::vector<std::optional<std::int64_t>>(file_ids.begin(), file_ids.end()), action);
}

void prune_file_change_log(Connection& conn, int max_age_days) {
    conn.execute("DELETE FROM file_change_log WHERE changed_at < datetime('now', '-" +
                 std::to_string(max_age_days) + " days')");
}

bool indexed_at_holds_now(Connection& conn) {
    return conn.scalar_int("SELECT EXISTS (SELECT 1 FROM stl_files WHERE " BRIMLOW_INDEXED_AT_IS_NOW
                           ")") != 0;
}

std::vector<std::string> column_names(Connection& conn, std::string_view table) {
    std::vector<std::string> names;
    for (const auto& row : conn.execute("PRAGMA table_info(" + std::string(table) + ")")) {
        names.push_back(row[1].as_text());
    }
    return names;
}

}  // namespace core::database
