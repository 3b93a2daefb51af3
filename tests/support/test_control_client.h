// A raw client of the test-control server: sends exact bytes over TCP to 127.0.0.1 and reads the
// answer until the server closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolva::test {

// What came back on one connection.
struct RawReply {
    std::string bytes;     // everything read until the peer closed
    bool timed_out = false; // the peer neither answered nor closed in time
};

// How the client ends its request.
enum class AfterSending { KeepOpen, CloseSendingSide };

// Connects to 127.0.0.1:port, sends `request` whole and reads until the peer closes. With
// CloseSendingSide the client shuts its own sending side once the request is out (the server then
// sees the end of the stream).
RawReply send_raw(std::uint16_t port, const std::string &request,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                  AfterSending after = AfterSending::KeepOpen);

// A parsed answer of the test-control server.
struct Reply {
    std::string status_line;
    unsigned status = 0;
    std::string content_type;
    std::string body;
    nlohmann::json json; // null when the body is not JSON
};
std::optional<Reply> parse_reply(const std::string &bytes);

// "POST /<word> HTTP/1.1" with the token (when given) and a body with its length.
std::string post(const std::string &word, const std::optional<std::string> &authorization,
                 const std::string &body = "", const std::string &method = "POST");

// A connected socket that sends nothing until closed.
class IdleConnection {
public:
    explicit IdleConnection(std::uint16_t port);
    ~IdleConnection();
    IdleConnection(const IdleConnection &) = delete;
    IdleConnection &operator=(const IdleConnection &) = delete;
    // Whether the peer closed the connection within `limit` (reads return end of stream or reset).
    bool closed_by_peer(std::chrono::milliseconds limit);

private:
    int fd_ = -1;
};

} // namespace tolva::test
