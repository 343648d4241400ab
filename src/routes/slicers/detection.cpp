/*
 * Searches the machine for a catalogue of known slicers and caches the answer for the life of the
 * process. The first request runs the search in its own thread; later ones get the cached list
 * unless they force a new run. A flag admits one run at a time, and the cache and the flag are
 * read and written under the same mutex, which is not held during the search itself, so status
 * requests can be answered meanwhile.
 */
#include "routes/slicers/detection.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/tee.h"
#include "routes/slicers/home_search.h"
#include "routes/slicers/program_lookup.h"

namespace routes::slicers {

namespace {

using Json = nlohmann::ordered_json;

std::mutex _slicer_lock;
// No value means that no run has finished yet; an empty array means that one finished without
// finding anything.
std::optional<Json> _slicer_cache;
bool _slicer_detecting = false;

// Removes each ".exe" wherever it stands, in lower case only: "orca-slicer.exe" becomes
// "orca-slicer", the form in which a Linux program would be found.
std::string without_exe_suffix(std::string exe) {
    for (std::size_t at; (at = exe.find(".exe")) != std::string::npos;) exe.erase(at, 4);
    return exe;
}

// Goes from the most exact place to the vaguest and stops at the first hit: the listed paths, the
// executable's name, the Linux names, then the home folder.
std::optional<SlicerFind> find_installed(const KnownSlicer& slicer, const std::string& args) {
    const std::filesystem::path install_root = search_roots().install_root;
    for (const std::string& listed : slicer.paths) {
        // The root is stripped from the listed path because appending an absolute path would
        // replace install_root altogether. With the root /x, "/usr/bin/cura" is looked up as
        // /x/usr/bin/cura.
        const std::filesystem::path place =
            install_root / std::filesystem::path(listed).relative_path();
        // A place that cannot be examined counts as absent and the search goes on.
        std::error_code ec;
        if (std::filesystem::exists(place, ec)) return SlicerFind{place.string(), args};
    }
    if (!slicer.exe.empty()) {
        if (auto found = which(without_exe_suffix(slicer.exe))) return SlicerFind{*found, args};
    }
    for (const std::string& name : slicer.linux_names) {
        if (auto found = which(name)) return SlicerFind{*found, args};
    }
    return _search_linux_home(slicer, args);
}

// Ends a run: its result becomes the cache.
void store_result(const Json& result) {
    // One lock covers both changes, so detection_status sees the new list and the end of the run
    // together.
    std::lock_guard lock(_slicer_lock);
    _slicer_cache = result;
    _slicer_detecting = false;
}

}  // namespace

// The values are positional, so their order must follow the members of KnownSlicer. The order of
// the entries is also the order of the slicers in the answer.
const std::vector<KnownSlicer>& KNOWN_SLICERS() {
    static const std::vector<KnownSlicer> catalogue = {
        {"Bambu Studio",
         "\U0001F7E2",
         "bambu-studio.exe",
         {"BambuSlicer", "bambu-studio", "BambuStudio", "bambu-studio.AppImage",
          "BambuStudio.AppImage"},
         {"C:\\Program Files\\Bambu Studio\\bambu-studio.exe",
          "C:\\Program Files\\BambuStudio\\bambu-studio.exe",
          "C:\\Program Files (x86)\\Bambu Studio\\bambu-studio.exe",
          "/Applications/BambuStudio.app/Contents/MacOS/BambuStudio", "/usr/bin/bambu-studio",
          "/usr/local/bin/bambu-studio"},
         std::nullopt},
        {"OrcaSlicer",
         "\U0001F40B",
         "orca-slicer.exe",
         {"OrcaSlicer", "orca-slicer", "OrcaSlicer.AppImage", "orca-slicer.AppImage"},
         {"C:\\Program Files\\OrcaSlicer\\orca-slicer.exe",
          "C:\\Program Files (x86)\\OrcaSlicer\\orca-slicer.exe",
          "/Applications/OrcaSlicer.app/Contents/MacOS/OrcaSlicer", "/usr/bin/orca-slicer",
          "/usr/local/bin/orca-slicer"},
         std::nullopt},
        {"PrusaSlicer",
         "\U0001F7E0",
         "prusa-slicer.exe",
         {"PrusaSlicer", "prusa-slicer", "PrusaSlicer.AppImage", "prusa-slicer.AppImage"},
         {"C:\\Program Files\\Prusa3D\\PrusaSlicer\\prusa-slicer.exe",
          "C:\\Program Files (x86)\\Prusa3D\\PrusaSlicer\\prusa-slicer.exe",
          "/Applications/PrusaSlicer.app/Contents/MacOS/PrusaSlicer", "/usr/bin/prusa-slicer",
          "/usr/local/bin/prusa-slicer"},
         std::nullopt},
        {"Cura",
         "\U0001F535",
         "UltiMaker-Cura.exe",
         {"UltiMaker-Cura", "cura", "Cura", "UltiMaker-Cura.AppImage", "cura.AppImage"},
         {"C:\\Program Files\\UltiMaker Cura\\UltiMaker-Cura.exe",
          "C:\\Program Files\\Ultimaker Cura\\Cura.exe",
          "C:\\Program Files (x86)\\UltiMaker Cura\\UltiMaker-Cura.exe",
          "/Applications/UltiMaker Cura.app/Contents/MacOS/UltiMaker Cura", "/usr/bin/cura",
          "/usr/local/bin/cura"},
         std::nullopt},
        {"QIDI Studio",
         "\U0001F7E3",
         "qidi-studio.exe",
         {"QIDIStudio", "qidi-studio", "QIDIStudio.AppImage"},
         {"C:\\Program Files\\QIDIStudio\\qidi-studio.exe",
          "C:\\Program Files\\QIDI Studio\\qidi-studio.exe",
          "C:\\Program Files (x86)\\QIDIStudio\\qidi-studio.exe", "/usr/bin/qidi-studio",
          "/usr/local/bin/qidi-studio"},
         std::nullopt},
        {"Snapmaker Orca",
         "\U0001F537",
         "snapmaker-orca.exe",
         {"snapmaker-orca", "SnapmakerOrca", "snapmaker-orca.AppImage"},
         {"C:\\Program Files\\Snapmaker_Orca\\snapmaker-orca.exe",
          "C:\\Program Files\\Snapmaker Orca\\snapmaker-orca.exe",
          "C:\\Program Files (x86)\\Snapmaker_Orca\\snapmaker-orca.exe", "/usr/bin/snapmaker-orca",
          "/usr/local/bin/snapmaker-orca"},
         std::nullopt},
        {"Lychee Slicer",
         "\U0001F34A",
         "LycheeSlicer.exe",
         {"LycheeSlicer", "lychee-slicer"},
         {"C:\\Program Files\\LycheeSlicer\\LycheeSlicer.exe",
          "C:\\Program Files (x86)\\LycheeSlicer\\LycheeSlicer.exe", "/usr/bin/lychee-slicer",
          "/usr/local/bin/lychee-slicer"},
         std::nullopt},
    };
    return catalogue;
}

// Adds at most one entry per slicer, for the first place found, and leaves out those not found. A
// slicer without arguments of its own gets "{file}".
Json _detect_all_slicers_inner(const std::vector<KnownSlicer>& catalogue) {
    Json found = Json::array();
    for (const KnownSlicer& slicer : catalogue) {
        const std::optional<SlicerFind> place =
            find_installed(slicer, slicer.default_args.value_or("{file}"));
        if (!place) continue;
        found.push_back(Json{{"name", slicer.name},
                             {"icon", slicer.icon},
                             {"path", place->path},
                             {"args", place->args}});
    }
    return found;
}

// A caller that arrives during a run does not wait, not even with force: it gets the previous
// list, or an empty one if there is none. Otherwise it sets the flag under the lock and searches
// after releasing it.
Json detect_all_slicers(bool force) {
    {
        std::lock_guard lock(_slicer_lock);
        if (_slicer_cache && !force) return *_slicer_cache;
        if (_slicer_detecting) return _slicer_cache.value_or(Json::array());
        _slicer_detecting = true;
    }
    // Stays empty if the search throws. That empty list is then cached like a real result, so
    // later calls return it until one forces a new run or the state is reset.
    Json result = Json::array();
    try {
        result = _detect_all_slicers_inner(KNOWN_SLICERS());
    } catch (const std::exception& e) {
        core::tee::print_line(std::string("  Slicer-Detection Fehler: ") + e.what());
    } catch (...) {
        store_result(result);  // the state never stays "running"
        throw;
    }
    store_result(result);
    return result;
}

// During a forced repeat, running and finished are both true and slicers still holds the earlier
// list. Before the first run both are false and the list is empty.
Json detection_status() {
    std::lock_guard lock(_slicer_lock);
    return Json{{"running", _slicer_detecting},
                {"finished", _slicer_cache.has_value()},
                {"slicers", _slicer_cache.value_or(Json::array())}};
}

// Meant for moments when no run is active: it does not stop a search, which would fill the cache
// again when it ends.
void _reset_slicer_detection() {
    std::lock_guard lock(_slicer_lock);
    _slicer_cache.reset();
    _slicer_detecting = false;
}

}  // namespace routes::slicers
