// A fresh application folder and data directory below the system's temporary
// folder for the benchmarks that run the system's own code in process: the
// paths are set up for it, and it is removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/config.h"

namespace bench_data {

class DataDir {
  public:
    // `name` starts the folder's name ("<name>-XXXXXX").
    explicit DataDir(const std::string& name) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
        root_ = ::mkdtemp(pattern.data());
        ::setenv("BRIMLOW_DATA_DIR", (root_ / "data").c_str(), 1);
        std::filesystem::create_directories(root_ / "app");
        core::config::init_paths(root_ / "app");
    }
    ~DataDir() { std::filesystem::remove_all(root_); }
    DataDir(const DataDir&) = delete;
    DataDir& operator=(const DataDir&) = delete;

    std::filesystem::path library() const { return root_ / "lib"; }

  private:
    std::filesystem::path root_;
};

}  // namespace bench_data
