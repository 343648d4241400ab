/*
 * Opens a file below a root folder with openat2, so the kernel enforces the boundary during
 * lookup. Where that call does not exist, both paths are resolved first and compared as text
 * before a plain open.
 */
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform {

namespace {

// Kernels without openat2: resolve by hand and require the real path to lie
// inside the real root.
UniqueFd open_beneath_by_realpath(const std::filesystem::path& root,
                                  std::string_view relative_path) {
    std::error_code ec;
    const auto real_root = std::filesystem::canonical(root, ec);
    if (ec) return UniqueFd();
    const auto real_target = std::filesystem::canonical(root / relative_path, ec);
    if (ec) return UniqueFd();
    // The added slash makes the prefix end at a whole name: "/srv/ab/f" does not start with
    // "/srv/a/".
    const std::string root_text = real_root.string() + "/";
    if (!real_target.string().starts_with(root_text)) {
        errno = EXDEV;
        return UniqueFd();
    }
    return UniqueFd(::open(real_target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
}

}  // namespace

UniqueFd open_beneath(const std::filesystem::path& root, std::string_view relative_path) {
    UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return UniqueFd();
    const std::string relative(relative_path);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;  // a FIFO must not block the open
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, dir.get(), relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // Only a missing system call leads to the fallback; any other error, such as EXDEV for a path
    // leaving root, is the final answer.
    if (errno == ENOSYS) return open_beneath_by_realpath(root, relative_path);
    return UniqueFd();
}

}  // namespace platform
