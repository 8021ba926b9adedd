// A keep-alive HTTP/1.1 server on 127.0.0.1 with an ephemeral port that answers every GET
// with the same short body ("quick answer"), a thread to each connection: quick enough for
// tens of thousands of requests, where the scripted server (http_server.hpp) would take
// minutes.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vlto::test {

class QuickServer {
public:
    QuickServer();
    ~QuickServer();
    QuickServer(const QuickServer&) = delete;
    QuickServer& operator=(const QuickServer&) = delete;

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    // How many requests it has answered so far.
    long Requests() const { return requests_.load(); }

private:
    void Accept();
    void Serve(int connection);

    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<long> requests_{0};
    std::thread acceptor_;
    std::mutex lock_;
    std::vector<int> connections_;
    std::vector<std::thread> served_;
};

}  // namespace vlto::test
