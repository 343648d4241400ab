// Real mounts for the tests of unmounted and replaced drives: the test
// process enters a mount namespace of its own (so no mount is ever seen by,
// or left behind on, the machine), and a tmpfs mount lasts as long as its
// owner. Mounting needs root (or, for a process of one thread, a user
// namespace); elsewhere the tests skip with the reason.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

namespace test_support {

// Nothing when this thread (and the threads it starts later) may mount;
// otherwise why not. The namespace is entered once per process.
inline std::optional<std::string> why_mounts_are_unavailable() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNS) != 0) {
            return std::string("no private mount namespace: ") + std::strerror(errno);
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        }
        return std::nullopt;
    }();
    return reason;
}

// The same for a user without root: where this process may not mount, it
// enters a user namespace of its own that maps its user and group to
// themselves, and a mount namespace inside it. The kernel grants that only to
// a process running one thread (a test alone in its process, as ctest runs
// them) where user namespaces are allowed; programs it starts run there too.
inline std::optional<std::string> why_mounts_are_unavailable_to_this_user() {
    static const std::optional<std::string> reason = []() -> std::optional<std::string> {
        const std::optional<std::string> as_root = why_mounts_are_unavailable();
        if (!as_root) return std::nullopt;
        const std::string user = std::to_string(::geteuid());
        const std::string group = std::to_string(::getegid());
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return *as_root + "; no user namespace either: " + std::strerror(errno);
        }
        auto write = [](const char* file, const std::string& text) {
            std::ofstream out(file);
            out << text;
            out.flush();
            return static_cast<bool>(out);
        };
        if (!write("/proc/self/setgroups", "deny") ||
            !write("/proc/self/uid_map", user + " " + user + " 1\n") ||
            !write("/proc/self/gid_map", group + " " + group + " 1\n")) {
            return *as_root + "; the user namespace takes no id map";
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("mounts cannot be made private: ") + std::strerror(errno);
        }
        return std::nullopt;
    }();
    return reason;
}

#define SKIP_UNLESS_MOUNTS_ARE_PERMITTED()                                                     \
    if (auto why_not = test_support::why_mounts_are_unavailable()) {                           \
        GTEST_SKIP() << "mount not permitted here (run as root to test drives): " << *why_not; \
    }

// A small tmpfs mounted on a folder (made when missing) until unmount() or
// the end of the object.
class TmpfsMount {
  public:
    explicit TmpfsMount(std::filesystem::path where) : where_(std::move(where)) { mount(); }
    ~TmpfsMount() { unmount(); }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // A fresh, empty file system each time, as a drive that comes back
    // under a new device number.
    void mount() {
        if (mounted_) return;
        std::filesystem::create_directories(where_);
        if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, "size=16m") != 0) {
            throw std::runtime_error("mount tmpfs on " + where_.string() + ": " +
                                     std::strerror(errno));
        }
        mounted_ = true;
        struct stat info {};
        if (::stat(where_.c_str(), &info) == 0) device_ = info.st_dev;
    }
    void unmount() {
        if (mounted_ && ::umount2(where_.c_str(), MNT_DETACH) == 0) mounted_ = false;
    }
    const std::filesystem::path& path() const { return where_; }

    // Writes zeros into `file` until this file system has no space left.
    // Throws, having written nothing, unless the calling thread sees the
    // file's folder on this small mount: a thread that entered no mount
    // namespace (started before the first mount) would fill the machine's
    // own disk.
    void fill(const std::filesystem::path& file) const {
        struct stat folder {};
        struct statvfs room {};
        if (!mounted_ || ::stat(file.parent_path().c_str(), &folder) != 0 ||
            folder.st_dev != device_ || ::statvfs(file.parent_path().c_str(), &room) != 0 ||
            room.f_blocks * room.f_frsize > (64u << 20)) {
            throw std::runtime_error("not on the small mount as this thread sees it: " +
                                     file.string());
        }
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) throw std::runtime_error("open " + file.string() + ": " + std::strerror(errno));
        const std::string zeros(65536, '\0');
        int error = 0;
        while (error == 0) {
            if (::write(fd, zeros.data(), zeros.size()) > 0) continue;
            if (errno != EINTR) error = errno;
        }
        ::close(fd);
        if (error != ENOSPC)
            throw std::runtime_error("write " + file.string() + ": " + std::strerror(error));
    }

    // The same files from now on read-only, as a drive mounted so.
    void make_read_only() const {
        if (::mount("tmpfs", where_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=16m") != 0) {
            throw std::runtime_error("remount read-only " + where_.string() + ": " +
                                     std::strerror(errno));
        }
    }

  private:
    std::filesystem::path where_;
    bool mounted_ = false;
    dev_t device_ = 0;
};

}  // namespace test_support
