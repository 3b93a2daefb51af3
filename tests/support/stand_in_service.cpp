/*
 * Runs a loopback HTTP server with one blocking thread per connection, and turns a request for a
 * relay path into a WebSocket session on that same thread. The accept loop hands each socket to
 * serve, which reads requests one after another, logs them and answers from the route table until
 * the connection ends. A relay session has its own io_context, and test threads reach it only by
 * posting work there, so its fields need no lock. Plans, routes and logs are shared between
 * threads and sit behind a mutex, one per relay and one for the service. Shutdown depends on
 * order: the sockets are shut down first, then the accept thread is joined, then the connection
 * threads, and only then may the relays go.
 */
#include "stand_in_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <deque>

namespace tolva::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct StandInRelay::Impl {
    // One upgraded connection. It runs on its own io_context, driven by the stand-in's connection
    // thread, over a duplicate of the connection's socket: the stand-in's shutdown of that socket
    // at its end still ends every pending read here.
    struct Session {
        // The stream takes ownership of fd, so the caller must pass a descriptor of its own, not
        // the one the service will close.
        Session(Impl &owner, int fd, Plan plan) : owner(owner), ws(tcp::socket(io, tcp::v4(), fd)), plan(std::move(plan)) {}

        Impl &owner;
        asio::io_context io;
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
        Plan plan;
        int index = -1;
        int received = 0;
        bool open = false;
        // Pairs of text flag and payload. The front entry is the one being written and must stay
        // in place until its write completes.
        std::deque<std::pair<bool, std::string>> outgoing;
        bool writing = false;

        // Blocks until the io_context has no work left, that is, until no read, write or close is
        // pending. A failed handshake starts no read, so it returns soon and the connection never
        // counts as upgraded.
        void run(const http::request<http::string_body> &request) {
            ws.async_accept(request, [this](beast::error_code ec) {
                if (ec) return;
                open = true;
                index = owner.register_upgrade(this);
                // The connection is already registered here, so a planned drop still counts in
                // upgrades().
                if (plan.drop_at_once) return drop();
                read();
            });
            io.run();
            open = false;
            // The stand-in closes its own descriptor after this returns; the duplicate goes now.
            beast::error_code ignored;
            ws.next_layer().close(ignored);
        }

        // Reads one message and starts itself again from the handler, so at most one read is
        // pending. Each path that returns without another read lets run() come to its end.
        void read() {
            ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
                if (ec == websocket::error::closed) {
                    // A close from the peer is logged as a frame too, with the code as its data,
                    // for example "1000". It therefore counts towards wait_frames.
                    owner.record_frame({Frame::Kind::Close, index, std::to_string(ws.reason().code)});
                    open = false;
                    return;
                }
                if (ec) {
                    open = false;
                    return;
                }
                Frame frame{ws.got_text() ? Frame::Kind::Text : Frame::Kind::Binary, index,
                            beast::buffers_to_string(buffer.data())};
                // The read appends to the buffer, so without this the next frame would begin with
                // the bytes of this one.
                buffer.consume(buffer.size());
                owner.record_frame(std::move(frame));
                ++received;
                // The count includes the frame just logged: with drop_after_frames = 2, frames 1
                // and 2 are recorded and a third is never read. The default -1 can't match,
                // because received is at least 1 here. When both limits are equal, the drop wins.
                if (received == plan.drop_after_frames) return drop();
                if (received == plan.close_after_frames) close(plan.close_code, plan.close_reason);
                read();
            });
        }

        // Runs on the session's thread. A WebSocket stream allows one write at a time, so data
        // that arrives during a write only joins the queue and the write's handler picks it up.
        void send(bool text, std::string data) {
            outgoing.emplace_back(text, std::move(data));
            if (!writing) write_next();
        }

        // Sends the front of the queue and calls itself on completion until the queue is empty.
        // Clearing the writing flag here is what lets a later send start the chain again.
        void write_next() {
            if (outgoing.empty() || !open) {
                writing = false;
                return;
            }
            writing = true;
            ws.text(outgoing.front().first);
            // asio::buffer only points at the string, so the entry is popped in the handler and
            // not before. Appending to a deque leaves references to its elements valid, so send
            // may add entries meanwhile.
            ws.async_write(asio::buffer(outgoing.front().second), [this](beast::error_code ec, std::size_t) {
                outgoing.pop_front();
                // After a failed write the rest is discarded, and the call below then finds an
                // empty queue and resets the flag.
                if (ec) outgoing.clear();
                write_next();
            });
        }

        void close(std::uint16_t code, std::string reason) {
            if (!open) return;
            ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                           [](beast::error_code) {});
        }

        void drop() {
            open = false;
            beast::error_code ignored;
            // Closing the duplicate alone would leave the connection up, since the service still
            // holds its own descriptor. The shutdown acts on the shared socket, so the client sees
            // the end at once.
            ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            ws.next_layer().close(ignored);
        }
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Plan> plans;
    std::vector<Frame> frames;
    std::vector<Handshake> handshakes;
    // Entries are never removed, so the raw pointers in upgraded stay valid for as long as the
    // relay exists, even after a connection has ended.
    std::vector<std::unique_ptr<Session>> sessions; // every connection that was upgraded or tried to be
    std::vector<Session *> upgraded;                // in order
    int last_sender = -1;                           // index of the connection that sent the newest frame

    // Takes the oldest plan, or a default one that accepts the connection when none is left.
    // Hanging and refused connections use up a plan as well.
    Plan next_plan() {
        std::lock_guard lock(mutex);
        if (plans.empty()) return Plan{};
        Plan plan = plans.front();
        plans.pop_front();
        return plan;
    }
    void record_handshake(Handshake handshake) {
        {
            std::lock_guard lock(mutex);
            handshakes.push_back(std::move(handshake));
        }
        // Notified after the lock is released, so a woken waiter doesn't run straight into a held
        // mutex.
        changed.notify_all();
    }
    void record_frame(Frame frame) {
        {
            std::lock_guard lock(mutex);
            last_sender = frame.connection;
            frames.push_back(std::move(frame));
        }
        changed.notify_all();
    }
    // The index is the position in upgraded, starting at 0. It goes into each frame and comes back
    // through last_sender to find the session again.
    int register_upgrade(Session *session) {
        std::lock_guard lock(mutex);
        upgraded.push_back(session);
        return static_cast<int>(upgraded.size()) - 1;
    }

    // Runs `action` on the current connection's own thread; nothing when it has ended.
    template <class F> void on_current(F &&action) {
        std::lock_guard lock(mutex);
        if (upgraded.empty()) return;
        // With connections 0 and 1 upgraded and the newest frame from 0, this picks 0. Before any
        // frame last_sender is -1 and the newest connection, 1, is taken.
        Session *current = last_sender >= 0 ? upgraded[static_cast<std::size_t>(last_sender)] : upgraded.back();
        // asio::post never runs the action inside this call, so holding the mutex is harmless even
        // if the action needs it later. An action posted after run() has returned stays queued and
        // is never executed.
        asio::post(current->io, [current, action = std::forward<F>(action)]() mutable { action(*current); });
    }

    // An upgrade request for this relay's path: runs the connection on the stand-in's connection thread
    // until it ends.
    void serve(tcp::socket &socket, http::request<http::string_body> request) {
        Handshake handshake;
        handshake.target = std::string(request.target());
        for (const auto &field : request)
            handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        // The plan is taken before the handshake is announced, so a plan added after
        // wait_handshakes returns applies to a later connection.
        Plan plan = next_plan();
        record_handshake(std::move(handshake));

        boost::system::error_code error;
        if (plan.hang) {
            // Until the client gives up or the stand-in stops.
            char byte;
            while (!error) socket.read_some(asio::buffer(&byte, 1), error);
            return;
        }
        if (plan.refuse_status != 0) {
            http::response<http::string_body> refusal{static_cast<http::status>(plan.refuse_status), 11};
            // Matches what follows: the service closes the connection once this function returns.
            refusal.set(http::field::connection, "close");
            refusal.body() = "refused";
            refusal.prepare_payload();
            http::write(socket, refusal, error);
            return;
        }
        // Session and service each close a descriptor, so each needs its own. Both refer to the
        // same socket, which is why a shutdown through one ends reads on the other.
        int fd = ::dup(socket.native_handle());
        if (fd < 0) return;
        Session *session;
        {
            std::lock_guard lock(mutex);
            sessions.push_back(std::make_unique<Session>(*this, fd, plan));
            // The session lives on the heap, so this pointer survives later growth of the vector.
            // It is run outside the lock because its handlers take the same mutex to log frames
            // and register.
            session = sessions.back().get();
        }
        session->run(request);
    }
};

StandInRelay::StandInRelay() : impl_(std::make_unique<Impl>()) {}
// Defined here because the unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
StandInRelay::~StandInRelay() = default;

void StandInRelay::plan(Plan plan) {
    std::lock_guard lock(impl_->mutex);
    impl_->plans.push_back(std::move(plan));
}

void StandInRelay::send_text(std::string text) {
    impl_->on_current([text = std::move(text)](Impl::Session &s) mutable { s.send(true, std::move(text)); });
}

void StandInRelay::send_binary(std::string bytes) {
    impl_->on_current([bytes = std::move(bytes)](Impl::Session &s) mutable { s.send(false, std::move(bytes)); });
}

void StandInRelay::close(std::uint16_t code, std::string reason) {
    impl_->on_current([code, reason = std::move(reason)](Impl::Session &s) { s.close(code, reason); });
}

void StandInRelay::drop() {
    impl_->on_current([](Impl::Session &s) { s.drop(); });
}

std::vector<StandInRelay::Frame> StandInRelay::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<StandInRelay::Handshake> StandInRelay::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

int StandInRelay::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->upgraded.size());
}

// True as soon as the log holds at least count frames, at once if it already does, and false when
// the limit passes first. The count covers all connections of the relay.
bool StandInRelay::wait_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->frames.size() >= count; });
}

bool StandInRelay::wait_handshakes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->handshakes.size() >= count; });
}

// The header takes 9 bytes and each sample 2 more. A rate of 24000 (0x5DC0) is written as C0 5D 00
// 00, and a sample of -2 as FE FF.
std::string relay_voice_frame(std::uint32_t rate, const std::vector<std::int16_t> &samples) {
    std::string frame = "VNTL";
    frame.push_back(3);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<char>((rate >> (8 * i)) & 0xFF));
    for (std::int16_t s : samples) {
        frame.push_back(static_cast<char>(s & 0xFF));
        frame.push_back(static_cast<char>((s >> 8) & 0xFF));
    }
    return frame;
}

namespace {

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 0x7F can be.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

ServiceRequest to_record(const http::request<http::string_body> &message) {
    ServiceRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    auto question = request.target.find('?');
    // Without a "?" the position is npos, and substr then yields the whole target. "/a?x=1" gives
    // path "/a" and query "x=1".
    request.path = request.target.substr(0, question);
    request.query = question == std::string::npos ? "" : request.target.substr(question + 1);
    for (const auto &field : message)
        request.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    request.body = message.body();
    return request;
}

} // namespace

struct StandInService::Impl {
    // Runs on the connection's thread; the socket is shut down when the stand-in stops, which ends the
    // handler's blocking reads. The stand-in closes the socket after the handler returns.
    using Upgrade = std::function<void(tcp::socket &, http::request<http::string_body>)>;

    // Holds either a handler or a list of replies; the handler wins when it is set. next counts
    // the requests answered from the list and may run past its end.
    struct Route {
        std::vector<ServiceReply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    Impl() : acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}

    void accept_loop();
    void serve(std::shared_ptr<tcp::socket> socket);
    std::optional<ServiceReply> reply_for(const ServiceRequest &request);
    bool wait_or_stop(std::chrono::milliseconds delay);

    asio::io_context io;
    tcp::acceptor acceptor;

    mutable std::mutex mutex;
    std::condition_variable stop_cv;
    bool stopping = false;
    std::map<std::string, Route> routes; // key: method + " " + path
    std::map<std::string, Upgrade> upgrades;
    std::vector<ServiceRequest> log;
    // Sockets that the destructor has to shut down. serve removes its own entry before closing.
    std::vector<std::shared_ptr<tcp::socket>> open;
    // Finished threads stay here too, until the destructor joins them.
    std::vector<std::thread> connections;
    std::thread acceptor_thread;
    // Destroyed after the destructor has joined every connection thread that may still use them.
    std::map<std::string, std::unique_ptr<StandInRelay>> relays;
};

// A missing header and an empty one both give "".
std::string ServiceRequest::header(const std::string &name) const {
    auto found = headers.find(lower(name));
    return found == headers.end() ? "" : found->second;
}

// Walks the "&"-separated pairs and returns the first match. For "a=1&b", asking for "b" skips the
// pair at 0 to 3, finds "b" at 4 and returns "" because it has no "=".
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

StandInService::StandInService() : impl_(std::make_unique<Impl>()) {
    // The acceptor is already bound and listening here, so the port is known and clients can
    // connect before the thread is up.
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->acceptor_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

StandInService::~StandInService() {
    {
        std::lock_guard lock(impl_->mutex);
        // Set under the lock that accept_loop holds while it checks the flag and adds a
        // connection. Each connection is therefore either in open and shut down here, or not
        // started at all.
        impl_->stopping = true;
        for (auto &socket : impl_->open) ::shutdown(socket->native_handle(), SHUT_RDWR);
    }
    impl_->stop_cv.notify_all();
    // Wakes the blocking accept on Linux.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    // After this join no new connection thread can appear, so the list taken below is final.
    impl_->acceptor_thread.join();
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(impl_->mutex);
        connections.swap(impl_->connections);
    }
    // Joined without the lock, since each connection thread takes it on its way out. A handler
    // that is still running holds up this join until it returns.
    for (auto &thread : connections) thread.join();
}

std::string StandInService::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void StandInService::on(const std::string &method, const std::string &path, ServiceReply reply) {
    script(method, path, {std::move(reply)});
}

void StandInService::script(const std::string &method, const std::string &path, std::vector<ServiceReply> replies) {
    std::lock_guard lock(impl_->mutex);
    // Replaces an earlier route for the same key, and the script starts again at its first reply.
    impl_->routes[method + " " + path] = Impl::Route{std::move(replies), 0, nullptr};
}

void StandInService::on(const std::string &method, const std::string &path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[method + " " + path] = Impl::Route{{}, 0, std::move(handler)};
}

StandInRelay &StandInService::relay(const std::string &path) {
    std::lock_guard lock(impl_->mutex);
    auto &slot = impl_->relays[path];
    if (!slot) {
        slot = std::make_unique<StandInRelay>();
        // The raw pointer stays valid because relays are never erased, and the unique_ptr keeps
        // the returned reference stable while the map grows.
        impl_->upgrades[path] = [relay = slot.get()](tcp::socket &socket, http::request<http::string_body> request) {
            relay->impl_->serve(socket, std::move(request));
        };
    }
    return *slot;
}

std::vector<ServiceRequest> StandInService::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

// Matches on the path alone, so requests of different methods come back together in order of
// arrival.
std::vector<ServiceRequest> StandInService::requests_to(const std::string &path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<ServiceRequest> matching;
    for (const auto &request : impl_->log)
        if (request.path == path) matching.push_back(request);
    return matching;
}

std::size_t StandInService::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log.size();
}

void StandInService::clear_log() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

bool StandInService::stopping() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->stopping;
}

void StandInService::Impl::accept_loop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(io);
        boost::system::error_code error;
        acceptor.accept(*socket, error);
        // Locked only after accept has returned, as holding the mutex during the blocking call
        // would stall everything else.
        std::lock_guard lock(mutex);
        // Checked before the error, because the destructor's shutdown makes accept fail and a
        // retry would then loop without end.
        if (stopping) return;
        if (error) continue;
        open.push_back(socket);
        connections.emplace_back([this, socket] { serve(socket); });
    }
}

// Logs the request first, so one that ends in 404 is recorded as well. Each path must return a
// value, since serve uses the result unchecked.
std::optional<ServiceReply> StandInService::Impl::reply_for(const ServiceRequest &request) {
    Handler handler;
    {
        std::lock_guard lock(mutex);
        log.push_back(request);
        auto found = routes.find(request.method + " " + request.path);
        if (found == routes.end()) return ServiceReply{.status = 404, .content_type = ""};
        auto &route = found->second;
        if (!route.handler) {
            if (route.replies.empty()) return ServiceReply{.status = 404, .content_type = ""};
            // The index is held at the last reply: with two replies, successive requests get 0, 1,
            // 1 and so on.
            auto index = std::min(route.next, route.replies.size() - 1);
            ++route.next;
            return route.replies[index];
        }
        handler = route.handler;
    }
    // Called on a copy and without the lock, so a handler may call the service's own methods and a
    // slow one doesn't block other connections.
    return handler(request);
}

bool StandInService::Impl::wait_or_stop(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    return !stop_cv.wait_for(lock, delay, [this] { return stopping; });
}

void StandInService::Impl::serve(std::shared_ptr<tcp::socket> socket) {
    // Kept across requests because a read may already have taken in bytes of the next one. The
    // parser, by contrast, serves a single message and is made anew.
    boost::beast::flat_buffer buffer;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // Raises Beast's default limit for request bodies, which large uploads would exceed.
        parser.body_limit(256u * 1024 * 1024);
        boost::system::error_code error;
        http::read(*socket, buffer, parser, error);
        if (error) break;
        auto message = parser.release();
        auto request = to_record(message);

        Upgrade upgrade;
        {
            std::lock_guard lock(mutex);
            // Looked up before the routes and by path only, so a relay hides any route on the same
            // path. The request is logged here because reply_for is not reached.
            auto found = upgrades.find(request.path);
            if (found != upgrades.end()) {
                upgrade = found->second;
                log.push_back(request);
            }
        }
        if (upgrade) {
            upgrade(*socket, std::move(message));
            break;
        }

        auto reply = reply_for(request);
        // The delay comes before the drop, so a reply can stall first and then cut the connection.
        if (reply->delay.count() > 0 && !wait_or_stop(reply->delay)) break;
        if (reply->drop) break;

        http::response<http::string_body> response{static_cast<http::status>(reply->status), message.version()};
        response.set(http::field::server, "tolva-stand-in");
        if (!reply->body.empty() && !reply->content_type.empty())
            response.set(http::field::content_type, reply->content_type);
        // set replaces a field of the same name, so a reply's own headers override the server and
        // content type chosen above.
        for (const auto &[name, value] : reply->headers) response.set(name, value);
        response.body() = reply->body;
        response.keep_alive(message.keep_alive());
        // Works out Content-Length from the body, so it has to follow the assignment of the body.
        response.prepare_payload();
        http::write(*socket, response, error);
        if (error || !message.keep_alive()) break;
    }
    // Closed under the lock that the destructor's shutdown of open sockets takes, so it never acts on
    // a closed socket or a descriptor number already reused.
    std::lock_guard lock(mutex);
    std::erase(open, socket);
    boost::system::error_code ignored;
    socket->shutdown(tcp::socket::shutdown_both, ignored);
    socket->close(ignored);
}

} // namespace tolva::test
