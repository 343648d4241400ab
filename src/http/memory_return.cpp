#include "http/memory_return.h"

#include <utility>

#include "core/ipc/child_log.h"

namespace http {

MemoryReturn::MemoryReturn(std::function<void()> give_back, std::size_t large_answer_bytes,
                           std::chrono::milliseconds pause)
    : give_back_(std::move(give_back)),
      large_answer_bytes_(large_answer_bytes),
      pause_(pause),
      thread_([this] { run(); }) {}

MemoryReturn::~MemoryReturn() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void MemoryReturn::answer_sent(std::size_t bytes) {
    if (bytes < large_answer_bytes_) return;
    {
        std::lock_guard lock(mutex_);
        asked_ = true;
    }
    wake_.notify_one();
}

void MemoryReturn::run() {
    core::ipc::name_this_thread("memory-return");
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return asked_ || stopping_; });
        if (!asked_) return;
        // Answers that end during this return ask for the next one.
        asked_ = false;
        lock.unlock();
        give_back_();
        lock.lock();
        // The pages a return gives back are taken anew by the next answers:
        // returns back to back in a burst cost its answers their pace.
        wake_.wait_for(lock, pause_, [&] { return stopping_; });
    }
}

}  // namespace http
