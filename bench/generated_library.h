// A generated library for the benchmarks that measure the file listings:
// rows of about 1,000 folders with a realistic mix of types, tags,
// categories and prints, the same rows on every run.
#pragma once

#include <cstdlib>
#include <string>

#include "core/database.h"
#include "core/sqlite.h"

namespace bench_library {

// generate() draws from these with a literal 18, so the modulus has to follow the length. The
// searches of the listing benchmark, such as "ahnra" and "Benchy_1", match names made from these
// words.
inline const char* const kWords[] = {
    "Zahnrad", "Halter",  "Benchy", "Gehäuse", "Deckel", "Adapter", "Clip",   "Haken",  "Vase",
    "Figur",   "Ständer", "Box",    "Kabel",   "Rahmen", "Knopf",   "Platte", "Mutter", "Schraube"};
// Repeats are the weights: of the 16 entries 9 are stl and 3 are 3mf, the others appear once. The
// 16 in generate() has to match.
inline const char* const kTypes[] = {"stl", "stl",  "stl", "stl", "stl",   "stl", "3mf", "3mf",
                                     "obj", "step", "stl", "3mf", "gcode", "f3d", "stl", "stl"};

// `rows` file rows, then what the end of a scan runs on the database.
inline void generate(core::sqlite::Connection& conn, int rows) {
    // All values come from one sequence, so an added, removed or moved std::rand() call changes
    // what follows it.
    std::srand(7);
    // One transaction for all rows; otherwise each insert would commit by itself.
    conn.execute("BEGIN");
    // The tag links below draw ids from 1 to 40, which relies on an empty tags table at the start.
    for (int t = 1; t <= 40; ++t) {
        conn.execute("INSERT INTO tags (name, color) VALUES (?, '#888')",
                     {"tag" + std::to_string(t)});
    }
    for (int i = 0; i < rows; ++i) {
        // Row 1234 lands in folder 234, that is "Ordner_11/Projekt 234": each Ordner holds 20
        // Projekt folders.
        const int folder = i % 1000;
        const std::string directory = "/home/nutzer/Modelle/Ordner_" + std::to_string(folder / 20) +
                                      "/Projekt " + std::to_string(folder);
        const std::string type = kTypes[std::rand() % 16];
        // Names can repeat; the row number put before the name in filepath keeps the paths
        // distinct.
        const std::string name = std::string(kWords[std::rand() % 18]) + "_" +
                                 std::to_string(std::rand() % 5000) + "." + type;
        conn.execute(
            "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
            "file_hash, file_type, triangle_count, vertex_count, bbox_x, bbox_y, bbox_z, "
            "thumbnail_path, favorite, rating, file_modified_at, hidden, seen, tmf_objects, "
            "tmf_profiles, mesh_errors) VALUES (?, ?, ?, '/home/nutzer/Modelle', ?, ?, ?, ?, ?, ?, "
            "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, '')",
            {directory + "/" + std::to_string(i) + name, name, directory,
             1000 + std::rand() % 5000000, "h" + std::to_string(i), type, std::rand() % 400000,
             std::rand() % 200000, (std::rand() % 20000) / 100.0, (std::rand() % 20000) / 100.0,
             (std::rand() % 20000) / 100.0, "t" + std::to_string(i) + ".png", std::rand() % 20 == 0,
             std::rand() % 6,
             "2024-" + std::to_string(1 + std::rand() % 12) + "-" +
                 std::to_string(10 + std::rand() % 18),
             std::rand() % 100 == 0, std::rand() % 10 != 0,
             R"([{"name": "Teil", "triangles": 1200}])", R"([["layer_height", "0.2"]])"});
        // Read before the inserts below, which change the last row id.
        const long long id = conn.last_insert_rowid();
        // Row 30 gets a tag, a category and a print; row 31 gets none.
        if (i % 3 == 0) {
            conn.execute("INSERT INTO file_tags (file_id, tag_id) VALUES (?, ?)",
                         {id, 1 + std::rand() % 40});
        }
        // No categories are inserted here, so ids 1 to 8 have to exist already.
        if (i % 5 == 0) {
            conn.execute("INSERT INTO file_categories (file_id, category_id) VALUES (?, ?)",
                         {id, 1 + std::rand() % 8});
        }
        if (i % 10 == 0) {
            conn.execute(
                "INSERT INTO print_log (file_id, printed_at, embedded_in_3mf, printer_model, "
                "nozzle_diameter, filament_type) VALUES (?, '2024-05-01', ?, 'X1', 0.4, 'PLA')",
                {id, type == "3mf"});
        }
    }
    // Committed first, so that the statistics are refreshed outside the transaction, over the
    // complete rows.
    conn.commit();
    core::database::refresh_stale_planner_statistics(conn);
}

}  // namespace bench_library
