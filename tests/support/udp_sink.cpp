#include "support/udp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvane_test {

UdpSink::UdpSink() {
    socket_ = socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_ < 0) return;
    // A deep buffer so that a reader thread starved for a while on a busy machine
    // loses nothing (the forced size needs privileges; the plain one is capped).
    const int bytes = 8 * 1024 * 1024;
    if (setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) < 0)
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0 ||
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        close(socket_);
        socket_ = -1;
        return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread(&UdpSink::Serve, this);
}

UdpSink::~UdpSink() {
    senderDone_ = true;
    if (thread_.joinable()) thread_.join();
    if (socket_ >= 0) close(socket_);
}

void UdpSink::Serve() {
    // Short polls so that the end of the sender is noticed promptly.
    constexpr int kPollMs = 50;
    std::vector<uint8_t> buffer(65536);
    for (;;) {
        const bool last = senderDone_;
        pollfd p{socket_, POLLIN, 0};
        if (poll(&p, 1, last ? 0 : kPollMs) > 0) {
            const ssize_t n = recv(socket_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n >= 0) {
                datagrams_.emplace_back(buffer.begin(), buffer.begin() + n);
                continue;
            }
        }
        if (last) break;  // drained after the sender finished
    }
}

std::vector<std::vector<uint8_t>> UdpSink::Finish() {
    senderDone_ = true;
    if (thread_.joinable()) thread_.join();
    return datagrams_;
}

std::vector<uint8_t> Concatenate(const std::vector<std::vector<uint8_t>>& datagrams, size_t skip) {
    std::vector<uint8_t> bytes;
    for (const auto& d : datagrams)
        if (d.size() > skip) bytes.insert(bytes.end(), d.begin() + skip, d.end());
    return bytes;
}

}  // namespace sorvane_test
