// Real mounts for the tests of unmounted and replaced drives: the test
// process enters a mount namespace of its own (so no mount is ever seen by,
// or left behind on, the machine), and a tmpfs mount lasts as long as its
// owner. Mounting needs root; elsewhere the tests skip with the reason.
#pragma once

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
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
    }
    void unmount() {
        if (mounted_ && ::umount2(where_.c_str(), MNT_DETACH) == 0) mounted_ = false;
    }
    const std::filesystem::path& path() const { return where_; }

  private:
    std::filesystem::path where_;
    bool mounted_ = false;
};

}  // namespace test_support
