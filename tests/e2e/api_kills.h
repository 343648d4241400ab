// The common part of the tests that kill brimlow-api (SIGKILL) in the middle
// of its work: a temporary installation of the built API with a data and a
// library folder, a start that waits until the API serves, the kill, and a
// way to kill at a random moment of an operation whose uninterrupted length
// was measured. The random moments come from a seed that is printed and
// recorded.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/sqlite.h"
#include "e2e/child_run.h"
#include "e2e/installed_system.h"
#include "support/free_port.h"
#include "support/temp_folder.h"

namespace e2e {

class ApiKills : public testing::Test {
  protected:
    using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

    ApiKills();

    std::filesystem::path app() const { return temp_ / "app"; }
    std::filesystem::path data() const { return temp_ / "data"; }
    std::filesystem::path library() const { return temp_ / "lib"; }
    // The library with the sub-folders `folders`, registered in config.json.
    void register_library(std::initializer_list<const char*> folders) const;

    // Starts the API (with the environment changes `env`) and waits for
    // "ready" and then for its first answer.
    void start(const Env& env = {});
    // Starts the API with a kill point of its start-up in `env` and waits for
    // its end there.
    void start_until_killed(const Env& env);
    // SIGKILL, then waits for the end of the process.
    void kill_api();

    core::sqlite::Connection db() const;
    std::optional<HttpAnswer> post(const std::string& target, const Json& body = Json::object());

    // Runs the operation on a thread and kills the API after a random part of
    // `length`; then starts it again.
    void kill_during(const std::function<void()>& operation, std::chrono::microseconds length);

    template <class Operation>
    std::chrono::microseconds time_of(Operation&& operation) {
        const auto begin = std::chrono::steady_clock::now();
        operation();
        return std::chrono::duration_cast<std::chrono::microseconds>(
            std::chrono::steady_clock::now() - begin);
    }

    ChildOptions api_options(const Env& env) const;

    const unsigned seed_ = std::random_device{}();
    std::mt19937 random_;
    test_support::TempFolder temp_;
    const int port_ = test_support::free_port();
    std::unique_ptr<ChildRun> api_;
};

}  // namespace e2e
