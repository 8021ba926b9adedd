// A TCP socket listening on 127.0.0.1 with an ephemeral port that never accepts: the
// kernel completes connections into its queue, where a test can count them, and nothing
// is ever answered. Also the two other uses of a loopback port the suites have: one that
// is free, and whether one takes connections.
#pragma once

#include <vector>

namespace vlto::test {

class LoopbackListener {
public:
    // `backlog` as listen(2) takes it.
    explicit LoopbackListener(int backlog = 16);
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int port() const { return port_; }

    // Takes every connection waiting in the queue and returns how many there were.
    int TakeConnections();

    // Connects to the listener until the kernel queues no more, so that the next connect
    // hangs: Linux drops a SYN while the accept queue is full. Keeps those connections
    // open. False when the queue never filled.
    bool FillQueue();

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// A port of 127.0.0.1 that was free a moment ago: bound by the kernel's choice, then let
// go. For a server that cannot report a port it picked itself, or a port nothing serves.
int FreeLoopbackPort();

// Whether a connection to 127.0.0.1:`port` completes now.
bool LoopbackConnects(int port);

}  // namespace vlto::test
