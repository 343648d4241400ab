// Helpers the core tests share: an environment variable set for the life of
// an object, and small helpers for the database tests. The data directory
// itself is support/data_dir.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/database.h"

namespace core_test {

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
