// Small helpers the core tests share for the database; the data directory
// itself is support/data_dir.h.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/database.h"

namespace core_test {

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
