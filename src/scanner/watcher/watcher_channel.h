// What the watcher's poll threads need of the channel to the supervisor:
// sending an event, writing a log line of channel "watcher", and whether the
// channel still stands (the threads end when it does not). The process binds
// its connection; tests collect what is sent.
#pragma once

#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace scanner::watcher {

struct WatcherChannel {
    std::function<void(const nlohmann::ordered_json& event)> send;
    std::function<void(std::string_view message)> log;
    std::function<bool()> connected;
};

}  // namespace scanner::watcher
