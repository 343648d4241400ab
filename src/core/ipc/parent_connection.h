// The child's end of the channel to the supervisor: channel lines on the
// real standard output (ordinary output goes to standard error), commands
// read from standard input.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string_view>

#include "core/ipc/line_format.h"

namespace core::ipc {

// True exactly when BRIMLOW_IPC_CHILD holds "1".
bool is_ipc_child();

class ParentConnection {
  public:
    using CommandHandler = std::function<void(const Json& message)>;

    // Why listen returned.
    enum class ListenEnd { shutdown, input_ended, closed };

    // Takes the process's standard output for channel lines alone and points
    // ordinary output (descriptor 1) at standard error; reads commands from
    // standard input. Ignores SIGPIPE, so that a vanished supervisor shows as
    // a failed write.
    explicit ParentConnection(CommandHandler on_command = {});
    // Uses the given descriptors and redirects nothing (the caller keeps them).
    ParentConnection(CommandHandler on_command, int input_fd, int output_fd);
    ~ParentConnection();

    ParentConnection(const ParentConnection&) = delete;
    ParentConnection& operator=(const ParentConnection&) = delete;

    // Writes the message as one line under the output lock and flushes it.
    // False when the line could not be written: the endpoint is then
    // disconnected for good. Throws when the message cannot be serialised.
    bool send(const Json& message);

    // {"evt": "ready", "pid": <pid>, extra...}; a member of extra with a fixed
    // member's name replaces its value.
    bool send_ready(const Json& extra = Json::object());
    bool send_progress(const Json& fields);
    bool send_status(std::string_view state, const Json& extra = Json::object());
    bool send_error(std::string_view msg_text, bool fatal = false);
    bool send_log(std::string_view channel, std::string_view msg_text,
                  std::string_view level = "info");

    // The blocking command loop: hands every command object to the handler,
    // one at a time, until "shutdown", the end of the input or close().
    ListenEnd listen();

    bool connected() const { return running_.load(); }
    // True once listen met the end of its input: the supervisor is gone.
    bool input_ended() const { return input_ended_.load(); }

    // Disconnects for good and gives descriptor 1 back to the real output.
    void close();

  private:
    bool send_line(const std::string& line);

    CommandHandler on_command_;
    std::mutex stdout_lock_;
    std::atomic<bool> running_{true};
    std::atomic<bool> input_ended_{false};
    int input_fd_ = 0;
    int real_stdout_ = -1;
    bool owns_stdout_ = false;
    std::mutex close_lock_;
};

}  // namespace core::ipc
