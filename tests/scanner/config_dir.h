// A temporary data directory for tests of the configuration file: the paths
// of core::config are fixed to it and its cache is empty; afterwards the
// variable and the cache are cleared again.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/config.h"
#include "support/temp_folder.h"

namespace scanner_test {

class ConfigDir {
  public:
    ConfigDir() {
        ::setenv("BRIMLOW_DATA_DIR", (folder_ / "data").c_str(), 1);
        testing::internal::CaptureStderr();  // the paths are reported there
        core::config::init_paths(folder_ / "app");
        testing::internal::GetCapturedStderr();
        core::config::reload_config();
    }
    ~ConfigDir() {
        core::config::reload_config();
        ::unsetenv("BRIMLOW_DATA_DIR");
    }
    ConfigDir(const ConfigDir&) = delete;
    ConfigDir& operator=(const ConfigDir&) = delete;

    // Replaces the configuration file (the cache stays as it is).
    void write_config(const std::string& text) const {
        test_support::write_file(core::config::CONFIG_PATH(), text);
    }

  private:
    test_support::TempFolder folder_;
};

}  // namespace scanner_test
