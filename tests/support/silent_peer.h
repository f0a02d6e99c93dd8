#pragma once
// TCP peers on 127.0.0.1 for the output's fault tests.
#include <mutex>
#include <thread>
#include <vector>

namespace sorvane_test {

// A listening TCP socket on 127.0.0.1 at a port of the system's choice (in *port);
// receiveBuffer, when not 0, is its receive buffer's size.
int ListenOnLoopback(int* port, int receiveBuffer = 0);

// Accepts every connection and then neither reads nor writes: a peer that hangs. Small
// buffers, so that a sender stalls soon.
class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;
    int Port() const { return port_; }
    size_t Accepted();

private:
    int port_ = 0;  // before listener_: set while it is made
    int listener_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<int> clients_;
};

}  // namespace sorvane_test
