// The channel of the scanner and the watcher, read from the process's first
// moment: commands wait in order until the start-up is done, and an end of
// the channel before that (a stop while the start waits on a locked database)
// ends the process at once instead of after the supervisor's kill.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "core/ipc/command_gate.h"
#include "core/ipc/parent_connection.h"

namespace scanner {

class StartingChannel {
  public:
    // Starts reading standard input on a thread of its own. `exit_line` goes
    // to standard error when the channel ends the process. The object and
    // its connection are never destroyed: threads report through them to the
    // very end.
    static StartingChannel& start(core::ipc::CommandGate::Handler handler, std::string exit_line);

    core::ipc::ParentConnection& connection() { return connection_; }
    // The start-up is done: held commands are handled now, in their order,
    // later ones at once; from now on the end of the channel returns from
    // wait_for_end instead of ending the process.
    void open();
    // Until the channel ends: a "shutdown" or the end of standard input.
    void wait_for_end();

  private:
    StartingChannel(core::ipc::CommandGate::Handler handler, std::string exit_line);
    void listen();

    core::ipc::CommandGate gate_;
    core::ipc::ParentConnection& connection_;
    const std::string exit_line_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    bool open_ = false;
    bool ended_ = false;
};

}  // namespace scanner
