/*
 * Runs the API from a temporary installation and kills it with SIGKILL, either at a kill point in
 * its start-up or at a random moment of an operation. One child at a time lives in api_: start()
 * fills it and the kills empty it. Port and data folder stay the same across restarts, so a new
 * child finds what the killed one left.
 */
#include "e2e/api_kills.h"

#include <signal.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/place_program.h"
#include "support/test_files.h"

namespace e2e {

namespace fs = std::filesystem;

ApiKills::ApiKills() : random_(seed_) {
    fs::create_directories(app() / "static");
    for (const char* program : {"brimlow-api", "trirender", "polyrender", "lumrender"})
        test_support::place_program(app_dir() / program, app());
    test_support::write_file(app() / "static" / "index.html", "<h1>Brimlow</h1>");
    fs::create_directories(library());
    RecordProperty("seed", std::to_string(seed_));
    std::printf("seed %u\n", seed_);
}

ChildOptions ApiKills::api_options(const Env& env) const {
    ChildOptions options{
        .argv = {(app() / "brimlow-api").string(), "--port", std::to_string(port_)},
        .env = {{"BRIMLOW_DATA_DIR", data().string()}, {"BRIMLOW_IPC_CHILD", "1"}}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    return options;
}

void ApiKills::register_library(std::initializer_list<const char*> folders) const {
    for (const char* folder : folders) fs::create_directories(library() / folder);
    // The nested braces make an array holding one object, whose only key is "path".
    test_support::write_file(
        data() / "db" / "config.json",
        nlohmann::json{{"library_folders", {{{"path", library().string()}}}}}.dump());
}

void ApiKills::start(const Env& env) {
    api_ = std::make_unique<ChildRun>(api_options(env));
    ASSERT_TRUE(api_->wait_for_event("ready")) << api_->error_text();
    ASSERT_TRUE(wait_for_answer(port_, "/api/health", *api_))
        << "the API never served after \"ready\"\n"
        << api_->error_text();
}

void ApiKills::start_until_killed(const Env& env) {
    api_ = std::make_unique<ChildRun>(api_options(env));
    // A death by signal comes back as the negated signal number, here -9.
    EXPECT_EQ(api_->wait_exit(), -SIGKILL) << api_->error_text();
    EXPECT_TRUE(api_->events_named("ready").empty()) << "killed only after it served";
    api_.reset();
}

void ApiKills::kill_api() {
    ::kill(api_->pid(), SIGKILL);
    // The process must be gone before a restart, which could otherwise find the port still taken.
    api_->wait_exit();
    api_.reset();
}

core::sqlite::Connection ApiKills::db() const {
    return core::sqlite::Connection::open(data() / "db" / "stl_index.db", std::chrono::seconds(15));
}

std::optional<HttpAnswer> ApiKills::post(const std::string& target, const Json& body) {
    return http_post(port_, target, body);
}

// The operation must return by itself once the API is gone, or join() never ends.
void ApiKills::kill_during(const std::function<void()>& operation,
                           std::chrono::microseconds length) {
    // Both ends are included: a length of 5000 draws 0 to 5000 microseconds.
    std::uniform_int_distribution<long> moment(0, length.count());
    std::thread running(operation);
    std::this_thread::sleep_for(std::chrono::microseconds(moment(random_)));
    kill_api();
    // Joining first keeps late requests of the operation from reaching the restarted API on the
    // same port.
    running.join();
    start();
}

}  // namespace e2e
