// A fresh application folder (with an empty "static" folder, as installed)
// and data directory for one test: BRIMLOW_DATA_DIR points at it, the
// configuration paths are fixed to it, the configuration cache is empty and
// the next connection applies the once-per-process settings. Afterwards the
// variable and the cache are cleared again.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "core/database.h"
#include "support/temp_folder.h"

namespace test_support {

class TempDataDir {
  public:
    TempDataDir() {
        ::setenv("BRIMLOW_DATA_DIR", data().c_str(), 1);
        std::filesystem::create_directories(app() / "static");  // as installed
        testing::internal::CaptureStderr();                     // the paths are reported there
        core::config::init_paths(app());
        testing::internal::GetCapturedStderr();
        core::config::reload_config();
        core::database::reset_persistent_settings();
    }
    ~TempDataDir() {
        ::unsetenv("BRIMLOW_DATA_DIR");
        core::config::reload_config();
    }
    TempDataDir(const TempDataDir&) = delete;
    TempDataDir& operator=(const TempDataDir&) = delete;

    const std::filesystem::path& root() const { return folder_.path(); }
    std::filesystem::path app() const { return root() / "app"; }
    std::filesystem::path data() const { return root() / "data"; }

    // Replaces the configuration file (the cache stays as it is).
    void write_config(const std::string& text) const {
        write_file(core::config::CONFIG_PATH(), text);
    }

  private:
    TempFolder folder_;
};

}  // namespace test_support
