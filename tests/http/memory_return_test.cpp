// The return of free memory after big answers: which answers ask for one,
// that the asks made during a return (or the pause after it) make one
// return after it, and that the last big answer is always followed by a
// return.
#include "http/memory_return.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

namespace http {
namespace {

using namespace std::chrono_literals;

// A give-back that counts its calls and holds each until released.
class HeldGiveBack {
  public:
    void operator()() {
        std::unique_lock lock(mutex_);
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
        }
        changed_.notify_all();
    }
    // Waits until a call has begun, within a deadline that holds on a busy
    // machine.
    bool wait_for_call() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 60s, [&] { return calls_ > 0; });
    }
    std::size_t calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool released_ = false;
    std::size_t calls_ = 0;
};

TEST(MemoryReturn, AnswersDuringAReturnMakeOneMoreIfAnyWasLarge) {
    constexpr std::size_t kLarge = 1000;
    struct Case {
        std::vector<std::size_t> answers_during_first;
        std::size_t returns;
    };
    const Case cases[] = {
        {{}, 1},
        {{999}, 1},
        {{0, 10, 999}, 1},
        {{1000}, 2},
        {{10, 5'000'000, 20}, 2},
        {std::vector<std::size_t>(20, kLarge), 2},
    };
    for (const Case& c : cases) {
        HeldGiveBack give_back;
        {
            MemoryReturn memory([&] { give_back(); }, kLarge);
            memory.answer_sent(kLarge);
            ASSERT_TRUE(give_back.wait_for_call()) << "no return after a large answer";
            for (const std::size_t bytes : c.answers_during_first) memory.answer_sent(bytes);
            give_back.release();
        }  // the return still asked for is made before the thread ends
        EXPECT_EQ(give_back.calls(), c.returns) << c.answers_during_first.size() << " answers";
    }
}

TEST(MemoryReturn, SmallAnswersAloneAskForNone) {
    HeldGiveBack give_back;
    give_back.release();
    {
        MemoryReturn memory([&] { give_back(); });
        for (const std::size_t bytes :
             {std::size_t{0}, std::size_t{72'000}, MemoryReturn::kLargeAnswerBytes - 1}) {
            memory.answer_sent(bytes);
        }
    }
    EXPECT_EQ(give_back.calls(), 0u);
}

}  // namespace
}  // namespace http
