// Route tests on a database: a temporary data directory with a fresh
// database and one route module's routes, file rows with only the members a
// test cares about, and one-statement helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "core/database.h"
#include "http/test_client.h"
#include "support/data_dir.h"

namespace test_support {

// A file row: FileRow("/lib/a").type("3mf").hidden().rating(5).
class FileRow {
  public:
    explicit FileRow(std::string directory) : directory_(std::move(directory)) {}
    FileRow& library(std::string folder) { return set(library_folder_, std::move(folder)); }
    FileRow& type(std::string file_type) { return set(file_type_, std::move(file_type)); }
    FileRow& named(std::string filename) { return set(filename_, std::move(filename)); }
    FileRow& thumbnail(std::string name) { return set(thumbnail_, std::move(name)); }
    FileRow& hidden() { return set(hidden_, 1); }
    FileRow& unseen() { return set(seen_, 0); }
    FileRow& favorite() { return set(favorite_, 1); }
    FileRow& rating(int stars) { return set(rating_, stars); }
    FileRow& size(std::int64_t bytes) { return set(filesize_, bytes); }

    // Inserts the row and returns its id.
    std::int64_t insert() const {
        static std::atomic<int> serial{0};
        const std::string name =
            filename_.empty() ? "file" + std::to_string(++serial) + "." + file_type_ : filename_;
        return core::database::db_session([&](core::database::Connection& conn) {
            conn.execute(
                "INSERT INTO stl_files (filepath, filename, directory, library_folder, file_type, "
                "hidden, seen, favorite, rating, thumbnail_path, filesize) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                {directory_ + "/" + name, name, directory_, library_folder_, file_type_, hidden_,
                 seen_, favorite_, rating_,
                 thumbnail_.empty() ? core::sqlite::Value() : core::sqlite::Value(thumbnail_),
                 static_cast<long long>(filesize_)});
            const std::int64_t id = conn.last_insert_rowid();
            conn.commit();
            return id;
        });
    }

  private:
    template <class T, class V>
    FileRow& set(T& member, V value) {
        member = std::move(value);
        return *this;
    }

    std::string directory_;
    std::string library_folder_;
    std::string file_type_ = "stl";
    std::string filename_;
    std::string thumbnail_;
    int hidden_ = 0;
    int seen_ = 1;
    int favorite_ = 0;
    int rating_ = 0;
    std::int64_t filesize_ = 0;
};

// Runs one statement and commits it.
inline void execute(const std::string& sql, const core::sqlite::Params& params = {}) {
    core::database::db_session([&](core::database::Connection& conn) {
        conn.execute(sql, params);
        conn.commit();
    });
}

// The first column of the first row of a query.
inline core::sqlite::Value query_value(const std::string& sql,
                                       const core::sqlite::Params& params = {}) {
    return core::database::db_session(
        [&](core::database::Connection& conn) { return conn.execute(sql, params).at(0)[0]; });
}

// The fixture: the data directory first, then the database, then the routes.
class RoutesOnDatabase : public testing::Test {
  protected:
    explicit RoutesOnDatabase(void (*add_routes)(http::Router&)) {
        core::database::init_db();
        add_routes(_router);
    }

    http::TestClient client() const { return http::TestClient(_router); }

    TempDataDir _dir;
    http::Router _router;
};

}  // namespace test_support
