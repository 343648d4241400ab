#include "core/ipc/command_gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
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

// A long start-up: far more log lines and progress reports than the gate
// holds, with commands between them. The reader never waits (a "shutdown"
// behind them is read at once); the commands all arrive in order, the
// progress reports as the state they build, the newest log lines as they were.
TEST(IpcCommandGate, AFullGateKeepsTheReaderGoingAndLosesNoCommand) {
    std::vector<Json> taken;
    CommandGate gate([&](const Json& message) { taken.push_back(message); }, 10);
    std::atomic<bool> all_passed{false};
    std::thread reader([&] {
        for (int i = 0; i < 3000; ++i) {
            gate.pass(Json{{"evt", "progress"}, {"scanned", i}});
            gate.pass(Json{{"evt", "log"}, {"msg", std::to_string(i)}});
            if (i == 0) gate.pass(Json{{"evt", "progress"}, {"phase", "discovery"}});
            if (i % 1000 == 999) gate.pass(Json{{"cmd", "config_changed"}, {"i", i}});
        }
        all_passed = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!all_passed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(all_passed) << "the reader waits at a full gate";
    gate.open();
    reader.join();

    std::vector<int> commands;
    Json progress = Json::object();
    std::vector<std::string> logs;
    for (const Json& message : taken) {
        if (message.contains("cmd")) commands.push_back(message.at("i").get<int>());
        if (message.value("evt", "") == "log") logs.push_back(message.at("msg"));
        if (message.value("evt", "") == "progress") progress.update(message);
    }
    EXPECT_EQ(commands, (std::vector<int>{999, 1999, 2999}));
    EXPECT_EQ(progress, (Json{{"evt", "progress"}, {"scanned", 2999}, {"phase", "discovery"}}));
    EXPECT_LE(taken.size(), 10u);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(), "2999");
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
