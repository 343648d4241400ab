// Where a slicer may be installed on Linux besides PATH: the user's home and
// program folders, a few system folders, a Flatpak or Snap package, and
// anywhere in the home folder down to four levels.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace routes::slicers {

struct KnownSlicer;

// The places the search looks; tests point them at folders of their own.
struct SearchRoots {
    std::filesystem::path home;
    std::vector<std::filesystem::path> system_dirs;  // "/opt", "/usr/local/bin", "/usr/bin"
    std::filesystem::path snap_root;                 // "/snap"
    // The catalogue's install locations are read below it: "/" for this system.
    std::filesystem::path install_root;
};

// The roots in use: those set for tests, else the user's home and the
// system's folders.
SearchRoots search_roots();
// Replaces the roots (nothing: back to the system's).
void set_search_roots(std::optional<SearchRoots> roots);

// A found slicer as it can be started: the program and its argument template.
struct SlicerFind {
    std::string path;
    std::string args;
};

// The first find for the entry's Linux names, in this order: an exact name in
// the search folders, a name prefix in them, a Flatpak package ("flatpak info
// --show-location", 3 s; started as "flatpak run <id> {file}"), a Snap
// package ("snap run <name> {file}"), a name prefix anywhere in the home
// folder at most four components deep. A folder that cannot be read counts
// as absent. args is the template for a program file.
std::optional<SlicerFind> _search_linux_home(const KnownSlicer& slicer, const std::string& args);

}  // namespace routes::slicers
