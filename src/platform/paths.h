// Well-known folders: the running program's own folder, the XDG user folders,
// and a private temporary folder per process.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Folder of the running executable (/proc/self/exe).
std::filesystem::path program_dir();
std::filesystem::path program_path();

// XDG user folders from ~/.config/user-dirs.dirs ($XDG_CONFIG_HOME honoured),
// falling back to $HOME/Desktop, $HOME/Downloads, $HOME/Documents.
std::filesystem::path home_dir();
std::filesystem::path desktop_dir();
std::filesystem::path downloads_dir();
std::filesystem::path documents_dir();

// The path made absolute (an empty text is the working directory), "." and
// ".." removed and symbolic links followed as far as it exists, without a
// trailing separator, as Python's Path.resolve() gives it. Throws
// std::filesystem::filesystem_error when a part cannot be examined.
std::filesystem::path resolve_path(const std::string& text);

// The longest name of one file or folder, and the longest path, in bytes
// that the system takes (NAME_MAX, PATH_MAX less its terminating NUL).
inline constexpr std::size_t kMaxNameBytes = 255;
inline constexpr std::size_t kMaxPathBytes = 4095;

// Whether the system takes the path for its length: no name in it longer
// than kMaxNameBytes and the whole no longer than kMaxPathBytes. A longer
// one fails every call with "File name too long".
bool fits_the_system(const std::filesystem::path& path);

// stem + mark + extension as one name of at most kMaxNameBytes: when it would
// be longer, the stem is cut short on a UTF-8 character boundary (a mark and
// an extension that leave the stem no room are cut together with it). For the
// numbered names given when a name is taken, e.g. "Benchy (1).stl"; the mark
// itself is short (below kMaxNameBytes).
std::string name_with_mark(std::string_view stem, std::string_view mark,
                           std::string_view extension);

// A folder only this process uses (mkdtemp, mode 0700, named
// "brimlow-<pid>-XXXXXX"), made on first call and removed with its contents
// when the process exits normally.
const std::filesystem::path& private_temp_dir();

// The system's temporary folder, where private_temp_dir makes its folders.
std::filesystem::path temp_base_dir();

// Removes the private folders in base that belong to this user and whose
// process has ended without removing its folder (killed); folders of running
// processes, links and every other name are left. Returns how many went.
int remove_abandoned_private_temp_dirs(const std::filesystem::path& base = temp_base_dir());

}  // namespace platform
