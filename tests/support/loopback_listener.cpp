/*
 * Provides loopback sockets for tests: a free port number, a probe whether a port takes
 * connections, and a listener whose queue can be counted or filled. The listener is non-blocking,
 * which lets TakeConnections stop once the queue is empty. FillQueue works from the client side
 * and keeps its sockets in fillers_ until destruction.
 */
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vlto::test {
namespace {

// Port 0 asks the kernel to choose one on bind; getsockname then reads the choice back.
sockaddr_in Loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    return address;
}

}  // namespace

int FreeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (fd >= 0) ::close(fd);
    if (!bound) throw std::runtime_error("cannot bind a port on loopback");
    return ntohs(address.sin_port);
}

bool LoopbackConnects(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = Loopback(port);
    const bool connected =
        fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    if (fd >= 0) ::close(fd);
    return connected;
}

LoopbackListener::LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // The destructor does not run for a constructor that throws, so the socket is closed here.
        if (fd_ >= 0) ::close(fd_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
}

LoopbackListener::~LoopbackListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
}

int LoopbackListener::TakeConnections() {
    int taken = 0;
    for (;;) {
        const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // On an empty queue the non-blocking accept fails at once instead of waiting, which ends
        // the count.
        if (connection < 0) return taken;
        ::close(connection);
        ++taken;
    }
}

bool LoopbackListener::FillQueue() {
    // A queue that takes backlog + 1 connections fills within a few; each connect that
    // completes is given a moment, and the first one that does not is the sign.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return false;
        // Stored before connecting, so the destructor closes it whichever way this method returns.
        fillers_.push_back(fd);
        const sockaddr_in address = Loopback(port_);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
            continue;
        // A non-blocking connect normally reports EINPROGRESS while the handshake is pending;
        // another error says nothing about the queue.
        if (errno != EINPROGRESS) return false;
        pollfd writable{fd, POLLOUT, 0};
        // A timeout of 500 ms returns 0. With a backlog of 16 and an empty queue, 17 connects
        // complete and the 18th times out. The 64 attempts therefore suffice for backlogs up to
        // 62.
        if (::poll(&writable, 1, 500) == 0) return true;  // still connecting: the queue is full
    }
    return false;
}

}  // namespace vlto::test
