/*
 * Searches the process's own descriptors for the socket whose remote and local ends both match,
 * and asks a socket, without consuming its input, whether the other side has closed. The
 * descriptor found is only borrowed: it still belongs to the connection, so the caller must not
 * close it.
 */
#include "http/client_socket.h"

#include <dirent.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>

namespace http {

namespace {

using AddressReader = int (*)(int, sockaddr*, socklen_t*);

// Whether the address the reader gives for fd is address:port.
bool end_matches(int fd, AddressReader read, const std::string& address, int port) {
    sockaddr_storage storage{};
    socklen_t size = sizeof storage;
    // The call fails on files and pipes, so the search can try each descriptor it meets.
    if (read(fd, reinterpret_cast<sockaddr*>(&storage), &size) != 0) return false;
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&storage), size, host, sizeof host, service,
                      sizeof service, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return false;
    }
    return std::atoi(service) == port && address == host;
}

}  // namespace

int find_connection_socket(const ConnectionEnds& ends) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int found = -1;
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that opendir itself holds.
        if (end == entry->d_name || *end != '\0' || fd == ::dirfd(dir)) continue;
        const int descriptor = static_cast<int>(fd);
        if (end_matches(descriptor, ::getpeername, ends.remote_addr, ends.remote_port) &&
            end_matches(descriptor, ::getsockname, ends.local_addr, ends.local_port)) {
            found = descriptor;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

bool client_has_gone(int fd) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    // A socket stays writable for a while after the client left: only a read tells.
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    // 0 is the client's orderly close; EAGAIN means a live connection with nothing to read, and a
    // reset shows up as another error.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace http
