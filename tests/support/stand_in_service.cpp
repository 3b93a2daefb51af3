#include "stand_in_service.h"

#include <boost/beast/core/flat_buffer.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

namespace tolva::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

ServiceRequest to_record(const http::request<http::string_body> &message) {
    ServiceRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto question = request.target.find('?');
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    for (const auto &field : message)
        request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    request.body = message.body();
    return request;
}

} // namespace

std::string ServiceRequest::header(const std::string &name) const {
    auto found = headers.find(lower(name));
    return found == headers.end() ? "" : found->second;
}

std::optional<std::string> ServiceRequest::query_value(const std::string &name) const {
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        auto pair = query.substr(start, end - start);
        auto equals = pair.find('=');
        if (pair.substr(0, equals) == name)
            return equals == std::string::npos ? "" : pair.substr(equals + 1);
        start = end + 1;
    }
    return std::nullopt;
}

StandInService::StandInService() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    acceptor_thread_ = std::thread([this] { accept_loop(); });
}

StandInService::~StandInService() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto &socket : open_) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    stop_cv_.notify_all();
    // Wakes the blocking accept on Linux.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    acceptor_thread_.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mutex_);
        connections.swap(connections_);
    }
    for (auto &thread : connections) thread.join();
}

std::string StandInService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInService::on(const std::string &method, const std::string &path, ServiceReply reply) {
    script(method, path, {std::move(reply)});
}

void StandInService::script(const std::string &method, const std::string &path, std::vector<ServiceReply> replies) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path] = Route{std::move(replies), 0, nullptr};
}

void StandInService::on(const std::string &method, const std::string &path, Handler handler) {
    std::lock_guard lock(mutex_);
    routes_[method + " " + path] = Route{{}, 0, std::move(handler)};
}

void StandInService::on_upgrade(const std::string &path, Upgrade handler) {
    std::lock_guard lock(mutex_);
    upgrades_[path] = std::move(handler);
}

StandInRelay &StandInService::relay(const std::string &path) {
    std::lock_guard lock(mutex_);
    auto &slot = relays_[path];
    if (!slot) {
        slot = std::make_unique<StandInRelay>();
        upgrades_[path] = [relay = slot.get()](tcp::socket &socket, http::request<http::string_body> request) {
            relay->serve(socket, std::move(request));
        };
    }
    return *slot;
}

std::vector<ServiceRequest> StandInService::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<ServiceRequest> StandInService::requests_to(const std::string &path) const {
    std::lock_guard lock(mutex_);
    std::vector<ServiceRequest> matching;
    for (const auto &request : log_)
        if (request.path == path) matching.push_back(request);
    return matching;
}

std::size_t StandInService::request_count() const {
    std::lock_guard lock(mutex_);
    return log_.size();
}

void StandInService::clear_log() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

bool StandInService::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

void StandInService::accept_loop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(io_);
        boost::system::error_code error;
        acceptor_.accept(*socket, error);
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        if (error) continue;
        open_.push_back(socket);
        connections_.emplace_back([this, socket] { serve(socket); });
    }
}

std::optional<ServiceReply> StandInService::reply_for(const ServiceRequest &request) {
    Handler handler;
    {
        std::lock_guard lock(mutex_);
        log_.push_back(request);
        auto found = routes_.find(request.method + " " + request.path);
        if (found == routes_.end()) return ServiceReply{.status = 404, .content_type = ""};
        auto &route = found->second;
        if (!route.handler) {
            if (route.replies.empty()) return ServiceReply{.status = 404, .content_type = ""};
            auto index = std::min(route.next, route.replies.size() - 1);
            ++route.next;
            return route.replies[index];
        }
        handler = route.handler;
    }
    return handler(request);
}

bool StandInService::wait_or_stop(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !stop_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

void StandInService::serve(std::shared_ptr<tcp::socket> socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(256u * 1024 * 1024);
        boost::system::error_code error;
        http::read(*socket, buffer, parser, error);
        if (error) break;
        auto message = parser.release();
        auto request = to_record(message);

        Upgrade upgrade;
        {
            std::lock_guard lock(mutex_);
            auto found = upgrades_.find(request.path);
            if (found != upgrades_.end()) {
                upgrade = found->second;
                log_.push_back(request);
            }
        }
        if (upgrade) {
            upgrade(*socket, std::move(message));
            break;
        }

        auto reply = reply_for(request);
        if (reply->delay.count() > 0 && !wait_or_stop(reply->delay)) break;
        if (reply->drop) break;

        http::response<http::string_body> response{static_cast<http::status>(reply->status), message.version()};
        response.set(http::field::server, "tolva-stand-in");
        if (!reply->body.empty() && !reply->content_type.empty())
            response.set(http::field::content_type, reply->content_type);
        for (const auto &[name, value] : reply->headers) response.set(name, value);
        response.body() = reply->body;
        response.keep_alive(message.keep_alive());
        response.prepare_payload();
        http::write(*socket, response, error);
        if (error || !message.keep_alive()) break;
    }
    // Closed under the lock that the destructor's shutdown of open sockets takes, so it never acts on
    // a closed socket or a descriptor number already reused.
    std::lock_guard lock(mutex_);
    std::erase(open_, socket);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
}

} // namespace tolva::test
