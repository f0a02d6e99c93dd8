#pragma once
// A UDP peer on 127.0.0.1 that keeps every datagram it receives, in order.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace sorvane_test {

class UdpSink {
public:
    UdpSink();
    ~UdpSink();
    UdpSink(const UdpSink&) = delete;
    UdpSink& operator=(const UdpSink&) = delete;

    int Port() const { return port_; }
    // Call once the sender has finished: on loopback a sent datagram is in this
    // socket's buffer when the send returns, so what is left there is drained and
    // everything received is returned.
    std::vector<std::vector<uint8_t>> Finish();

private:
    void Serve();

    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> senderDone_{false};
    std::vector<std::vector<uint8_t>> datagrams_;
    std::thread thread_;
};

// The datagrams one after the other, each without its first `skip` bytes.
std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& datagrams, size_t skip = 0);

}  // namespace sorvane_test
