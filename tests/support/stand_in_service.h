// The stand-in for the Tolva service: an HTTP/1.1 server on 127.0.0.1 with an ephemeral port, one per test.
// Routes answer with scripted replies (status, body, headers, a delay, or a dropped connection); every
// request that arrives is kept in a log the test reads afterwards. Unscripted routes answer 404.
//
//   StandInService service;
//   service.on("POST", "/api/recordings", {.status = 201, .body = R"({"id":"abcdefghijkl",...})"});
//   service.script("POST", "/api/recordings/abcdefghijkl/stop", {{.drop = true}, {.body = R"({"committed":true})"}});
//   ... call service.origin() ...
//   auto requests = service.requests_to("/api/recordings");
//
// Other areas add routes of their own with on()/script() or answer with a handler. The relay WebSocket of a
// recording is served on the same port:
//
//   auto &relay = service.relay("/relay/rec-1");
//   relay.plan({.refuse_status = 500});
//   ... connect to relay_address(service.origin(), "/relay/rec-1") ...
//   relay.wait_frames(3); auto frames = relay.frames();
//
// The server itself (Boost.Beast) stays in the .cpp: this header is included by many test files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolva::test {

class StandInRelay;

// One request as the stand-in received it.
struct ServiceRequest {
    std::string method;
    std::string target;                        // path and query as sent
    std::string path;                          // target without the query
    std::string query;                         // after "?", "" when none
    std::map<std::string, std::string> headers; // names in lower case; a repeated header keeps the last value
    std::string body;

    bool has_header(const std::string &name) const { return headers.count(name) != 0; }
    std::string header(const std::string &name) const;
    // The value of one query parameter as sent (no decoding), or none.
    std::optional<std::string> query_value(const std::string &name) const;
};

// What a route answers.
struct ServiceReply {
    unsigned status = 200;
    std::string body;
    std::string content_type = "application/json"; // sent when the body is not empty
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0}; // wait this long before answering (or before dropping)
    bool drop = false;                  // close the connection without any answer
};

class StandInService {
public:
    using Handler = std::function<ServiceReply(const ServiceRequest &)>;

    StandInService();
    ~StandInService();
    StandInService(const StandInService &) = delete;
    StandInService &operator=(const StandInService &) = delete;

    // "http://127.0.0.1:<port>"
    std::string origin() const;
    std::uint16_t port() const { return port_; }

    // Every request for method + path (query ignored) gets this reply.
    void on(const std::string &method, const std::string &path, ServiceReply reply);
    // Replies given in turn; the last one repeats.
    void script(const std::string &method, const std::string &path, std::vector<ServiceReply> replies);
    // The reply is computed per request.
    void on(const std::string &method, const std::string &path, Handler handler);

    // The relay WebSocket at `path` (query ignored), made on first use; it lives as long as the stand-in.
    StandInRelay &relay(const std::string &path);

    std::vector<ServiceRequest> requests() const;
    std::vector<ServiceRequest> requests_to(const std::string &path) const;
    std::size_t request_count() const;
    void clear_log();
    // True once the stand-in is shutting down; long-running handlers may poll it.
    bool stopping() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint16_t port_ = 0;
};

// The service's relay WebSocket on one path of a StandInService: follows a script per connection
// (refuse the upgrade, never answer, close with a code, drop the connection) and keeps a log of every
// handshake and every frame it receives.
class StandInRelay {
public:
    struct Plan {
        unsigned refuse_status = 0;  // answer the upgrade with this HTTP status instead
        bool hang = false;           // take the request and never answer
        bool drop_at_once = false;   // complete the upgrade, then drop the connection
        int close_after_frames = -1; // close after receiving this many frames on the connection
        std::uint16_t close_code = 1000;
        std::string close_reason;
        int drop_after_frames = -1; // drop the TCP connection after this many frames, without a close frame
    };

    struct Frame {
        enum class Kind { Text, Binary, Close } kind;
        int connection;   // 0 for the first upgraded connection
        std::string data; // for Close: the code as decimal text
    };

    struct Handshake {
        std::string target;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    StandInRelay();
    ~StandInRelay();
    StandInRelay(const StandInRelay &) = delete;
    StandInRelay &operator=(const StandInRelay &) = delete;

    // Plans apply to the coming connections in order; after them every connection is accepted.
    void plan(Plan plan);

    // Act on the connection the client last sent a frame on (the newest upgraded one before any
    // frame): a client that gave up on a slow upgrade leaves a connection that registers late.
    void send_text(std::string text);
    void send_binary(std::string bytes);
    void close(std::uint16_t code, std::string reason);
    void drop();

    std::vector<Frame> frames() const;
    std::vector<Handshake> handshakes() const;
    int upgrades() const;
    // Real-time bounded waits for the log to grow.
    bool wait_frames(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    bool wait_handshakes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    // The stand-in hands each upgrade request for this relay's path to its Impl.
    friend class StandInService;
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A binary relay frame of the assistant's voice as the service sends it: "VNTL", kind 3, the rate
// (u32 little-endian), then signed 16-bit little-endian mono samples; for `StandInRelay::send_binary`.
std::string relay_voice_frame(std::uint32_t rate, const std::vector<std::int16_t> &samples);

} // namespace tolva::test
