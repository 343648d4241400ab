// The catalogue of known slicer programs and the detection of the installed
// ones, run at most once per API process and kept in a cache that the
// start-up and the slicer routes share.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace routes::slicers {

struct KnownSlicer {
    std::string name;
    std::string icon;
    std::string exe;  // program file name on Windows; "" when none
    std::vector<std::string> linux_names;
    std::vector<std::string> paths;  // install locations, tested in order
    std::optional<std::string> default_args;
};

// The seven known slicers, in the order of every detection result.
const std::vector<KnownSlicer>& KNOWN_SLICERS();

// The cached detection: a copy of the cached list when there is one (and
// force is false); an empty list at once, without waiting, while another
// caller's detection runs; otherwise runs the detection and caches its
// result. Never throws for a failed search: it yields an empty list.
nlohmann::ordered_json detect_all_slicers(bool force = false);

// One detection run over the catalogue, without caching: for each entry the
// first listed path that exists below the search roots' install root ("/"
// outside tests), else the program on PATH (exe without
// ".exe", then each Linux name), else the search of the home and program
// folders and packages. Returns {"name", "icon", "path", "args"} objects in
// catalogue order. A folder that cannot be read counts as absent.
nlohmann::ordered_json _detect_all_slicers_inner(const std::vector<KnownSlicer>& catalogue);

// {"running": ..., "finished": ..., "slicers": [...]}, read in one hold of
// the lock.
nlohmann::ordered_json detection_status();

// Back to "not yet detected" (tests); must not overlap a running detection.
void _reset_slicer_detection();

}  // namespace routes::slicers
