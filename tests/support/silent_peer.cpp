/*
 * Listens on loopback and holds each accepted connection open without touching its data. A
 * background thread accepts until the destructor shuts the listener down.
 */
#include "support/silent_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace sorvane_test {

int ListenOnLoopback(int* port, int receiveBuffer) {
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    // Set before listen, because accepted sockets inherit the listener's buffer size.
    if (receiveBuffer) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding to port 0 lets the system choose, so getsockname has to report which port it was.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && listen(listener, 8) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        *port = ntohs(address.sin_port);
    return listener;
}

SilentPeer::SilentPeer() : listener_(ListenOnLoopback(&port_, 4096)) {
    thread_ = std::thread([this] {
        for (;;) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            std::lock_guard<std::mutex> lock(mutex_);
            clients_.push_back(client);
        }
    });
}

SilentPeer::~SilentPeer() {
    // The shutdown makes the blocked accept fail, which ends the thread; once it is joined,
    // clients_ can be read without the lock.
    shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(listener_);
    for (const int client : clients_) close(client);
}

size_t SilentPeer::Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.size();
}

}  // namespace sorvane_test
