/*
 * Looks for a slicer in a chain of steps, each tried only when those before it found nothing:
 * exact names in a list of folders, name prefixes in the same folders, the Flatpak and Snap tools,
 * and last a walk through the home folder. A search copies its roots once at the start, so
 * replacing them meanwhile does not affect it. The test roots are the only state that can change
 * between calls, and a mutex guards them. The folder checks and walks take error codes, so a
 * folder that fails to open simply yields no match.
 */
#include "routes/slicers/home_search.h"

#include <chrono>
#include <exception>
#include <map>
#include <mutex>

#include "platform/paths.h"
#include "platform/process.h"
#include "routes/slicers/detection.h"
#include "routes/slicers/program_lookup.h"

namespace routes::slicers {

namespace {

namespace fs = std::filesystem;

// The limit holds for one flatpak call, not for the whole step; a call that runs past it ends the
// step through the catch in flatpak_package.
constexpr auto kFlatpakTimeout = std::chrono::seconds(3);
// Home-folder matches count up to this many components below home.
constexpr int kMaxHomeDepth = 4;

std::mutex g_roots_lock;
std::optional<SearchRoots> g_test_roots;

// Keys are compared exactly, case included, which is why both spellings of a program lead to the
// same id. A name without an entry here is passed over by flatpak_package.
const std::map<std::string, std::string>& flatpak_ids() {
    static const std::map<std::string, std::string> ids = {
        {"bambu-studio", "com.bambulab.BambuStudio"},
        {"BambuStudio", "com.bambulab.BambuStudio"},
        {"orca-slicer", "io.github.softfever.OrcaSlicer"},
        {"OrcaSlicer", "io.github.softfever.OrcaSlicer"},
        {"prusa-slicer", "com.prusa3d.PrusaSlicer"},
        {"PrusaSlicer", "com.prusa3d.PrusaSlicer"},
        {"cura", "com.ultimaker.cura"},
        {"UltiMaker-Cura", "com.ultimaker.cura"},
    };
    return ids;
}

// The package name can differ from the program name: "cura" is looked up as "cura-slicer".
// Spellings without an entry here are skipped by snap_package.
const std::map<std::string, std::string>& snap_names() {
    static const std::map<std::string, std::string> names = {
        {"bambu-studio", "bambu-studio"},
        {"orca-slicer", "orca-slicer"},
        {"prusa-slicer", "prusa-slicer"},
        {"cura", "cura-slicer"},
    };
    return names;
}

// The file type is tested as well because folders usually carry the execute bit too and would pass
// the permission test alone.
bool is_program_file(const fs::path& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec) && _is_executable_binary(path);
}

std::vector<fs::path> search_dirs(const SearchRoots& roots) {
    const fs::path& home = roots.home;
    std::vector<fs::path> dirs = {
        home,
        home / "bin",
        home / ".local" / "bin",
        home / "Apps",
        home / "Applications",
        home / "Desktop",
        home / "Downloads",
        home / "AppImages",
        home / "appimages",
    };
    // The order of this list is the order of preference: the system folders come last, so a copy
    // in the user's own folders wins.
    dirs.insert(dirs.end(), roots.system_dirs.begin(), roots.system_dirs.end());
    std::vector<fs::path> existing;
    for (fs::path& dir : dirs) {
        std::error_code ec;
        if (!dir.empty() && fs::is_directory(dir, ec)) existing.push_back(std::move(dir));
    }
    return existing;
}

// Folders form the outer loop, so an earlier folder outranks an earlier name: with the names A and
// B, a B in the first folder is returned before an A in the second.
std::optional<fs::path> exact_name(const std::vector<fs::path>& dirs,
                                   const std::vector<std::string>& names) {
    for (const fs::path& dir : dirs) {
        for (const std::string& name : names) {
            if (is_program_file(dir / name)) return dir / name;
        }
    }
    return std::nullopt;
}

// Looks at the folder's direct entries only. Directory order is unspecified, so when two versions
// share the prefix, either may be returned. An error while reading ends the loop like the end of
// the folder.
std::optional<fs::path> prefix_in_folder(const fs::path& dir, const std::string& name) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // The cheap name comparison comes first, so only files with a matching name cost a file
        // system query.
        if (it->path().filename().string().starts_with(name) && is_program_file(it->path())) {
            return it->path();
        }
    }
    return std::nullopt;
}

std::optional<fs::path> name_prefix(const std::vector<fs::path>& dirs,
                                    const std::vector<std::string>& names) {
    for (const fs::path& dir : dirs) {
        for (const std::string& name : names) {
            if (auto found = prefix_in_folder(dir, name)) return found;
        }
    }
    return std::nullopt;
}

// The result names the flatpak program itself, not the slicer's file, so the find carries its own
// argument template in place of the caller's.
std::optional<SlicerFind> flatpak_package(const std::vector<std::string>& names) {
    const std::optional<std::string> flatpak = which("flatpak");
    if (!flatpak) return std::nullopt;
    for (const std::string& name : names) {
        const auto id = flatpak_ids().find(name);
        if (id == flatpak_ids().end()) continue;
        platform::ProcessOptions options;
        options.argv = {*flatpak, "info", "--show-location", id->second};
        options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFlatpakTimeout);
        try {
            const platform::ProcessResult result = platform::run_process(options);
            // Exit code 0 is taken as "installed". For "cura" the template becomes "run
            // com.ultimaker.cura {file}", where "{file}" stays a word of its own so that
            // slicer_command can replace it.
            if (result.exit_code == 0) return SlicerFind{*flatpak, "run " + id->second + " {file}"};
        } catch (const std::exception&) {
            return std::nullopt;  // not startable or too slow: no more questions
        }
    }
    return std::nullopt;
}

std::optional<SlicerFind> snap_package(const fs::path& snap_root,
                                       const std::vector<std::string>& names) {
    const std::optional<std::string> snap = which("snap");
    if (!snap) return std::nullopt;
    for (const std::string& name : names) {
        const auto snap_name = snap_names().find(name);
        if (snap_name == snap_names().end()) continue;
        std::error_code ec;
        // Only the package's "current" entry is tested, so no snap process has to be started;
        // fs::exists follows links, so a dangling one does not count.
        if (fs::exists(snap_root / snap_name->second / "current", ec)) {
            return SlicerFind{*snap, "run " + snap_name->second + " {file}"};
        }
    }
    return std::nullopt;
}

// The walk never descends below the depth at which matches still count.
std::optional<fs::path> anywhere_in_home(const fs::path& home, const std::string& name) {
    std::error_code ec;
    fs::recursive_directory_iterator it(home, fs::directory_options::skip_permission_denied, ec);
    for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
        // depth() is 0 for home's direct entries. At a/b/c/d it is 3, and 3 + 1 reaches the limit
        // of 4: d is still tested, but not entered if it is a folder. This must come before the
        // increment, which is what would descend.
        if (it.depth() + 1 >= kMaxHomeDepth) it.disable_recursion_pending();
        if (it->path().filename().string().starts_with(name) && is_program_file(it->path())) {
            return it->path();
        }
    }
    return std::nullopt;
}

}  // namespace

// The lock covers only the copy of the test roots and is released before the home folder is looked
// up.
SearchRoots search_roots() {
    {
        std::lock_guard lock(g_roots_lock);
        if (g_test_roots) return *g_test_roots;
    }
    SearchRoots roots;
    try {
        roots.home = platform::home_dir();
    } catch (const std::exception&) {
        // Without a home folder only the system's folders are searched.
    }
    roots.system_dirs = {"/opt", "/usr/local/bin", "/usr/bin"};
    roots.snap_root = "/snap";
    roots.install_root = "/";
    return roots;
}

void set_search_roots(std::optional<SearchRoots> roots) {
    std::lock_guard lock(g_roots_lock);
    g_test_roots = std::move(roots);
}

// args goes only into finds that are program files; the package steps bring their own template. An
// entry without Linux names ends the search at once.
std::optional<SlicerFind> _search_linux_home(const KnownSlicer& slicer, const std::string& args) {
    const std::vector<std::string>& names = slicer.linux_names;
    if (names.empty()) return std::nullopt;
    const SearchRoots roots = search_roots();
    const std::vector<fs::path> dirs = search_dirs(roots);
    if (auto found = exact_name(dirs, names)) return SlicerFind{found->string(), args};
    if (auto found = name_prefix(dirs, names)) return SlicerFind{found->string(), args};
    if (auto found = flatpak_package(names)) return found;
    if (auto found = snap_package(roots.snap_root, names)) return found;
    if (roots.home.empty()) return std::nullopt;
    // Here the name order decides, unlike in the folder steps: the home folder is walked once per
    // name until one is found, which makes this the costliest step and the last.
    for (const std::string& name : names) {
        if (auto found = anywhere_in_home(roots.home, name))
            return SlicerFind{found->string(), args};
    }
    return std::nullopt;
}

}  // namespace routes::slicers
