// Gives free memory back after big answers. Each of the server's workers has
// an allocator arena of its own, and an arena keeps the pages of its largest
// answer: a burst of whole listings (5,000 rows, a few MB of JSON built from
// many small pieces) left hundreds of MB with the idle server. One thread
// returns the free pages after such answers, at most one return a second,
// and one always follows the last big answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace http {

class MemoryReturn {
  public:
    // Answers of this many bytes or more ask for a return.
    static constexpr std::size_t kLargeAnswerBytes = std::size_t{1} << 20;

    // The least time from one return to the next.
    static constexpr std::chrono::milliseconds kPause{1000};

    // `give_back` returns the free memory (platform::return_free_memory).
    explicit MemoryReturn(std::function<void()> give_back,
                          std::size_t large_answer_bytes = kLargeAnswerBytes,
                          std::chrono::milliseconds pause = kPause);
    // Makes a return still asked for, then ends the thread.
    ~MemoryReturn();
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;

    // An answer of `bytes` went out and its memory is freed.
    void answer_sent(std::size_t bytes);

  private:
    void run();

    const std::function<void()> give_back_;
    const std::size_t large_answer_bytes_;
    const std::chrono::milliseconds pause_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool asked_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts when the rest is set
};

}  // namespace http
