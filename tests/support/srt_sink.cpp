/*
 * Picks a loopback UDP port, then receives one SRT connection on a background thread. Serve opens
 * the listener through avio and appends what it reads to received_, or leaves the reason in error_
 * if the open fails. Neither member has a lock, so both must be read only after Finish has joined
 * the thread; the atomic quit_ is what may change while it runs.
 */
#include "support/srt_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/recording_helpers.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
}

namespace sorvane_test {
namespace {

// A UDP port that was free a moment ago; SRT binds its own socket.
int FreeUdpPort() {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return 0;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    // sin_port is still 0, so the kernel picks a free port and getsockname reads it back. If
    // either call fails the result is 0, and the constructor then starts no thread.
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
    }
    close(s);
    return port;
}

// libavformat polls this while it blocks; a nonzero result aborts the open or the read, so setting
// quit_ ends Serve even if no sender ever comes.
int Interrupted(void* quit) { return static_cast<std::atomic<bool>*>(quit)->load() ? 1 : 0; }

}  // namespace

SrtSink::SrtSink(const std::string& query) : port_(FreeUdpPort()) {
    if (port_ == 0) return;
    std::string url = "srt://127.0.0.1:" + std::to_string(port_) + "?mode=listener";
    if (!query.empty()) url += "&" + query;
    thread_ = std::thread(&SrtSink::Serve, this, url);
}

SrtSink::~SrtSink() {
    quit_ = true;
    if (thread_.joinable()) thread_.join();
}

void SrtSink::Serve(std::string url) {
    const AVIOInterruptCB interrupt{Interrupted, &quit_};
    AVIOContext* input = nullptr;
    const int opened = avio_open2(&input, url.c_str(), AVIO_FLAG_READ, &interrupt, nullptr);
    if (opened < 0) {
        char text[AV_ERROR_MAX_STRING_SIZE];
        av_strerror(opened, text, sizeof text);
        error_ = url + ": " + text;
        return;
    }
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        // Ends with an error once the sender closes (or quit_ interrupts the wait).
        const int n = avio_read_partial(input, buffer.data(), static_cast<int>(buffer.size()));
        if (n < 0) break;
        received_.insert(received_.end(), buffer.begin(), buffer.begin() + n);
    }
    avio_closep(&input);
}

std::vector<uint8_t> SrtSink::Finish() {
    JoinWithin(thread_, quit_);
    return received_;
}

std::string SrtSink::Error() const { return error_; }

}  // namespace sorvane_test
