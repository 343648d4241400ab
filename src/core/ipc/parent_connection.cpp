/*
 * Runs the child's end of the channel: the send methods build event objects that send_line writes
 * under a lock, while listen reads commands and calls the handler on its own thread. The atomic
 * running_ links the two sides: a failed write, a shutdown command, the end of the input or
 * close() clears it, and nothing sets it again.
 */
#include "core/ipc/parent_connection.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "core/ipc/child_log.h"
#include "platform/fd_io.h"

namespace core::ipc {

using platform::write_all;

bool is_ipc_child() {
    const char* value = std::getenv("BRIMLOW_IPC_CHILD");
    return value != nullptr && std::string_view(value) == "1";
}

ParentConnection::ParentConnection(CommandHandler on_command) : on_command_(std::move(on_command)) {
    ::signal(SIGPIPE, SIG_IGN);
    // Text buffered so far must leave before descriptor 1 is redirected, or it would come out on
    // standard error.
    std::cout.flush();
    std::fflush(stdout);
    // The lowest number allowed is 3, so the copy cannot take the place of a standard descriptor.
    // Close-on-exec keeps the channel out of programs this process executes.
    real_stdout_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (real_stdout_ < 0) throw std::system_error(errno, std::generic_category(), "dup stdout");
    owns_stdout_ = true;
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
}

ParentConnection::ParentConnection(CommandHandler on_command, int input_fd, int output_fd)
    : on_command_(std::move(on_command)), input_fd_(input_fd), real_stdout_(output_fd) {}

ParentConnection::~ParentConnection() {
    close();
    // Closed only after close() has copied it back to descriptor 1. Descriptors passed in by the
    // caller are left open.
    if (owns_stdout_ && real_stdout_ >= 0) ::close(real_stdout_);
}

bool ParentConnection::send_line(const std::string& line) {
    // Keeps lines sent by several threads from mixing.
    std::lock_guard guard(stdout_lock_);
    if (write_all(real_stdout_, line)) return true;
    running_ = false;
    return false;
}

bool ParentConnection::send(const Json& message) { return send_line(encode_line(message)); }

namespace {

// Fixed members first, then the extra ones; an extra member with a fixed
// member's name replaces its value in place.
Json with_extra(Json message, const Json& extra) {
    // Anything but an object is ignored. For send_ready, extra {"pid": 7, "v": 1} gives {"evt":
    // "ready", "pid": 7, "v": 1}.
    if (extra.is_object()) {
        for (const auto& [key, value] : extra.items()) message[key] = value;
    }
    return message;
}

}  // namespace

bool ParentConnection::send_ready(const Json& extra) {
    return send(with_extra(Json{{"evt", "ready"}, {"pid", ::getpid()}}, extra));
}

bool ParentConnection::send_progress(const Json& fields) {
    return send(with_extra(Json{{"evt", "progress"}}, fields));
}

bool ParentConnection::send_status(std::string_view state, const Json& extra) {
    return send(with_extra(Json{{"evt", "status"}, {"state", state}}, extra));
}

bool ParentConnection::send_error(std::string_view msg_text, bool fatal) {
    return send(Json{{"evt", "error"}, {"msg", msg_text}, {"fatal", fatal}});
}

bool ParentConnection::send_log(std::string_view channel, std::string_view msg_text,
                                std::string_view level) {
    return send(Json{{"evt", "log"}, {"channel", channel}, {"level", level}, {"msg", msg_text}});
}

ParentConnection::ListenEnd ParentConnection::listen() {
    LineReader reader(input_fd_, -1, "supervisor");
    for (;;) {
        std::optional<std::string> line = reader.next();
        if (!line) {
            // Set before running_, so a thread that sees the connection end for this reason can
            // already tell why.
            input_ended_ = true;
            running_ = false;
            return ListenEnd::input_ended;
        }
        // The reader has no wake descriptor, so a close() from another thread is noticed only when
        // the next line arrives; that line is dropped.
        if (!running_) return ListenEnd::closed;
        ParsedLine parsed = parse_line(*line);
        // Blank lines, broken JSON and values other than objects are passed over without a reply.
        if (parsed.kind != ParsedLine::Kind::ok || !parsed.value.is_object()) continue;
        const Json& message = parsed.value;
        auto cmd = message.find("cmd");
        bool shutdown = cmd != message.end() && cmd->is_string() && *cmd == "shutdown";
        // Cleared before the handler runs, so connected() is already false while the shutdown is
        // being handled, and loops that test it can finish.
        if (shutdown) running_ = false;
        if (on_command_) {
            try {
                // An exception is logged and the loop goes on, so one failing command does not
                // cost the child its channel.
                on_command_(message);
            } catch (...) {
                log(LogLevel::error, "ipc", "on_command callback error", current_exception_trace());
            }
        }
        if (shutdown) return ListenEnd::shutdown;
    }
}

void ParentConnection::close() {
    std::lock_guard guard(close_lock_);
    running_ = false;
    if (owns_stdout_ && real_stdout_ >= 0) {
        // Ordinary output still buffered belongs on standard error; flushed after the dup2 it
        // would land among the channel lines.
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(real_stdout_, STDOUT_FILENO);
    }
}

}  // namespace core::ipc
