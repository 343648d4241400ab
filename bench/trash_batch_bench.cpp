// The batch trash of 300 indexed files with tags and user data, as the route
// runs it (journal written once before the moves, manifest saved once, rows
// removed in one transaction), against what writing the record before each
// move would cost without a journal: 300 manifest saves of the growing list,
// each flushed to the disk. Also the journal write alone.
//   trash_batch_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_data_dir.h"
#include "core/config.h"
#include "core/database.h"
#include "routes/trash/batch.h"
#include "routes/trash/journal.h"
#include "routes/trash/store.h"

namespace {

namespace fs = std::filesystem;
using routes::trash::Json;

constexpr int kFiles = 300;

// A fresh application folder and data directory below the system's temporary folder.
class BenchFolders {
  public:
    BenchFolders() : dir_("trash-bench") {
        core::config::reload_config();
        core::database::init_db();
    }
    fs::path library() const { return dir_.library(); }

  private:
    bench_data::DataDir dir_;
};

BenchFolders& folders() {
    static BenchFolders instance;
    return instance;
}

// kFiles files with rows, a tag each and user data; their ids.
std::vector<std::int64_t> make_files(int round) {
    const fs::path folder = folders().library() / ("round" + std::to_string(round));
    fs::create_directories(folder);
    return core::database::db_session([&](core::database::Connection& conn) {
        std::vector<std::int64_t> ids;
        conn.execute("BEGIN");
        for (int i = 0; i < kFiles; ++i) {
            const fs::path path = folder / ("model_" + std::to_string(i) + ".stl");
            std::FILE* file = std::fopen(path.c_str(), "wb");
            std::fputs("solid model\nendsolid model\n", file);
            std::fclose(file);
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, library_folder, filesize, "
                "favorite, rating, notes) VALUES (?, ?, ?, ?, 27, 1, 4, 'Notiz')",
                {path.string(), path.filename().string(), folder.string(),
                 folders().library().string()});
            ids.push_back(conn.last_insert_rowid());
            conn.execute("INSERT OR IGNORE INTO tags (name) VALUES ('PETG')");
            conn.execute(
                "INSERT INTO file_tags (file_id, tag_id) SELECT ?, id FROM tags WHERE name = "
                "'PETG'",
                {ids.back()});
        }
        conn.commit();
        return ids;
    });
}

void BM_BatchTrash(benchmark::State& state) {
    int round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto ids = make_files(round++);
        state.ResumeTiming();
        const Json answer = routes::trash::api_trash_batch(ids);
        if (answer["trashed"].size() != kFiles) state.SkipWithError("not every file was trashed");
    }
}
BENCHMARK(BM_BatchTrash)->Unit(benchmark::kMillisecond)->Iterations(5);

// A record as the batch writes it, with its snapshot.
Json sample_record(int i) {
    Json record = routes::trash::make_trash_record(
        {i, "/home/nutzer/Modelle/Projekt/model_" + std::to_string(i) + ".stl",
         routes::trash::TRASH_DIR() / ("Projekt/model_" + std::to_string(i) + ".stl"),
         "model_" + std::to_string(i) + ".stl", "/home/nutzer/Modelle/Projekt",
         "/home/nutzer/Modelle"},
        27);
    record["metadata_snapshot"] = Json{{"tags", Json::array({{{"id", 1}, {"name", "PETG"}}})},
                                       {"categories", Json::array()},
                                       {"rating", 4},
                                       {"favorite", true},
                                       {"notes", "Notiz"},
                                       {"color_label", ""}};
    return record;
}

void BM_ManifestSaveBeforeEachMove(benchmark::State& state) {
    folders();
    const routes::trash::ManifestFile manifest(routes::trash::TRASH_DIR() / "per-file", "bench");
    for (auto _ : state) {
        Json records = Json::array();
        for (int i = 0; i < kFiles; ++i) {
            records.push_back(sample_record(i));
            manifest.save(records);
        }
    }
}
BENCHMARK(BM_ManifestSaveBeforeEachMove)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_JournalOncePerBatch(benchmark::State& state) {
    folders();
    const core::IntentJournal journal =
        routes::trash::folder_journal(routes::trash::TRASH_DIR() / "journal", "bench");
    for (auto _ : state) {
        Json records = Json::array();
        for (int i = 0; i < kFiles; ++i) records.push_back(sample_record(i));
        journal.remove(journal.add(routes::trash::trash_entry(records)));
    }
}
BENCHMARK(BM_JournalOncePerBatch)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
