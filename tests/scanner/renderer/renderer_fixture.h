// What the renderer driver tests share: a folder of fake renderer programs
// that discovery searches instead of the real places, the fake scripts most
// tests use, and checks for what a run leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "scanner/log_capture.h"
#include "scanner/renderer/program_discovery.h"
#include "scanner/renderer/single_runs.h"
#include "support/temp_folder.h"
#include "support/test_files.h"

namespace renderer_test {

namespace fs = std::filesystem;

// The helpers nearly every renderer test uses.
using scanner_test::LogCapture;
using test_support::read_file;
using test_support::real_file;
using test_support::write_file;

// Temporary files of the driver still lying in the private folder.
std::vector<std::string> staging_leftovers();

// Width and height from a PNG's IHDR chunk, {0, 0} when it is no PNG.
std::pair<unsigned, unsigned> png_size(const fs::path& path);

// True when the process is gone or only a zombie waiting to be reaped.
bool process_ended(const std::string& pid);

// Every test gets a folder of fake renderer programs (empty at first) that
// discovery searches instead of the real places; FAKE_DIR names the test's
// folder for the scripts.
class RendererTest : public testing::Test {
  protected:
    void SetUp() override {
        scanner::renderer::reset_discovery(std::vector<fs::path>{programs()});
        fs::create_directories(programs());
        ::setenv("FAKE_DIR", dir_.path().c_str(), 1);
    }
    void TearDown() override { scanner::renderer::reset_discovery(); }

    fs::path programs() const { return dir_.path() / "programs"; }
    fs::path path(const std::string& name) const { return dir_.path() / name; }
    void fake(const std::string& name, const std::string& body) {
        test_support::write_script(programs() / name, body);
    }
    static void use_real_renderers() {
        scanner::renderer::reset_discovery(std::vector<fs::path>{BRIMLOW_APP_DIR});
    }

    test_support::TempFolder dir_;
};

inline constexpr const char* kHang = "sleep 30 & echo $! > \"$FAKE_DIR/child.pid\"; wait";
inline constexpr const char* kRecordRun = "echo run >> \"$FAKE_DIR/runs\"";

using scanner::renderer::Triangle;
using scanner::renderer::Vec3;

inline const std::vector<Triangle> kTetrahedron = {
    Triangle{Vec3{0, 0, 0}, Vec3{10, 0, 0}, Vec3{0, 10, 0}},
    Triangle{Vec3{0, 0, 0}, Vec3{0, 0, 10}, Vec3{10, 0, 0}},
    Triangle{Vec3{0, 0, 0}, Vec3{0, 10, 0}, Vec3{0, 0, 10}},
    Triangle{Vec3{10, 0, 0}, Vec3{0, 0, 10}, Vec3{0, 10, 0}},
};

// Two model documents for the 3MF run, one of them not ASCII.
inline const std::vector<std::string> kChunks = {"<model><resources/></model>", "<model>ü</model>"};

}  // namespace renderer_test
