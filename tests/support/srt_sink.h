#pragma once
// An SRT listener on 127.0.0.1, through libavformat's srt protocol, that keeps every
// byte the caller sends until the caller closes.
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace sorvane_test {

class SrtSink {
public:
    // `query` is added to the listener's URL options (for example "latency=1000000").
    explicit SrtSink(const std::string& query = "");
    ~SrtSink();
    SrtSink(const SrtSink&) = delete;
    SrtSink& operator=(const SrtSink&) = delete;

    int Port() const { return port_; }
    // Waits (bounded) until the sender closed, then returns the bytes received.
    std::vector<uint8_t> Finish();
    // Why the listener could not open, after Finish; empty when it did.
    std::string Error() const;

private:
    void Serve(std::string url);

    int port_ = 0;
    std::atomic<bool> quit_{false};
    std::vector<uint8_t> received_;
    std::string error_;
    std::thread thread_;
};

}  // namespace sorvane_test
