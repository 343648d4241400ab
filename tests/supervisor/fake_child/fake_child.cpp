// A stand-in for brimlow-api, brimlow-scanner and brimlow-watcher in tests of
// the supervisor. Linked or copied under a child's name (brimlow-<name>), it
// opens a real endpoint and, beside its own program file:
//   <name>.starts      gets one line per start: "<pid> <BRIMLOW_RESTARTED or ->"
//   <name>.received    gets every command received, one JSON line each
//   <name>.script.<k>  the steps of its k-th start (default: "ready"):
//     ready                     send "ready" (the API adds "port")
//     {...}                     send this message
//     await KEY=VALUE [N]       wait until N (default 1) received messages
//                               have KEY (evt, cmd, folder or service) equal
//                               to the text VALUE
//     exit N                    end at once with status N
//     flood N                   send N "log" events of channel "scanner"
//     raw-deep N                send a "log" event whose "msg" nests N arrays
//     raw-long N                send a line of N bytes "x" (not JSON)
//     sleep MS                  pause
//     stall                     stop reading commands for good
//     ignore-shutdown           stay alive after "shutdown" or the input's end
//     quiet                     stop writing <name>.received
// In a message to send, $NOW becomes the monotonic clock in nanoseconds; a
// received message with "sent_ns" adds its delay in ns to <name>.latency.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/ipc/parent_connection.h"

namespace {

using core::ipc::Json;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct FakeChild {
    std::string name;
    std::filesystem::path dir;
    std::FILE* received_file = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<std::string, std::string>, std::size_t> counts;  // (member, text) seen
    std::atomic<bool> quiet{false};
    std::atomic<bool> stall{false};
    std::atomic<bool> ignore_shutdown{false};
    int raw_output = -1;  // the channel itself, for lines no endpoint would write

    void on_command(const Json& message) {
        if (!quiet) {
            std::fputs(core::ipc::encode_line(message).c_str(), received_file);
            std::fflush(received_file);
        }
        if (auto sent = message.find("sent_ns"); sent != message.end() && sent->is_number()) {
            std::ofstream(dir / (name + ".latency"), std::ios::app)
                << now_ns() - sent->get<std::int64_t>() << '\n';
        }
        {
            std::lock_guard guard(mutex);
            for (const char* key : {"evt", "cmd", "folder", "service"}) {
                auto value = message.find(key);
                if (value != message.end() && value->is_string()) ++counts[{key, *value}];
            }
        }
        changed.notify_all();
        while (stall) std::this_thread::sleep_for(std::chrono::seconds(1));
    }

    void await(const std::string& key, const std::string& value, std::size_t count) {
        std::unique_lock guard(mutex);
        changed.wait(guard, [&] { return counts[{key, value}] >= count; });
    }
};

int start_number(const std::filesystem::path& starts_file) {
    const char* restarted = std::getenv("BRIMLOW_RESTARTED");
    {
        std::ofstream out(starts_file, std::ios::app);
        out << ::getpid() << ' ' << (restarted ? restarted : "-") << '\n';
    }
    std::ifstream in(starts_file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

std::vector<std::string> script_steps(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return {"ready"};
    std::vector<std::string> steps;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) steps.push_back(line);
    }
    return steps;
}

// Bytes straight onto the channel, past the endpoint.
void write_raw(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void run_step(FakeChild& child, core::ipc::ParentConnection& conn, const std::string& step) {
    std::istringstream words(step);
    std::string verb;
    words >> verb;
    if (step.front() == '{') {
        std::string text = step;
        if (std::size_t at = text.find("$NOW"); at != std::string::npos) {
            text.replace(at, 4, std::to_string(now_ns()));
        }
        conn.send(Json::parse(text));
    } else if (verb == "ready") {
        conn.send_ready(child.name == "api" ? Json{{"port", 8776}} : Json::object());
    } else if (verb == "await") {
        std::string condition;
        std::size_t count = 1;
        words >> condition >> count;
        std::size_t eq = condition.find('=');
        child.await(condition.substr(0, eq), condition.substr(eq + 1), count);
    } else if (verb == "exit") {
        int status = 0;
        words >> status;
        std::fflush(nullptr);
        ::_exit(status);
    } else if (verb == "flood") {
        long count = 0;
        words >> count;
        for (long i = 0; i < count; ++i) {
            conn.send(Json{{"evt", "log"},
                           {"channel", "scanner"},
                           {"level", "info"},
                           {"msg", "  line " + std::to_string(i)}});
        }
    } else if (verb == "raw-deep") {
        std::size_t depth = 0;
        words >> depth;
        write_raw(child.raw_output, "{\"evt\": \"log\", \"channel\": \"scanner\", \"msg\": " +
                                        std::string(depth, '[') + std::string(depth, ']') + "}\n");
    } else if (verb == "raw-long") {
        std::size_t size = 0;
        words >> size;
        const std::string block(std::min<std::size_t>(size, 1 << 20), 'x');
        for (std::size_t sent = 0; sent < size; sent += block.size()) {
            write_raw(child.raw_output, std::string_view(block).substr(0, size - sent));
        }
        write_raw(child.raw_output, "\n");
    } else if (verb == "sleep") {
        int ms = 0;
        words >> ms;
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    } else if (verb == "stall") {
        child.stall = true;
    } else if (verb == "ignore-shutdown") {
        child.ignore_shutdown = true;
    } else if (verb == "quiet") {
        child.quiet = true;
    }
}

}  // namespace

int main(int, char** argv) {
    FakeChild child;
    std::filesystem::path program = std::filesystem::absolute(argv[0]);
    child.name = program.filename().string().substr(std::string("brimlow-").size());
    child.dir = program.parent_path();
    child.received_file = std::fopen((child.dir / (child.name + ".received")).c_str(), "a");
    int run = start_number(child.dir / (child.name + ".starts"));
    child.raw_output = ::dup(STDOUT_FILENO);

    core::ipc::ParentConnection conn([&](const Json& message) { child.on_command(message); });
    std::vector<std::string> steps =
        script_steps(child.dir / (child.name + ".script." + std::to_string(run)));
    std::thread script([&] {
        for (const std::string& step : steps) run_step(child, conn, step);
    });
    script.detach();
    conn.listen();
    while (child.ignore_shutdown) std::this_thread::sleep_for(std::chrono::seconds(1));
    std::fflush(nullptr);
    ::_exit(0);
}
