// The socket of a served connection, found by its two ends, and the check
// whether its client has gone. cpp-httplib hands handlers the request, not
// the socket; a stream that waits long needs the socket to notice a client
// that left while nothing was sent.
#pragma once

#include <string>

namespace http {

// Both ends of a TCP connection as cpp-httplib reports them (numeric addresses).
struct ConnectionEnds {
    std::string local_addr;
    int local_port = -1;
    std::string remote_addr;
    int remote_port = -1;
};

// The descriptor of this process's socket with these ends; -1 when none.
int find_connection_socket(const ConnectionEnds& ends);

// True once the client has closed or reset the connection (false for -1).
// Bytes the client sent meanwhile stay unread.
bool client_has_gone(int fd);

}  // namespace http
