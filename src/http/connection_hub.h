// The connection stage of the server: one thread that accepts connections
// and waits for each request's head, so that no worker is held by a client
// that has not sent one. It keeps deadlines for the head, a cap of open
// connections per client address, answers a request that the access check
// refuses by itself, and hands every complete head to the workers in the
// order the heads arrived. A worker gives its connection back after the
// answer, and the connection waits here for its next request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/response.h"
#include "platform/unique_fd.h"

namespace httplib {
struct Request;
}

namespace http {

// Open connections per client address.
class AddressCounts {
  public:
    // Counts one more for address; false (nothing counted) at the cap.
    bool acquire(const std::string& address, std::size_t cap);
    void release(const std::string& address);

  private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::size_t> open_;
};

// One client connection: its socket, the two ends' addresses and the bytes
// read ahead (the head of the next request, maybe more).
struct Connection {
    Connection(platform::UniqueFd socket, std::shared_ptr<AddressCounts> counts);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    platform::UniqueFd fd;
    std::string peer;
    int peer_port = 0;
    std::string local;
    int local_port = 0;
    std::string bytes;
    // A request target longer than the HTTP library takes: the library gets
    // the head without its query, the request gets this back.
    std::string long_target;

  private:
    std::shared_ptr<AddressCounts> counts_;
};

struct HubOptions {
    // How long a connection may wait without a byte of its next request.
    std::chrono::milliseconds idle{5000};
    // How long a head may take from its first byte to its end.
    std::chrono::milliseconds head{10000};
    // Open connections of one address other than this machine's loopback.
    std::size_t per_address = 64;
    // Headers and body go out as separate writes: without this, Nagle holds
    // the body until the client's delayed acknowledgement (40 ms per request).
    bool tcp_nodelay = true;
};

// What the bytes read ahead on a connection hold: not yet a whole head, a
// head to answer (a target too long for the library is shortened, see
// Connection::long_target), or one answered at once (refused by the access
// check, or beyond the limits of http/request_head.h).
struct HeadCheck {
    enum class Kind { incomplete, ready, refused };
    Kind kind;
    std::optional<Response> answer;  // for refused
};

class ConnectionHub {
  public:
    // The answer for a request that may not pass (from its head alone).
    using Refusal = std::function<std::optional<Response>(const httplib::Request&)>;
    // Takes a connection whose head has arrived (called on the hub's thread).
    using Dispatch = std::function<void(std::shared_ptr<Connection>)>;

    ConnectionHub(int listen_fd, HubOptions options, Refusal refusal, Dispatch dispatch);
    ~ConnectionHub();
    ConnectionHub(const ConnectionHub&) = delete;
    ConnectionHub& operator=(const ConnectionHub&) = delete;

    // Serves until stop(); the waiting connections are closed then.
    void run();
    void stop();
    // A connection whose answer has gone and that stays open.
    void give_back(std::shared_ptr<Connection> connection);

  private:
    struct Waiting {
        std::shared_ptr<Connection> connection;
        std::chrono::steady_clock::time_point since;       // waiting since
        std::chrono::steady_clock::time_point first_byte;  // of the head, when bytes came
        std::size_t searched = 0;                          // bytes searched for the head's end
        bool draining = false;  // refused: its answer went out, input is dropped
        std::size_t drained = 0;
    };

    void accept_all();
    void watch(std::shared_ptr<Connection> connection);
    void take_returned();
    void on_readable(int fd);
    void check_head(int fd);
    void refuse(int fd, const Response& answer);
    void forget(int fd);
    void sweep();

    int listen_fd_;
    HubOptions options_;
    Refusal refusal_;
    Dispatch dispatch_;
    platform::UniqueFd epoll_;
    platform::UniqueFd wake_;
    std::shared_ptr<AddressCounts> counts_ = std::make_shared<AddressCounts>();
    std::unordered_map<int, Waiting> waiting_;
    std::chrono::steady_clock::time_point last_sweep_;

    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<Connection>> returned_;
};

// Looks at the bytes read ahead (searched: how many were looked at before).
HeadCheck examine_head(Connection& connection, std::size_t searched,
                       const ConnectionHub::Refusal& refusal);

}  // namespace http
