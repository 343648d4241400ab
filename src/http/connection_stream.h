// The library's stream over one client connection on a worker: the bytes
// the connection stage read ahead first, then the socket. Reading keeps a
// deadline for the whole body (a grace time plus a lowest average rate),
// not only for each read, so that a client trickling its body does not hold
// the worker for long.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/connection_hub.h"

namespace http {

struct StreamLimits {
    // How long one read or write may wait.
    std::chrono::milliseconds io_wait{5000};
    // The body may take this long, plus one second for every rate_bytes received.
    std::chrono::milliseconds body_grace{30000};
    std::uint64_t rate_bytes = 64 * 1024;
};

class ConnectionStream : public httplib::Stream {
  public:
    ConnectionStream(Connection& connection, StreamLimits limits);

    bool is_readable() const override;
    bool is_writable() const override;
    ssize_t read(char* ptr, size_t size) override;
    ssize_t write(const char* ptr, size_t size) override;
    void get_remote_ip_and_port(std::string& ip, int& port) const override;
    void get_local_ip_and_port(std::string& ip, int& port) const override;
    socket_t socket() const override;

    // The bytes read ahead that the request did not take (a next request's).
    std::string take_unread();

  private:
    // How long a read may still wait: the shorter of io_wait and what is
    // left of the body's deadline.
    std::chrono::milliseconds read_wait() const;

    Connection& connection_;
    StreamLimits limits_;
    std::size_t offset_ = 0;  // into connection_.bytes
    std::chrono::steady_clock::time_point start_;
    std::uint64_t received_ = 0;  // from the socket
};

}  // namespace http
