/*
 * Keeps the temporary G-code files in a folder that belongs to the current user alone. Every use
 * goes through reprint_folder, which creates the folder or checks the one it finds, and switches
 * to a freshly made one when the check fails. That switch is remembered for the life of the
 * process, so writing and cleaning up keep working on the same folder.
 */
#include "routes/prints/reprint_files.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "platform/file_ops.h"

namespace routes::prints {

namespace fs = std::filesystem;

namespace {

// Held from the lookup through the creation of a folder, so two requests at once cannot each make
// a fallback of their own.
std::mutex folder_mutex;
// Shared folder name -> the private folder used in its place this process.
std::map<fs::path, fs::path> fallback_folders;

[[noreturn]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A real folder (no link) of this user that nobody else may enter.
bool is_private_folder(const fs::path& folder) {
    // lstat looks at the link itself where stat would follow it, so a link to a folder fails the
    // S_ISDIR test.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    // The mask 077 covers the rights of group and others: 0755 leaves 055, so the folder is
    // narrowed to 0700, and it is refused if that fails.
    return (info.st_mode & 077) == 0 || ::chmod(folder.c_str(), 0700) == 0;
}

// mkdtemp replaces the six X characters in the string itself and creates the folder with mode
// 0700, so name holds the real path afterwards.
fs::path make_unique_folder(const fs::path& base) {
    std::string name = base.string() + "-XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) throw_errno("mkdtemp " + name);
    return name;
}

}  // namespace

fs::path reprint_folder() {
    const fs::path folder =
        fs::temp_directory_path() / ("brimlow-reprints-" + std::to_string(::geteuid()));
    const std::lock_guard lock(folder_mutex);
    if (const auto fallback = fallback_folders.find(folder); fallback != fallback_folders.end()) {
        return fallback->second;
    }
    // An existing folder is no error yet; the check below decides whether it may be used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        throw_errno("mkdir " + folder.string());
    if (is_private_folder(folder)) return folder;
    return fallback_folders[folder] = make_unique_folder(folder);
}

void remove_old_reprint_files() {
    const fs::path folder = reprint_folder();
    const auto oldest_kept = fs::file_time_type::clock::now() - kReprintFileLifetime;
    std::error_code ec;
    // An error of the walk ends it quietly, while each entry has its own error code, so one that
    // vanishes meanwhile does not stop the rest.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // is_regular_file follows links, hence the separate test that leaves links alone.
        if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
        const auto changed = it->last_write_time(entry_ec);
        if (!entry_ec && changed < oldest_kept) fs::remove(it->path(), entry_ec);
    }
}

fs::path write_reprint_file(std::string_view gcode) {
    return platform::write_unique_file(reprint_folder(), "reprint-", ".gcode", gcode);
}

}  // namespace routes::prints
