/*
 * Writes, moves and locks files so that a name shows finished content only. New content goes to a
 * TempSibling in the target's own folder, is flushed, and then takes the target's name by a rename
 * or a hard link; a sibling that was not placed is removed by its destructor. move_no_replace()
 * tries a plain rename first and turns to a link or a copy by the error it gets. PathLock keeps
 * writers within the process apart through one shared table of counted mutexes, while
 * try_lock_file() works between processes.
 */
#include "platform/file_ops.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "platform/fd_io.h"
#include "platform/unique_fd.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

[[noreturn]] void fail(const std::string& what, const fs::path& first, const fs::path& second,
                       int err) {
    throw fs::filesystem_error(what, first, second, std::error_code(err, std::generic_category()));
}

fs::path folder_of(const fs::path& path) {
    const fs::path parent = path.parent_path();
    // A bare name such as "a.txt" has an empty parent, which could not be opened for the fsync.
    return parent.empty() ? fs::path(".") : parent;
}

std::string random_suffix() {
    // One generator for each thread, so drawing a number needs no lock.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    char text[17];
    // Padded with zeros to 16 digits, as remove_left_temporary() accepts no other length; the 17th
    // char ends the string.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(generator()));
    return text;
}

constexpr std::size_t kSuffixDigits = 16;

// Room for the dot and the suffix within the 255 bytes of a name.
std::string sibling_stem(const fs::path& target) {
    // At most 1 + 200 + 1 bytes here, and 16 + 4 more for the digits and ".tmp", make 222. Long
    // names that agree in their first 200 bytes share a stem, and only the random digits tell
    // their siblings apart.
    return "." + target.filename().string().substr(0, 200) + ".";
}

// A new file beside the target, hidden by a leading dot, removed again
// unless it was put in place (`placed()`).
class TempSibling {
  public:
    // Under the name given (never a file that is there), else a fresh one.
    TempSibling(const fs::path& target, mode_t mode, const fs::path& name = {}) {
        if (!name.empty()) create(target, name, mode);
        // Another round happens only when the name was taken, since create() throws on any other
        // error. A name given by the caller gets a single try.
        for (int attempt = 0; name.empty() && attempt < 100 && !fd_; ++attempt)
            create(target, temporary_sibling_for(target), mode);
        if (!fd_) fail("cannot create a temporary file beside", target, EEXIST);
    }
    ~TempSibling() {
        fd_.reset();
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempSibling(const TempSibling&) = delete;
    TempSibling& operator=(const TempSibling&) = delete;

    int fd() const { return fd_.get(); }
    const fs::path& path() const { return path_; }

    void write_all(const char* data, size_t size) {
        // The qualified name is needed: a plain write_all would find this member function.
        if (!platform::write_all(fd_.get(), std::string_view(data, size))) {
            fail("cannot write", path_, errno);
        }
    }

    void sync_and_close() { platform::sync_and_close(std::move(fd_), path_); }

    void replace(const fs::path& target) {
        // If this throws, path_ is still set and the destructor removes the sibling.
        replace_with_sibling(std::move(fd_), path_, target);
        placed();
    }

    // Renamed into place: no longer ours to remove.
    void placed() { path_.clear(); }

  private:
    // An existing file at `name` leaves no file descriptor and no path.
    void create(const fs::path& target, const fs::path& name, mode_t mode) {
        // O_EXCL also refuses a symbolic link at the name, so nothing that is there gets opened or
        // cut.
        fd_.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd_) {
            path_ = name;
            return;
        }
        if (errno != EEXIST) fail("cannot create a temporary file beside", target, errno);
    }

    fs::path path_;
    UniqueFd fd_;
};

void copy_bytes(int from, TempSibling& to, const fs::path& source) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        // A read interrupted before it got anything is simply repeated; only 0 means the end of
        // the file.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) fail("cannot read", source, errno);
        if (got == 0) return;
        to.write_all(buffer.data(), static_cast<size_t>(got));
    }
}

// The move is complete once the source is gone. When it cannot be removed,
// the new name goes again, so the file is never left in both places.
void remove_source_or_undo(const fs::path& source, const fs::path& target) {
    if (::unlink(source.c_str()) == 0) return;
    // Saved before the next unlink can overwrite errno.
    const int err = errno;
    ::unlink(target.c_str());
    fail("cannot remove the moved file", source, target, err);
}

bool lacks_hard_links(int err) {
    // These errors say that a hard link cannot be had here, not that the move is impossible, so
    // place_copy() goes on to try a rename.
    return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EMLINK;
}

// Where the file system cannot rename without replacing (EINVAL: NFS and
// many FUSE file systems), a hard link gives the same guarantee for files.
bool move_by_link(const fs::path& source, const fs::path& target) {
    struct stat info {};
    // A folder cannot be hard-linked. lstat looks at a symbolic link itself, so a link to a folder
    // passes and is moved as a link.
    if (::lstat(source.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    if (::link(source.c_str(), target.c_str()) != 0) {
        if (errno == EEXIST) fail("cannot move", source, target, EEXIST);
        // Makes the caller report the error of its rename, not this one.
        return false;
    }
    remove_source_or_undo(source, target);
    return true;
}

// The copy becomes visible under the target name only when complete, and
// never over an existing file: link() and RENAME_NOREPLACE both refuse.
void place_copy(TempSibling& copy, const fs::path& source, const fs::path& target) {
    // After a link the copy has two names, and the temporary one is left to the destructor. After
    // the rename below the temporary name is gone, hence placed() there only.
    if (::link(copy.path().c_str(), target.c_str()) != 0) {
        const int err = errno;
        if (!lacks_hard_links(err)) fail("cannot move", source, target, err);
        if (::renameat2(AT_FDCWD, copy.path().c_str(), AT_FDCWD, target.c_str(),
                        RENAME_NOREPLACE) != 0) {
            fail("cannot move", source, target, errno);
        }
        copy.placed();
    }
    remove_source_or_undo(source, target);
}

// The copy goes to `temporary` when one is named, else to a fresh name.
void move_across_file_systems(const fs::path& source, const fs::path& target,
                              const fs::path& temporary) {
    const UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // O_NOFOLLOW fails with ELOOP on a symbolic link; it is reported as EXDEV, like the other
    // types that cannot cross file systems.
    if (!in) fail("cannot move", source, target, errno == ELOOP ? EXDEV : errno);
    struct stat info {};
    if (::fstat(in.get(), &info) != 0) fail("cannot move", source, target, errno);
    if (!S_ISREG(info.st_mode)) fail("cannot move", source, target, EXDEV);
    struct stat existing {};
    // Spares copying a large file in vain. A target that appears later is still refused by
    // place_copy().
    if (::lstat(target.c_str(), &existing) == 0) fail("cannot move", source, target, EEXIST);

    // Only this user can open the copy until its bytes are complete and it gets the source's mode.
    TempSibling copy(target, 0600, temporary);
    copy_bytes(in.get(), copy, source);
    const timespec times[2] = {info.st_atim, info.st_mtim};
    // Comes after the last write, which would set a new modification time. The mask drops the file
    // type: 0100644 becomes 0644.
    if (::fchmod(copy.fd(), info.st_mode & 07777) != 0 || ::futimens(copy.fd(), times) != 0) {
        fail("cannot keep mode and times on", copy.path(), errno);
    }
    // The bytes must be flushed before place_copy() unlinks the source, or a crash could leave
    // neither file whole.
    copy.sync_and_close();
    place_copy(copy, source, target);
    sync_folder(folder_of(target));
}

std::optional<mode_t> mode_for(const fs::path& target, std::optional<fs::perms> mode) {
    if (mode) return static_cast<mode_t>(*mode) & 07777;
    struct stat existing {};
    // Follows a link, so the mode is that of the file behind it. With neither a mode given nor a
    // file there, the result is empty and the umask decides.
    if (::stat(target.c_str(), &existing) == 0) return existing.st_mode & 07777;
    return std::nullopt;
}

// The path's own status, a link not followed.
struct stat status_not_followed(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) fail("cannot read the folder status", path, errno);
    return info;
}

std::optional<PrivateFolderRefusal> refusal_of(const struct stat& info) {
    // Expects a status from lstat; one from stat would describe the link's target, and this case
    // could not occur.
    if (S_ISLNK(info.st_mode)) return PrivateFolderRefusal::link;
    if (!S_ISDIR(info.st_mode)) return PrivateFolderRefusal::not_a_folder;
    if (info.st_uid != ::geteuid()) return PrivateFolderRefusal::other_owner;
    return std::nullopt;
}

}  // namespace

UniqueFd open_regular_file(const fs::path& path) {
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal before its type has
    // been checked.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) fail("cannot open file", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) fail("cannot read the file status", path, errno);
    if (S_ISDIR(info.st_mode)) fail("not a regular file", path, EISDIR);
    if (!S_ISREG(info.st_mode)) fail("not a regular file", path, EINVAL);
    return fd;
}

std::optional<std::string> read_file_within(const fs::path& path, std::size_t max_bytes) {
    UniqueFd fd;
    try {
        fd = open_regular_file(path);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || static_cast<std::uint64_t>(info.st_size) > max_bytes) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    char more[4096];
    for (;;) {
        // The file's size first, then in small blocks what it grew by since.
        const bool within_size = filled < bytes.size();
        // For a file of 10 bytes that has grown to 15, the first read fills the 10 in place and
        // the next brings 5 through `more`. From then on `filled` and bytes.size() grow together,
        // so the loop stays with the small blocks until the end.
        char* into = within_size ? bytes.data() + filled : more;
        const std::size_t room = within_size ? bytes.size() - filled : sizeof more;
        const ssize_t got = ::read(fd.get(), into, room);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (!within_size) {
            bytes.append(more, static_cast<std::size_t>(got));
            if (bytes.size() > max_bytes) return std::nullopt;
        }
        filled += static_cast<std::size_t>(got);
    }
    // Cuts the unfilled rest when the file has shrunk: 7 bytes read of 10 expected leave 7.
    bytes.resize(filled);
    return bytes;
}

std::optional<PrivateFolderRefusal> private_folder_refusal(const fs::path& folder) {
    return refusal_of(status_not_followed(folder));
}

void make_private_folder(const fs::path& folder) {
    // Creating comes first and looking only after EEXIST, so of two callers at once the later one
    // takes the folder the other made.
    if (::mkdir(folder.c_str(), 0700) == 0) return;
    if (errno != EEXIST) fail("cannot create the folder", folder, errno);
    const struct stat info = status_not_followed(folder);
    if (const auto refusal = refusal_of(info)) {
        if (*refusal == PrivateFolderRefusal::other_owner)
            fail("a folder of another user", folder, EPERM);
        fail(*refusal == PrivateFolderRefusal::link ? "a link, not a folder" : "not a folder",
             folder, ENOTDIR);
    }
    // Reached only for a folder of this user's: one with 0755 is narrowed to 0700, one that has
    // 0700 already is left alone.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        fail("cannot make the folder private", folder, errno);
    }
}

void sync_folder(const fs::path& folder) noexcept {
    const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

void move_no_replace(const fs::path& source, const fs::path& target) {
    move_no_replace(source, target, fs::path());
}

void move_no_replace(const fs::path& source, const fs::path& target, const fs::path& temporary) {
    if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        sync_folder(folder_of(target));
        return;
    }
    // Kept because move_by_link() changes errno, while the error reported below is that of the
    // rename.
    const int err = errno;
    if (err == EXDEV) return move_across_file_systems(source, target, temporary);
    if (err == EINVAL && move_by_link(source, target)) return;
    fail("cannot move", source, target, err);
}

fs::path temporary_sibling_for(const fs::path& target) {
    return folder_of(target) / (sibling_stem(target) + random_suffix() + ".tmp");
}

bool remove_left_temporary(const fs::path& temporary, const fs::path& target) noexcept {
    const std::string name = temporary.filename().string();
    const std::string stem = sibling_stem(target);
    // For the target "x.txt" the stem ".x.txt." has 7 bytes, so the name must have 7 + 16 + 4 =
    // 27. The first character from position 7 on that is no hex digit must be at 23, the dot of
    // ".tmp".
    const bool sibling_name =
        temporary.parent_path() == folder_of(target) &&
        name.size() == stem.size() + kSuffixDigits + 4 && name.starts_with(stem) &&
        name.ends_with(".tmp") &&
        name.find_first_not_of("0123456789abcdef", stem.size()) == stem.size() + kSuffixDigits;
    struct stat info {};
    // The name is tested first, so a path that does not fit is not even looked up.
    if (!sibling_name || ::lstat(temporary.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid())
        return false;
    if (::unlink(temporary.c_str()) != 0) return false;
    sync_folder(folder_of(target));
    return true;
}

void write_file_atomic(const fs::path& target, std::string_view bytes,
                       std::optional<fs::perms> mode) {
    const std::optional<mode_t> wanted = mode_for(target, mode);
    // Created with its final mode (the umask applies only where none is
    // asked for): a secret is never readable by others, not even for a moment.
    TempSibling temp(target, wanted.value_or(0666));
    // The umask may have taken bits away at the open: 0664 under a umask of 022 gives 0644, and
    // this puts 0664 back.
    if (wanted && ::fchmod(temp.fd(), *wanted) != 0) {
        fail("cannot set the mode of", temp.path(), errno);
    }
    temp.write_all(bytes.data(), bytes.size());
    temp.replace(target);
}

void sync_and_close(UniqueFd fd, const fs::path& path) {
    if (::fsync(fd.get()) != 0) fail("cannot flush", path, errno);
    // release() gives up ownership first, so the descriptor is closed once and the error of that
    // close is seen.
    if (::close(fd.release()) != 0) fail("cannot close", path, errno);
}

void replace_with_sibling(UniqueFd fd, const fs::path& sibling, const fs::path& target) {
    // Flushed before the rename; the other way round, a crash could leave the target's name on a
    // file without its bytes.
    sync_and_close(std::move(fd), sibling);
    rename_durably(sibling, target);
}

void rename_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail("cannot replace", to, errno);
    sync_folder(folder_of(to));
}

// `mutex` is the file's lock itself. `users` counts holders and waiters and changes only under the
// table's mutex; `key` lets the destructor find the entry again.
struct PathLock::Entry {
    fs::path key;
    std::mutex mutex;
    std::size_t users = 0;
};

namespace {

struct PathLockTable {
    std::mutex mutex;
    // Elements of a std::map stay where they are while others come and go, so the entry_ pointers
    // remain valid.
    std::map<fs::path, PathLock::Entry> entries;
};

PathLockTable& path_lock_table() {
    static PathLockTable table;
    return table;
}

// The file as the system finds it: absolute, with its links resolved as far
// as the path exists, so that two spellings of one file meet.
fs::path path_lock_key(const fs::path& path) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    // Falls back from the resolved path to the absolute one, and then to the path as given.
    if (ec || key.empty()) key = fs::absolute(path, ec);
    if (ec) key = path;
    return key.lexically_normal();
}

}  // namespace

// A thread that holds the lock must not take it again for the same file, under any spelling: the
// mutex is not recursive.
PathLock::PathLock(const fs::path& path) {
    fs::path key = path_lock_key(path);
    PathLockTable& table = path_lock_table();
    {
        const std::lock_guard lock(table.mutex);
        entry_ = &table.entries[key];
        // Counted before waiting, so the entry cannot be erased under a waiter. With one holder
        // and one waiter the count is 2; the first to leave makes it 1, and the second erases the
        // entry.
        if (entry_->users++ == 0) entry_->key = std::move(key);
    }
    // Waits with the table's mutex released; otherwise one busy file would hold up the locks of
    // all others.
    entry_->mutex.lock();
}

PathLock::~PathLock() {
    // Unlocked before the entry may be erased, as a mutex must not be destroyed while locked.
    entry_->mutex.unlock();
    PathLockTable& table = path_lock_table();
    const std::lock_guard lock(table.mutex);
    if (--entry_->users == 0) table.entries.erase(table.entries.find(entry_->key));
}

PathLockCounts path_lock_counts() {
    PathLockTable& table = path_lock_table();
    const std::lock_guard lock(table.mutex);
    PathLockCounts counts{.files = table.entries.size()};
    // One file with a holder and two waiters gives 1 file and 3 users.
    for (const auto& [key, entry] : table.entries) counts.users += entry.users;
    return counts;
}

fs::path write_unique_file(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                           std::string_view bytes) {
    std::string name = (folder / prefix).string();
    name += "XXXXXX";
    name += suffix;
    // Replaces the six X in `name` itself, so the messages and the result below carry the real
    // name. The suffix length tells where the X end: 4 for ".txt".
    const UniqueFd fd(::mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC));
    if (!fd) throw std::system_error(errno, std::generic_category(), "mkstemps " + name);
    if (!write_all(fd.get(), bytes)) {
        // Saved because the unlink may change errno.
        const int error = errno;
        ::unlink(name.c_str());
        throw std::system_error(error, std::generic_category(), "write " + name);
    }
    return name;
}

bool is_present(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

std::optional<UniqueFd> try_lock_file(const std::filesystem::path& path) {
    // Each call opens the file anew, and flock belongs to the open file, so a second call in the
    // same process gets nothing too while the first descriptor is open. Existing content is not
    // cut.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
    if (!fd) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR)
            throw std::system_error(errno, std::generic_category(), "flock " + path.string());
    }
    return fd;
}

}  // namespace platform
