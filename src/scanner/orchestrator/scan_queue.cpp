/*
 * Hands folders from producers to a blocking taker, with one mutex over the list, the unfinished
 * count and the closed flag.
 */
#include "scanner/orchestrator/scan_queue.h"

namespace scanner::orchestrator {

void FolderQueue::put(std::string folder) {
    {
        std::lock_guard guard(lock_);
        folders_.push_back(std::move(folder));
        ++unfinished_;
    }
    not_empty_.notify_one();
}

std::optional<std::string> FolderQueue::take() {
    std::unique_lock guard(lock_);
    not_empty_.wait(guard, [&] { return closed_ || !folders_.empty(); });
    // Closing wins over folders still waiting: they stay in the list and are not handed out.
    if (closed_) return std::nullopt;
    std::string folder = std::move(folders_.front());
    folders_.pop_front();
    return folder;
}

void FolderQueue::task_done() {
    std::lock_guard guard(lock_);
    // The count is unsigned, and reopen() may have set it to 0 while a folder was still being
    // worked on; without the test it would wrap.
    if (unfinished_ > 0) --unfinished_;
}

std::size_t FolderQueue::unfinished() const {
    std::lock_guard guard(lock_);
    return unfinished_;
}

std::vector<std::string> FolderQueue::waiting() const {
    std::lock_guard guard(lock_);
    return {folders_.begin(), folders_.end()};
}

bool FolderQueue::empty() const {
    std::lock_guard guard(lock_);
    return folders_.empty();
}

void FolderQueue::close() {
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    not_empty_.notify_all();
}

void FolderQueue::reopen() {
    std::lock_guard guard(lock_);
    closed_ = false;
    folders_.clear();
    unfinished_ = 0;
}

}  // namespace scanner::orchestrator
