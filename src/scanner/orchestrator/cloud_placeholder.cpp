/*
 * Tells whether a file is only a cloud placeholder. Its attribute bits settle the clear cases;
 * otherwise a trial read on a detached thread decides within a time limit, so a stalled read
 * cannot hold up the caller.
 */
#include "scanner/orchestrator/cloud_placeholder.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/unique_fd.h"

namespace scanner::orchestrator {

namespace {

// Shared by the caller and the probe thread, which may outlive the call.
struct ProbeSignal {
    std::mutex lock;
    std::condition_variable raised_cv;
    // Guarded by lock. It stays false after a failed open or read, so the caller learns of a
    // failure only when its time runs out.
    bool raised = false;
};

void try_read(const std::string& path, const std::shared_ptr<ProbeSignal>& signal) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return;
    char bytes[4];
    // An empty file returns 0 here and counts as readable.
    if (::read(fd.get(), bytes, sizeof bytes) < 0) return;
    {
        std::lock_guard guard(signal->lock);
        signal->raised = true;
    }
    signal->raised_cv.notify_all();
}

}  // namespace

bool _probe_file_readable(const std::string& fp, double timeout) {
    auto signal = std::make_shared<ProbeSignal>();
    // The path is captured by value because the caller's string may be gone while the thread still
    // runs.
    std::thread([fp, signal] { try_read(fp, signal); }).detach();
    std::unique_lock guard(signal->lock);
    // The condition also catches a signal raised before the wait began. A negative timeout counts
    // as zero.
    return signal->raised_cv.wait_for(guard, std::chrono::duration<double>(std::max(0.0, timeout)),
                                      [&] { return signal->raised; });
}

bool _is_cloud_placeholder(const std::string& fp, const AttributeSource& attributes,
                           const ReadProbe& probe) {
    try {
        std::optional<std::uint32_t> bits = attributes ? attributes(fp) : std::nullopt;
        if (!bits || (*bits & _CLOUD_RECALL) == 0) return false;
        // Tested first, so the pinned bit wins when both bits are set.
        if (*bits & _CLOUD_PINNED) return false;
        if (*bits & _CLOUD_UNPINNED) return true;
        return !probe(fp, 0.5);
    } catch (...) {
        // An error counts as "not a placeholder", which leaves the file to the caller's further
        // tests.
        return false;
    }
}

}  // namespace scanner::orchestrator
