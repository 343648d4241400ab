// Things that stand where a program's own private folder belongs and that it
// must neither use nor sweep: a link to another folder, a regular file, and
// a folder of another user (chown needs root; elsewhere that case skips).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct UnfitFolder {
    enum class Kind { link, file, other_owner };
    Kind kind;
    const char* name;
    const char* fault;  // how the import's answer names it
};

inline const std::vector<UnfitFolder>& unfit_folders() {
    static const std::vector<UnfitFolder> kinds = {
        {UnfitFolder::Kind::link, "a link to another folder", "ist ein Link, kein Ordner"},
        {UnfitFolder::Kind::file, "a regular file", "ist kein Ordner"},
        {UnfitFolder::Kind::other_owner, "a folder of another user",
         "gehört einem anderen Benutzer"},
    };
    return kinds;
}

// Puts the unfit thing at place, the link leading to elsewhere, with a file
// named inside in the folder it is or leads to; returns the path of that file
// (of the regular file itself). Nothing when chown is not allowed here.
inline std::optional<std::filesystem::path> make_unfit_folder(
    const UnfitFolder& kind, const std::filesystem::path& place,
    const std::filesystem::path& elsewhere, const std::string& inside) {
    namespace fs = std::filesystem;
    using Kind = UnfitFolder::Kind;
    if (kind.kind == Kind::other_owner && ::geteuid() != 0) return std::nullopt;
    fs::create_directories(place.parent_path());
    if (kind.kind == Kind::file) {
        std::ofstream(place, std::ios::binary) << "not a folder";
        return place;
    }
    const fs::path folder = kind.kind == Kind::link ? elsewhere : place;
    fs::create_directories(folder);
    std::ofstream(folder / inside, std::ios::binary) << "the other's";
    if (kind.kind == Kind::link) {
        fs::create_directory_symlink(elsewhere, place);
    } else if (::chown(folder.c_str(), 4242, 4242) != 0 ||
               ::chown((folder / inside).c_str(), 4242, 4242) != 0) {
        return std::nullopt;
    }
    return folder / inside;
}

}  // namespace test_support
