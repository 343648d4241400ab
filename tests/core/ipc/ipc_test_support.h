// Helpers for tests of the channel and the supervisor: a log capture,
// polling for a condition, process checks, pipes and an endpoint on them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc/child_log.h"
#include "core/ipc/parent_connection.h"
#include "support/temp_folder.h"

namespace ipc_test {

// Polls until the condition holds; false after the deadline (a generous
// bound against hangs, not a speed check).
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Every record of the process log while it lives, as "LEVEL logger: message".
class LogCapture {
  public:
    LogCapture()
        : registration_(core::ipc::add_log_handler([this](const core::ipc::LogRecord& record) {
              std::lock_guard guard(mutex_);
              lines_.push_back(level(record.level) + " " + record.logger + ": " + record.message);
          })) {}

    std::vector<std::string> lines() {
        std::lock_guard guard(mutex_);
        return lines_;
    }

    // The lines that contain `part`.
    std::vector<std::string> matching(const std::string& part) {
        std::vector<std::string> found;
        for (const auto& line : lines()) {
            if (line.find(part) != std::string::npos) found.push_back(line);
        }
        return found;
    }

    std::size_t count(const std::string& part) { return matching(part).size(); }

    // Every line so far, one per line: what a failed check shows.
    std::string text() {
        std::string all;
        for (const auto& line : lines()) all += line + "\n";
        return all;
    }

    bool wait_for_count(const std::string& part, std::size_t wanted) {
        return wait_until([&] { return count(part) >= wanted; });
    }

  private:
    static std::string level(core::ipc::LogLevel value) {
        switch (value) {
            case core::ipc::LogLevel::warning:
                return "WARNING";
            case core::ipc::LogLevel::error:
                return "ERROR";
            case core::ipc::LogLevel::critical:
                return "CRITICAL";
            default:
                return "INFO";
        }
    }

    std::mutex mutex_;
    std::vector<std::string> lines_;
    core::ipc::LogHandlerRegistration registration_;
};

// True when the process no longer exists or is only a zombie.
inline bool process_gone(int pid) {
    if (::kill(pid, 0) != 0) return true;
    std::string stat = test_support::read_file("/proc/" + std::to_string(pid) + "/stat");
    std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 1, 3, " Z ") == 0;
}

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        read = fds[0];
        write = fds[1];
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (read >= 0) ::close(read);
        read = -1;
    }
    void close_write() {
        if (write >= 0) ::close(write);
        write = -1;
    }
    void put(const std::string& text) const {
        ASSERT_EQ(::write(write, text.data(), text.size()), (ssize_t)text.size());
    }
    // Everything until the writer closes.
    std::string drain() const {
        std::string text;
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(read, chunk, sizeof chunk)) > 0) text.append(chunk, n);
        return text;
    }
};

// An endpoint on pipes: the test writes its input and reads its output.
struct EndpointFixture {
    Pipe input;
    Pipe output;
    std::vector<core::ipc::Json> received;
    std::function<void(const core::ipc::Json&)> extra;
    core::ipc::ParentConnection conn{[this](const core::ipc::Json& message) {
                                         received.push_back(message);
                                         if (extra) extra(message);
                                     },
                                     input.read, output.write};

    std::vector<core::ipc::Json> sent_lines() {
        output.close_write();
        std::vector<core::ipc::Json> lines;
        std::string text = output.drain();
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos;
             start = end + 1) {
            lines.push_back(core::ipc::Json::parse(text.substr(start, end - start)));
        }
        return lines;
    }
};

}  // namespace ipc_test
