/*
 * Answers each HTTP request on a loopback port with the same short text, from threads inside the
 * test process. One thread accepts, and each connection gets a thread that runs Serve until the
 * client leaves or the destructor shuts the socket down. The lock guards connections_ and served_
 * while the acceptor may still add to them.
 */
#include "support/quick_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vlto::test {

QuickServer::QuickServer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(listener_, 64) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        throw std::runtime_error("the quick server could not listen");
    }
    port_ = ntohs(address.sin_port);
    // Started last, since Accept uses listener_ straight away.
    acceptor_ = std::thread([this] { Accept(); });
}

QuickServer::~QuickServer() {
    // Set before the shutdown, so that Accept finds it true when its accept call fails. Joining
    // the acceptor next means no connection or thread is added afterwards. Shutting the
    // connections down wakes threads blocked in recv, and descriptors are closed after those
    // threads end, so no number is reused under them.
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    {
        std::lock_guard<std::mutex> held(lock_);
        for (int connection : connections_) shutdown(connection, SHUT_RDWR);
    }
    for (std::thread& served : served_) served.join();
    for (int connection : connections_) close(connection);
    close(listener_);
}

void QuickServer::Accept() {
    for (;;) {
        const int connection = accept(listener_, nullptr, nullptr);
        if (connection < 0) {
            if (stopping_ || errno != EINTR) return;
            continue;
        }
        std::lock_guard<std::mutex> held(lock_);
        connections_.push_back(connection);
        served_.emplace_back([this, connection] { Serve(connection); });
    }
}

void QuickServer::Serve(int connection) {
    static const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nContent-Type: text/plain\r\n\r\nquick answer";
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(got));
        // A blank line ends a request, so requests must come without a body. One read may bring
        // several requests or part of one; the rest waits in pending for the next read.
        for (std::size_t end; (end = pending.find("\r\n\r\n")) != std::string::npos;) {
            pending.erase(0, end + 4);
            // Counted before the answer goes out, so a client that has its answer is already
            // included.
            ++requests_;
            if (send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(answer.size())) {
                return;
            }
        }
    }
}

}  // namespace vlto::test
