/*
 * A blocking TCP client for loopback that keeps requests and answers as raw bytes. A test builds a
 * request with post, hands it to send_raw and gives the returned bytes to parse_reply. Each
 * send_raw call opens a connection, writes, reads until the peer ends it or time runs out, and
 * closes the socket. IdleConnection shares the connecting and reading code but holds its socket
 * open between calls.
 */
#include "test_control_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tolva::test {

namespace {

int connect_loopback(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return fd;
}

// Reads until end of stream, a reset or the deadline.
RawReply read_all(int fd, std::chrono::milliseconds limit) {
    RawReply reply;
    auto until = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // The limit covers the whole read, not each chunk, so a peer that trickles bytes cannot
        // extend it.
        if (left.count() <= 0) {
            reply.timed_out = true;
            return reply;
        }
        pollfd p{fd, POLLIN, 0};
        // A poll that timed out or was interrupted goes back to the deadline check, which decides
        // whether to stop.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        auto n = ::recv(fd, chunk, sizeof chunk, 0);
        // Zero is the end of the stream and a negative value an error such as a reset; both leave
        // timed_out false.
        if (n <= 0) return reply;
        reply.bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

} // namespace

RawReply send_raw(std::uint16_t port, const std::string &request, std::chrono::milliseconds limit,
                  AfterSending after) {
    int fd = connect_loopback(port);
    std::size_t done = 0;
    while (done < request.size()) {
        // send may take only part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
        // closed connection could kill the test process with SIGPIPE.
        auto n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break; // the server may close early; what it answered is still read
        done += static_cast<std::size_t>(n);
    }
    if (after == AfterSending::CloseSendingSide) ::shutdown(fd, SHUT_WR);
    auto reply = read_all(fd, limit);
    ::close(fd);
    return reply;
}

std::optional<Reply> parse_reply(const std::string &bytes) {
    auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string::npos) return std::nullopt;
    Reply reply;
    auto line_end = bytes.find("\r\n");
    reply.status_line = bytes.substr(0, line_end);
    // "HTTP/1.1 200" is 12 characters, with the status digits at offsets 9 to 11.
    if (reply.status_line.size() < 12) return std::nullopt;
    reply.status = static_cast<unsigned>(std::stoul(reply.status_line.substr(9, 3)));
    auto head = bytes.substr(0, head_end);
    auto type = head.find("content-type: ");
    // 14 is the length of "content-type: ", matched in lower case only. When this is the last
    // header, find gives npos and the huge count makes substr run to the end of the head.
    if (type != std::string::npos) reply.content_type = head.substr(type + 14, head.find("\r\n", type) - type - 14);
    reply.body = bytes.substr(head_end + 4);
    // The false argument turns off exceptions: bad JSON, an empty body included, comes back as a
    // discarded value, stored as null.
    reply.json = nlohmann::json::parse(reply.body, nullptr, false);
    if (reply.json.is_discarded()) reply.json = nullptr;
    return reply;
}

std::string post(const std::string &word, const std::optional<std::string> &authorization, const std::string &body,
                 const std::string &method) {
    std::string request = method + " /" + word + " HTTP/1.1\r\nhost: 127.0.0.1\r\n";
    if (authorization) request += "authorization: " + *authorization + "\r\n";
    request += "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return request;
}

IdleConnection::IdleConnection(std::uint16_t port) : fd_(connect_loopback(port)) {}

IdleConnection::~IdleConnection() {
    if (fd_ >= 0) ::close(fd_);
}

bool IdleConnection::closed_by_peer(std::chrono::milliseconds limit) {
    auto reply = read_all(fd_, limit);
    // A single byte received makes this false, even if the peer closed afterwards.
    return !reply.timed_out && reply.bytes.empty();
}

} // namespace tolva::test
