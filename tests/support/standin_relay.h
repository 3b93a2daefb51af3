// The service's relay WebSocket, standing in for tests: listens on 127.0.0.1, follows a
// script per connection (refuse the upgrade, never answer, close with a code, drop the
// connection) and keeps a log of every handshake and every frame it receives.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tolva::test {

class StandinRelay {
public:
    struct Plan {
        unsigned refuse_status = 0;  // answer the upgrade with this HTTP status instead
        bool hang = false;           // accept the TCP connection and never answer
        bool drop_at_once = false;   // complete the upgrade, then drop the connection
        int close_after_frames = -1; // close after receiving this many frames on the connection
        std::uint16_t close_code = 1000;
        std::string close_reason;
        int drop_after_frames = -1; // drop the TCP connection after this many frames, without a close frame
    };

    struct Frame {
        enum class Kind { Text, Binary, Close } kind;
        int connection; // 0 for the first upgraded connection
        std::string data; // for Close: the code as decimal text
    };

    struct Handshake {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    StandinRelay();
    ~StandinRelay();
    StandinRelay(const StandinRelay &) = delete;
    StandinRelay &operator=(const StandinRelay &) = delete;

    unsigned short port() const;
    std::string origin() const; // "http://127.0.0.1:<port>"

    // Plans apply to the coming connections in order; after them every connection is accepted.
    void plan(Plan plan);

    // Act on the newest upgraded connection.
    void send_text(std::string text);
    void send_binary(std::string bytes);
    void close(std::uint16_t code, std::string reason);
    void drop();

    std::vector<Frame> frames() const;
    std::vector<Handshake> handshakes() const;
    int upgrades() const;
    // Real-time bounded waits for the log to grow.
    bool wait_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
    bool wait_handshakes(std::size_t count, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace tolva::test
