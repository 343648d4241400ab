// A stand-in slicer for the tests that start one: a script that records its
// arguments, one per line, in the file "argv" beside it and then talks on
// both standard streams; and the configuration that names slicers.
#pragma once

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/config.h"
#include "support/data_dir.h"
#include "support/temp_folder.h"

namespace test_support {

inline std::filesystem::path write_recording_slicer(const std::filesystem::path& path) {
    return write_script(path,
                        "out=\"$(dirname \"$0\")/argv\"; printf '%s\\n' \"$@\" > \"$out.tmp\"; "
                        "mv \"$out.tmp\" \"$out\"; echo slicer-noise; echo slicer-noise >&2");
}

// The arguments the slicer in folder recorded, once it has run (empty when it
// never did); the record is removed for the next run.
inline std::string recorded_argv(const std::filesystem::path& folder) {
    const std::filesystem::path record = folder / "argv";
    for (int i = 0; i < 1000 && !std::filesystem::exists(record); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::string text = read_file(record);
    std::filesystem::remove(record);
    return text;
}

inline void configure_slicers(const TempDataDir& dir, const nlohmann::ordered_json& slicers) {
    dir.write_config(nlohmann::ordered_json{{"slicers", slicers}}.dump());
    core::config::reload_config();
}

}  // namespace test_support
