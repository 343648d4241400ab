// File operations that never lose or half-write what the user owns, and the
// one way to open a file found in a library for reading.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/unique_fd.h"

namespace platform {

// Whether something is at path (links followed). A place that cannot be
// examined (no access, an I/O error, an empty text) counts as missing, like
// a drive without its medium; never throws.
bool is_present(const std::filesystem::path& path);

// Opens a file for reading only when it is a regular file. The open never
// waits (a FIFO without a writer would hold it for ever) and the type is
// checked on the open file, so a file swapped for a FIFO or a device node
// after it was found is never read. Throws std::filesystem::filesystem_error:
// the open's own error, EISDIR for a folder, EINVAL for any other type.
UniqueFd open_regular_file(const std::filesystem::path& path);

// The bytes of a regular file, read by its size: nothing when it is no
// regular file, cannot be read, or holds more than max_bytes (checked before
// anything is allocated, and again as it is read: the file may grow).
std::optional<std::string> read_file_within(const std::filesystem::path& path,
                                            std::size_t max_bytes);

// Why what exists at a path may not be taken as a private folder of this
// user's: a link (never followed), anything else that is no folder, or a
// folder of another user's. Nothing when it is a folder of this user's,
// whatever its mode. Throws std::filesystem::filesystem_error when its status
// cannot be read (ENOENT when nothing is there).
enum class PrivateFolderRefusal { link, not_a_folder, other_owner };
std::optional<PrivateFolderRefusal> private_folder_refusal(const std::filesystem::path& folder);

// Makes a folder that only this user may enter (mode 0700), or takes the one
// there when private_folder_refusal has nothing against it (made private
// again): a link, a file or another user's folder throw
// std::filesystem::filesystem_error (ENOTDIR, ENOTDIR, EPERM) like any other
// failure of mkdir.
void make_private_folder(const std::filesystem::path& folder);

// Moves source to target without ever replacing an existing target
// (renameat2 RENAME_NOREPLACE; across file systems a copy to a temporary
// sibling keeping the times, linked into place, then the source unlinked).
// Across file systems only regular files move. Throws
// std::filesystem::filesystem_error (EEXIST when the target exists); on
// failure the source is kept and the target unchanged.
void move_no_replace(const std::filesystem::path& source, const std::filesystem::path& target);

// The same with the copy across file systems written to `temporary`, a name
// from temporary_sibling_for(target): a caller that journals the move names
// the copy a kill may leave half-written. EEXIST when that name is taken.
void move_no_replace(const std::filesystem::path& source, const std::filesystem::path& target,
                     const std::filesystem::path& temporary);

// A fresh name for a temporary sibling of target: ".<name>.<16 hex>.tmp" in
// its folder, the name cut to 200 bytes.
std::filesystem::path temporary_sibling_for(const std::filesystem::path& target);

// Removes what a move to target left at `temporary`: only a regular file of
// this user under a name that temporary_sibling_for(target) gives (a link
// is never followed). True when one went; throws nothing.
bool remove_left_temporary(const std::filesystem::path& temporary,
                           const std::filesystem::path& target) noexcept;

// Fsyncs a folder so that a rename or removal in it survives a crash of the
// machine. Best effort: some file systems cannot flush a folder at all.
void sync_folder(const std::filesystem::path& folder) noexcept;

// Writes the bytes to a temporary sibling, fsyncs it, renames it over the
// target and fsyncs the folder. The file gets `mode` when given, else the
// mode of the file it replaces, else the usual 0666 less the umask (a secret
// is written with 0600 from its first byte on). Throws
// std::filesystem::filesystem_error; the target is then unchanged.
void write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                       std::optional<std::filesystem::perms> mode = std::nullopt);

// Fsyncs and closes a file just written; a failure of either is the
// caller's (std::filesystem::filesystem_error naming `path`).
void sync_and_close(UniqueFd fd, const std::filesystem::path& path);

// Puts a temporary sibling, fully written through `fd`, in place of the
// target: fsyncs and closes it, renames it over the target and fsyncs the
// folder. Throws std::filesystem::filesystem_error; the target is then
// unchanged and the sibling is left for the caller to remove.
void replace_with_sibling(UniqueFd fd, const std::filesystem::path& sibling,
                          const std::filesystem::path& target);

// Renames a finished file over the target and fsyncs the folder, so that the
// new name survives a crash of the machine. Throws
// std::filesystem::filesystem_error; the target is then unchanged.
void rename_durably(const std::filesystem::path& from, const std::filesystem::path& to);

// The lock of one file in this process, held while the object lives: the
// writers of one file take it. Every spelling of the file takes the same lock
// (a relative path, "..", a symbolic link on the way), and an entry lives only
// while someone holds it or waits for it, so naming many files costs nothing
// that stays.
class PathLock {
  public:
    explicit PathLock(const std::filesystem::path& path);
    ~PathLock();
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

    struct Entry;

  private:
    Entry* entry_;
};

// Tests and diagnostics: the files whose lock is held or waited for now, and
// the holders and waiters of all of them together.
struct PathLockCounts {
    std::size_t files = 0;
    std::size_t users = 0;
};
PathLockCounts path_lock_counts();

// Makes a new file named "<prefix>XXXXXX<suffix>" (the X a unique choice)
// in folder, mode 0600, and writes the bytes into it. Throws
// std::system_error ("mkstemps <name>" or "write <name>"); a file that could
// not be written whole is removed.
std::filesystem::path write_unique_file(const std::filesystem::path& folder,
                                        std::string_view prefix, std::string_view suffix,
                                        std::string_view bytes);

// An exclusive lock (flock) on the file at path, made when missing, for as
// long as the returned descriptor stays open; the kernel ends it with the
// process however the process ends. The descriptor closes on exec, so no
// program started meanwhile holds the lock on. Nothing when another open
// file holds it. Throws std::system_error when the file cannot be opened
// or locked for another reason.
std::optional<UniqueFd> try_lock_file(const std::filesystem::path& path);

// A file removed, if it is there, when this object goes away: temporary
// copies and rewrites that must not outlive the work that made them.
class RemovedAtEnd {
  public:
    explicit RemovedAtEnd(std::filesystem::path path) : path_(std::move(path)) {}
    ~RemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
    }
    RemovedAtEnd(const RemovedAtEnd&) = delete;
    RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace platform
