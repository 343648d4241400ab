/*
 * Runs a single-threaded epoll loop that takes each client connection from accept through the wait
 * for a head to dispatch or refusal. The loop's thread uses waiting_ without a lock; give_back and
 * stop serve other threads by changing state under mutex_ and then writing the eventfd wake_. A
 * connection is in waiting_ with its fd registered in epoll, with whoever dispatch_ handed it to,
 * or in returned_. Dropping its last shared_ptr ends it and gives back its address count.
 */
#include "http/connection_hub.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>

#include "core/ipc/child_log.h"
#include "http/access.h"
#include "http/error_envelope.h"
#include "http/request_head.h"

namespace http {

namespace {

using Clock = std::chrono::steady_clock;

// How often deadlines are looked at.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// A refused client gets this long to take its answer before the close.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kRefusedBodyDrainBytes = 1u << 20;
constexpr std::size_t kReadBlock = 16 * 1024;

void address_text(const sockaddr_storage& addr, std::string& text, int& port) {
    char buffer[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
        ::inet_ntop(AF_INET, &v4.sin_addr, buffer, sizeof buffer);
        port = ntohs(v4.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
        ::inet_ntop(AF_INET6, &v6.sin6_addr, buffer, sizeof buffer);
        port = ntohs(v6.sin6_port);
    }
    text = buffer;
}

void fill_local_address(Connection& connection) {
    sockaddr_storage addr{};
    socklen_t length = sizeof addr;
    if (::getsockname(connection.fd.get(), reinterpret_cast<sockaddr*>(&addr), &length) == 0) {
        address_text(addr, connection.local, connection.local_port);
    }
}

Response limit_answer(int status) { return error_response(status, Json(reason_phrase(status))); }

}  // namespace

// operator[] starts an unknown address at 0. With a cap of 64, the call that finds 63 open raises
// it to 64 and succeeds, and the next one gets false. Each success must be matched by one release.
bool AddressCounts::acquire(const std::string& address, std::size_t cap) {
    std::lock_guard lock(mutex_);
    std::size_t& open = open_[address];
    if (open >= cap) return false;
    ++open;
    return true;
}

void AddressCounts::release(const std::string& address) {
    std::lock_guard lock(mutex_);
    const auto found = open_.find(address);
    if (found == open_.end()) return;
    if (--found->second == 0) open_.erase(found);
}

Connection::Connection(platform::UniqueFd socket, std::shared_ptr<AddressCounts> counts)
    : fd(std::move(socket)), counts_(std::move(counts)) {}

// The body runs before the members are destroyed, so shutdown still has its descriptor. peer is
// the key that acquire counted and must not change while the connection lives. The last owner may
// be on another thread, hence the lock in AddressCounts.
Connection::~Connection() {
    if (fd) ::shutdown(fd.get(), SHUT_RDWR);
    if (counts_) counts_->release(peer);
}

// The listening descriptor stays the caller's: it is held as a plain int and not closed here. run
// must have returned before the hub is destroyed, since the destructor stops no thread.
ConnectionHub::ConnectionHub(int listen_fd, HubOptions options, Refusal refusal, Dispatch dispatch)
    : listen_fd_(listen_fd),
      options_(options),
      refusal_(std::move(refusal)),
      dispatch_(std::move(dispatch)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (!epoll_ || !wake_) throw std::system_error(errno, std::generic_category(), "epoll");
    // accept_all takes connections until none is left waiting.
    ::fcntl(listen_fd_, F_SETFL, ::fcntl(listen_fd_, F_GETFL) | O_NONBLOCK);
    for (const int fd : {listen_fd_, wake_.get()}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    }
}

ConnectionHub::~ConnectionHub() = default;

void ConnectionHub::run() {
    core::ipc::name_this_thread("http-hub");
    epoll_event events[128];
    last_sweep_ = Clock::now();
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
        }
        const int n =
            ::epoll_wait(epoll_.get(), events, 128, static_cast<int>(kSweepInterval.count()));
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (fd == listen_fd_) {
                accept_all();
            } else if (fd == wake_.get()) {
                // Reading resets the eventfd counter, so several give_back calls may share one
                // wake-up. It has to come before take_returned: in the other order, a connection
                // added between the two would have its wake-up swallowed and sit in returned_
                // until the next one.
                std::uint64_t count = 0;
                (void)::read(wake_.get(), &count, sizeof count);
                take_returned();
            } else {
                on_readable(fd);
            }
        }
        if (Clock::now() - last_sweep_ >= kSweepInterval) sweep();
    }
    waiting_.clear();
    // give_back tests stopping_ under the same lock, so once this clear is done nothing can be
    // added to returned_ any more.
    std::lock_guard lock(mutex_);
    returned_.clear();
}

void ConnectionHub::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
}

void ConnectionHub::give_back(std::shared_ptr<Connection> connection) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        returned_.push_back(std::move(connection));
    }
    const std::uint64_t one = 1;
    (void)::write(wake_.get(), &one, sizeof one);
}

void ConnectionHub::take_returned() {
    std::vector<std::shared_ptr<Connection>> returned;
    {
        std::lock_guard lock(mutex_);
        // The swap keeps the lock short. watch can call dispatch_, and a dispatch that gave a
        // connection back at once would lock mutex_ a second time.
        returned.swap(returned_);
    }
    for (auto& connection : returned) watch(std::move(connection));
}

void ConnectionHub::accept_all() {
    while (true) {
        sockaddr_storage addr{};
        socklen_t length = sizeof addr;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors: the waiting connections' deadlines free some.
            if (errno == EMFILE || errno == ENFILE) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return;
        }
        platform::UniqueFd socket(fd);
        std::string peer;
        int peer_port = 0;
        address_text(addr, peer, peer_port);
        const std::size_t cap = is_loopback_address(peer) ? SIZE_MAX : options_.per_address;
        if (!counts_->acquire(peer, cap)) continue;  // closed at once
        auto connection = std::make_shared<Connection>(std::move(socket), counts_);
        connection->peer = std::move(peer);
        connection->peer_port = peer_port;
        fill_local_address(*connection);
        if (options_.tcp_nodelay) {
            const int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        }
        watch(std::move(connection));
    }
}

void ConnectionHub::watch(std::shared_ptr<Connection> connection) {
    const int fd = connection->fd.get();
    const auto now = Clock::now();
    Waiting& waiting = waiting_[fd];
    // first_byte starts at now as well, because on_readable sets it only for an empty buffer: a
    // connection given back with bytes has its head deadline measured from here.
    waiting = Waiting{std::move(connection), now, now};
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP;
    event.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event);
    // Bytes read ahead may already hold the whole next head.
    if (!waiting.connection->bytes.empty()) check_head(fd);
}

// epoll is told first, while the descriptor is still open; erasing may destroy the connection and
// close it.
void ConnectionHub::forget(int fd) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    waiting_.erase(fd);
}

void ConnectionHub::on_readable(int fd) {
    const auto found = waiting_.find(fd);
    if (found == waiting_.end()) return;
    Waiting& waiting = found->second;
    Connection& connection = *waiting.connection;
    char block[kReadBlock];
    const ssize_t n = ::recv(fd, block, sizeof block, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        forget(fd);
        return;
    }
    if (n < 0) return;
    if (waiting.draining) {
        waiting.drained += static_cast<std::size_t>(n);
        if (waiting.drained > kRefusedBodyDrainBytes) forget(fd);
        return;
    }
    // Only the first bytes of a head set the time, so a client sending one byte now and then does
    // not extend its deadline.
    if (connection.bytes.empty()) waiting.first_byte = Clock::now();
    connection.bytes.append(block, static_cast<std::size_t>(n));
    check_head(fd);
}

HeadCheck examine_head(Connection& connection, std::size_t searched,
                       const ConnectionHub::Refusal& refusal) {
    const std::string_view bytes = connection.bytes;
    const std::size_t end = head_end(bytes, searched);
    if (end == std::string_view::npos) {
        if (request_line(bytes).empty() && bytes.size() > kMaxRequestLineBytes) {
            return {HeadCheck::Kind::refused, limit_answer(414)};
        }
        if (bytes.size() > kMaxHeadBytes) return {HeadCheck::Kind::refused, limit_answer(431)};
        return {HeadCheck::Kind::incomplete, std::nullopt};
    }
    const std::string_view line = request_line(bytes);
    if (line.size() > kMaxRequestLineBytes) return {HeadCheck::Kind::refused, limit_answer(414)};
    // A head that does not parse goes on too: the library answers it 400.
    auto head = parse_head(bytes.substr(0, end));
    if (!head) return {HeadCheck::Kind::ready, std::nullopt};
    head->remote_addr = connection.peer;
    head->remote_port = connection.peer_port;
    head->local_addr = connection.local;
    head->local_port = connection.local_port;
    if (auto refused = refusal(*head)) return {HeadCheck::Kind::refused, std::move(refused)};
    if (line.size() > kLibraryLineBytes) {
        // Only the query can be held back, so the part before it must fit. Without a '?' find
        // gives npos, the largest size_t, and a long path alone is answered 414 too.
        if (head->target.find('?') > kLibraryLineBytes) {
            return {HeadCheck::Kind::refused, limit_answer(414)};
        }
        connection.long_target = head->target;
        // The views line and bytes point into connection.bytes. The right side is built in full
        // before the assignment replaces that string, and neither view may be used afterwards.
        connection.bytes =
            head_without_query(bytes.substr(0, end)) + std::string(bytes.substr(end));
    }
    return {HeadCheck::Kind::ready, std::nullopt};
}

void ConnectionHub::check_head(int fd) {
    Waiting& waiting = waiting_.at(fd);
    HeadCheck check = examine_head(*waiting.connection, waiting.searched, refusal_);
    switch (check.kind) {
        case HeadCheck::Kind::incomplete:
            waiting.searched = waiting.connection->bytes.size();
            return;
        case HeadCheck::Kind::refused:
            return refuse(fd, *check.answer);
        case HeadCheck::Kind::ready:
            break;
    }
    // The connection is moved out first, so that forget removes the epoll and map entries but
    // leaves the socket open. Both must be gone before dispatch_, or this thread would read bytes
    // that belong to the worker.
    std::shared_ptr<Connection> ready = std::move(waiting.connection);
    forget(fd);
    dispatch_(std::move(ready));
}

void ConnectionHub::refuse(int fd, const Response& answer) {
    Waiting& waiting = waiting_.at(fd);
    const std::string bytes = wire_answer(answer);
    // A short answer fits the socket's buffer; what does not is lost with
    // a client that reads nothing anyway.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    // The sending side is closed, but input is still read and dropped: on TCP, closing with unread
    // input can send a reset that destroys the answer before the client reads it. since restarts
    // to time this drain.
    waiting.connection->bytes.clear();
    waiting.draining = true;
    waiting.since = Clock::now();
}

void ConnectionHub::sweep() {
    const auto now = Clock::now();
    last_sweep_ = now;
    // Collected first, because forget erases from waiting_ and would invalidate the running
    // iterator.
    std::vector<int> overdue;
    for (const auto& [fd, waiting] : waiting_) {
        // With the default options a connection without bytes goes after 5000 ms of waiting, and
        // one with a partial head 10000 ms after its first byte.
        const bool late = waiting.draining ? now - waiting.since > kDrainTime
                          : waiting.connection->bytes.empty()
                              ? now - waiting.since > options_.idle
                              : now - waiting.first_byte > options_.head;
        if (late) overdue.push_back(fd);
    }
    for (const int fd : overdue) forget(fd);
}

}  // namespace http
