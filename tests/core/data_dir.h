// A fresh application folder and data directory for one core test:
// BRIMLOW_DATA_DIR points at it, the configuration paths are fixed to it, the
// configuration cache is empty and the next connection applies the
// once-per-process settings. Also small helpers for the database tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"
#include "support/temp_folder.h"

namespace core_test {

class TempDataDir {
  public:
    TempDataDir();
    ~TempDataDir();
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    const std::filesystem::path& root() const { return _folder.path(); }
    std::filesystem::path app() const { return root() / "app"; }
    std::filesystem::path data() const { return root() / "data"; }

  private:
    test_support::TempFolder _folder;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string _name;
    std::optional<std::string> _old;
};

// init_db without its progress lines.
void init_db_quietly();

// The lines of a captured standard-error text.
std::vector<std::string> lines_of(const std::string& text);

// A connection to DB_PATH that waits for no lock.
core::database::Connection open_without_wait();

// Inserts an stl_files row with a path and thumbnail name; returns its id.
std::int64_t insert_file(core::database::Connection& conn, const std::string& filepath,
                         const core::sqlite::Value& thumbnail_path = {});

}  // namespace core_test
