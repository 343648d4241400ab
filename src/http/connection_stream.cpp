/*
 * Gives the HTTP library a stream that waits, over a socket that does not block: a read or write
 * polls first, then calls recv or send, and starts over on EINTR or EAGAIN. read empties
 * connection_.bytes from offset_ on before it touches the socket, and take_unread hands out what
 * is left there.
 */
#include "http/connection_stream.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace http {

namespace {

bool wait_for(int fd, short events, std::chrono::milliseconds wait) {
    // poll takes a negative timeout as no limit, so a deadline already past has to end here.
    if (wait.count() <= 0) return false;
    pollfd p{fd, events, 0};
    while (true) {
        const int n = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (n < 0 && errno == EINTR) continue;
        return n > 0;
    }
}

// False once the client has closed its end (a read would see the end).
bool peer_open(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) != 0;
}

}  // namespace

ConnectionStream::ConnectionStream(Connection& connection, StreamLimits limits)
    : connection_(connection), limits_(limits), start_(std::chrono::steady_clock::now()) {}

std::chrono::milliseconds ConnectionStream::read_wait() const {
    // Whole seconds only: with the defaults, 655360 bytes received add 10 s to the 30 s grace. At
    // 38 s after construction 2 s are left, less than io_wait, so the read waits 2 s at most.
    // Bytes read ahead do not count.
    const auto deadline =
        start_ + limits_.body_grace +
        std::chrono::seconds(received_ / std::max<std::uint64_t>(1, limits_.rate_bytes));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::min(left, limits_.io_wait);
}

bool ConnectionStream::is_readable() const {
    if (offset_ < connection_.bytes.size()) return true;
    return wait_for(connection_.fd.get(), POLLIN, read_wait());
}

bool ConnectionStream::is_writable() const {
    const int fd = connection_.fd.get();
    return wait_for(fd, POLLOUT, limits_.io_wait) && peer_open(fd);
}

ssize_t ConnectionStream::read(char* ptr, size_t size) {
    if (offset_ < connection_.bytes.size()) {
        // May return less than size: buffered bytes and socket bytes are not mixed in one call.
        const std::size_t n = std::min(size, connection_.bytes.size() - offset_);
        std::memcpy(ptr, connection_.bytes.data() + offset_, n);
        offset_ += n;
        return static_cast<ssize_t>(n);
    }
    while (true) {
        if (!is_readable()) return -1;
        const ssize_t n = ::recv(connection_.fd.get(), ptr, size, 0);
        if (n >= 0) {
            received_ += static_cast<std::uint64_t>(n);
            return n;
        }
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
    while (true) {
        if (!is_writable()) return -1;
        const ssize_t n = ::send(connection_.fd.get(), ptr, size, MSG_NOSIGNAL);
        if (n >= 0) return n;
        if (errno != EINTR && errno != EAGAIN) return -1;
    }
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
    ip = connection_.peer;
    port = connection_.peer_port;
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
    ip = connection_.local;
    port = connection_.local_port;
}

socket_t ConnectionStream::socket() const { return connection_.fd.get(); }

std::string ConnectionStream::take_unread() {
    // With 350 bytes held and 300 read, the last 50 are returned. The buffer is emptied, so the
    // result is the only copy.
    std::string rest = connection_.bytes.substr(std::min(offset_, connection_.bytes.size()));
    connection_.bytes.clear();
    offset_ = 0;
    return rest;
}

}  // namespace http
