#include "core/ipc/command_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/ipc/ipc_test_support.h"

namespace core::ipc {
namespace {

using ipc_test::LogCapture;

// The "i" of every command the handler took, in order; the handler fails for
// the numbers in `failing`.
struct Taken {
    std::mutex mutex;
    std::vector<int> numbers;
    std::vector<int> failing;

    CommandGate::Handler handler() {
        return [this](const Json& message) {
            const int i = message.at("i").get<int>();
            if (std::find(failing.begin(), failing.end(), i) != failing.end())
                throw std::runtime_error("handler failed");
            std::lock_guard guard(mutex);
            numbers.push_back(i);
        };
    }
    std::vector<int> so_far() {
        std::lock_guard guard(mutex);
        return numbers;
    }
};

TEST(IpcCommandGate, HoldsCommandsInOrderUntilItOpensThenPassesThemAtOnce) {
    Taken taken;
    CommandGate gate(taken.handler());
    for (int i : {1, 2, 3}) gate.pass(Json{{"i", i}});
    EXPECT_TRUE(taken.so_far().empty());
    gate.open();
    EXPECT_EQ(taken.so_far(), (std::vector<int>{1, 2, 3}));
    gate.pass(Json{{"i", 4}});
    EXPECT_EQ(taken.so_far(), (std::vector<int>{1, 2, 3, 4}));
}

// A reader that meets a full gate waits for it and loses nothing.
TEST(IpcCommandGate, AFullGateHoldsTheReaderUntilItOpens) {
    Taken taken;
    CommandGate gate(taken.handler(), 3);
    std::thread reader([&] {
        for (int i = 1; i <= 6; ++i) gate.pass(Json{{"i", i}});
    });
    gate.open();
    reader.join();
    EXPECT_EQ(taken.so_far(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// A held command whose handler fails costs a line in the log, not the ones
// after it.
TEST(IpcCommandGate, AHeldCommandWhoseHandlerFailsHoldsUpNoOther) {
    LogCapture log;
    Taken taken;
    taken.failing = {2};
    CommandGate gate(taken.handler());
    for (int i : {1, 2, 3}) gate.pass(Json{{"i", i}});
    gate.open();
    EXPECT_EQ(taken.so_far(), (std::vector<int>{1, 3}));
    EXPECT_EQ(log.count("ERROR ipc: on_command callback error"), 1u) << log.text();
}

}  // namespace
}  // namespace core::ipc
