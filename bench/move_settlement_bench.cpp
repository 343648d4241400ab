// The start-up settlement of 5,000 journalled moves of library files that a
// kill cut short, as the API runs it before it serves: once with every file
// still at its source (nothing to change but the journal) and once with every
// file at its target and its row behind (each row follows its file).
//   move_settlement_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_data_dir.h"
#include "core/config.h"
#include "core/database.h"
#include "core/file_move_journal.h"
#include "platform/file_ops.h"
#include "routes/files/move_reconcile.h"
#include "scanner/hashing.h"
#include "util/json_text.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using core::file_move_journal::JournalledMove;

constexpr int kEntries = 5000;

// A fresh data directory with a library of kEntries indexed files, below the
// system's temporary folder.
class BenchLibrary {
  public:
    // The config file has to name the library before reload_config reads it, and add_files() needs
    // both the folders and the table of init_db.
    BenchLibrary() : dir_("move-settlement-bench") {
        fs::create_directories(library() / "in");
        fs::create_directories(library() / "out");
        // The nested braces make a list of one object: {"library_folders":[{"path":"..."}]}.
        platform::write_file_atomic(
            core::config::CONFIG_PATH(),
            Json{{"library_folders", {{{"path", library().string()}}}}}.dump());
        core::config::reload_config();
        core::database::init_db();
        add_files();
    }
    fs::path library() const { return dir_.library(); }
    const std::vector<JournalledMove>& moves() const { return moves_; }

  private:
    void add_files() {
        core::database::db_session([&](core::database::Connection& conn) {
            // One transaction for all rows; committing each of the 5,000 inserts by itself would
            // make the set-up much slower.
            conn.execute("BEGIN");
            for (int i = 0; i < kEntries; ++i) {
                const std::string name = "model_" + std::to_string(i) + ".stl";
                const fs::path source = library() / "in" / name;
                std::FILE* file = std::fopen(source.c_str(), "wb");
                // The number in the text gives each file its own content and so its own hash.
                std::fprintf(file, "solid model_%d\nendsolid model_%d\n", i, i);
                // Closed before it is hashed below: until then the text may still sit in the stdio
                // buffer and not in the file.
                std::fclose(file);
                conn.execute(
                    "INSERT INTO stl_files (filepath, filename, directory, library_folder, "
                    "file_hash, favorite, rating, notes) VALUES (?, ?, ?, ?, ?, 1, 4, 'Notiz')",
                    {source.string(), name, source.parent_path().string(), library().string(),
                     scanner::hashing::file_hash(source)});
                // The row id must be read before the next insert replaces it. The target is only a
                // name so far; the file stays in "in".
                moves_.push_back({conn.last_insert_rowid(), source.string(),
                                  (library() / "out" / name).string(), library().string()});
            }
            conn.commit();
        });
    }

    // Declared first, so the data directory is set up before the constructor's body uses
    // library().
    bench_data::DataDir dir_;
    std::vector<JournalledMove> moves_;
};

BenchLibrary& bench_library() {
    static BenchLibrary instance;
    return instance;
}

// The journal as kEntries interrupted moves leave it.
void write_journal() {
    Json entries = Json::array();
    int n = 0;
    for (const JournalledMove& move : bench_library().moves()) {
        Json entry = Json::object();
        // Keys run from e0 to e4999, so no two entries share one.
        entry["entry"] = "e" + std::to_string(n++);
        // Held in a variable because items() only refers to the object; a temporary could be gone
        // while the loop still reads it.
        const Json fields = core::file_move_journal::entry_for(move);
        for (const auto& [name, value] : fields.items()) entry[name] = value;
        entries.push_back(std::move(entry));
    }
    // The same path that settle_and_check() looks at afterwards.
    const fs::path file = core::file_move_journal::journal_beside(core::config::DB_PATH()).path();
    platform::write_file_atomic(file, util::json_dumps_compact(entries));
}

// Every file and row back at the source.
void put_files_back() {
    for (const JournalledMove& move : bench_library().moves()) {
        // Targets are missing on the first pass and after moves that never started, so those files
        // are left alone.
        if (fs::exists(move.target)) fs::rename(move.target, move.source);
    }
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute("BEGIN");
        for (const JournalledMove& move : bench_library().moves()) {
            // Only the two columns that say where the file lies are reset, so rows that followed
            // their files in an earlier pass name the source again.
            conn.execute("UPDATE stl_files SET filepath = ?, directory = ? WHERE id = ?",
                         {move.source, fs::path(move.source).parent_path().string(),
                          static_cast<long long>(move.id)});
        }
        conn.commit();
    });
}

// Runs inside the timed part, so the figure includes one look for the journal file. Settling every
// entry is expected to remove that file.
void settle_and_check(benchmark::State& state) {
    routes::files::reconcile_file_moves();
    if (fs::exists(core::file_move_journal::journal_beside(core::config::DB_PATH()).path()))
        state.SkipWithError("entries were left in the journal");
}

void BM_SettleMovesNeverStarted(benchmark::State& state) {
    // Called for its side effect: the files and rows are made before the loop starts.
    bench_library();
    for (auto _ : state) {
        state.PauseTiming();
        put_files_back();
        // Written anew for each pass, since settling uses the journal up.
        write_journal();
        state.ResumeTiming();
        settle_and_check(state);
    }
}
BENCHMARK(BM_SettleMovesNeverStarted)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SettleMovesWithRowsBehind(benchmark::State& state) {
    bench_library();
    for (auto _ : state) {
        state.PauseTiming();
        put_files_back();
        // Only the files move. For example, model_7.stl now lies in "out" while its row still
        // names "in", as after a kill between the rename and the update.
        for (const JournalledMove& move : bench_library().moves())
            fs::rename(move.source, move.target);
        write_journal();
        state.ResumeTiming();
        settle_and_check(state);
    }
}
// Three passes only, as each one also moves 5,000 files back and forth outside the timing.
BENCHMARK(BM_SettleMovesWithRowsBehind)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
