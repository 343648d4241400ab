// The API's endpoint to the supervisor, registered with the bridge for one
// test, on a pipe whose lines the test reads back: what the routes asked the
// supervisor for. Afterwards the bridge has no endpoint again.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/ipc/line_format.h"
#include "core/ipc/parent_connection.h"
#include "core/ipc_bridge/requests.h"

namespace test_support {

class RecordingChannel {
  public:
    RecordingChannel() {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        read_fd_ = fds[0];
        write_fd_ = fds[1];
        conn_ = std::make_shared<core::ipc::ParentConnection>(nullptr, -1, write_fd_);
        core::ipc_bridge::set_parent_connection(conn_);
    }
    ~RecordingChannel() {
        core::ipc_bridge::set_parent_connection(nullptr);
        ::close(read_fd_);
        ::close(write_fd_);
    }
    RecordingChannel(const RecordingChannel&) = delete;
    RecordingChannel& operator=(const RecordingChannel&) = delete;

    // Every line written so far, each as its JSON text; ends the recording.
    std::vector<std::string> lines() {
        // The endpoint keeps its descriptor: it now leads to /dev/null, and
        // the reader meets the end of the pipe.
        const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup3(null_fd, write_fd_, O_CLOEXEC);
        ::close(null_fd);
        core::ipc::LineReader reader(read_fd_);
        std::vector<std::string> found;
        while (auto line = reader.next())
            found.push_back(core::ipc::parse_line(*line).value.dump());
        return found;
    }

  private:
    int read_fd_ = -1;
    int write_fd_ = -1;
    std::shared_ptr<core::ipc::ParentConnection> conn_;
};

}  // namespace test_support
