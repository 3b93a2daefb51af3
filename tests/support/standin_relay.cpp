/*
 * Runs an asynchronous WebSocket server on a loopback port of its own, with one background thread
 * driving every connection. Each accepted socket becomes a session that reads the upgrade request,
 * takes the next plan and then stays silent, refuses, or upgrades and logs frames. Calls from the
 * test are posted to that thread, so session fields need no lock, while plans, logs and session
 * lists are shared under a mutex. The destructor stops and joins the thread before it releases the
 * sessions.
 */
#include "standin_relay.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace tolva::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct StandinRelay::Impl : std::enable_shared_from_this<StandinRelay::Impl> {
    // Owned through shared_ptr: each pending operation's handler holds a reference, so the session
    // lasts as long as something is outstanding or a list in Impl keeps it.
    struct Session : std::enable_shared_from_this<Session> {
        Session(Impl &owner, tcp::socket socket) : owner(owner), stream(std::move(socket)) {}

        Impl &owner;
        beast::tcp_stream stream;
        // Empty until the plan allows the upgrade. From then on it owns the connection, and stream
        // has been moved from.
        std::optional<websocket::stream<beast::tcp_stream>> ws;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // A member because the asynchronous write refers to the message until it completes, long
        // after on_request has returned.
        http::response<http::string_body> refusal;
        Plan plan;
        int index = -1;
        int received = 0;
        bool open = false;
        std::deque<std::pair<bool, std::string>> outgoing;
        bool writing = false;

        // Needs an object already held by a shared_ptr. If the read fails, the handler drops the
        // last reference and the socket closes with it.
        void start() {
            http::async_read(stream, buffer, request, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (!ec) self->on_request();
            });
        }

        void on_request() {
            Handshake handshake;
            handshake.target = std::string(request.target());
            for (const auto &field : request)
                handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            // Taken before the handshake is announced, so a plan added after wait_handshakes
            // returns goes to a later connection.
            plan = owner.next_plan();
            owner.record_handshake(std::move(handshake));
            if (plan.hang) {
                // No operation is pending in this case, so without this reference the session
                // would be destroyed and the client would see a closed connection instead of
                // silence.
                owner.keep(shared_from_this());
                return;
            }
            if (plan.refuse_status != 0) {
                refusal.result(plan.refuse_status);
                refusal.version(11);
                refusal.set(http::field::connection, "close");
                refusal.body() = "refused";
                refusal.prepare_payload();
                // The connection is ended in the handler, so the refusal is written out before the
                // shutdown.
                http::async_write(stream, refusal, [self = shared_from_this()](beast::error_code, std::size_t) {
                    beast::error_code ignored;
                    self->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                    self->stream.socket().close(ignored);
                });
                return;
            }
            ws.emplace(std::move(stream));
            ws->async_accept(request, [self = shared_from_this()](beast::error_code ec) {
                if (ec) return;
                self->open = true;
                self->index = self->owner.register_upgrade(self);
                // Already registered at this point, so the connection counts in upgrades()
                // although no frame is ever read from it.
                if (self->plan.drop_at_once) return self->drop();
                self->read();
            });
        }

        // One read at a time, started again by its own handler. After an error, a close or a drop
        // no new read is started.
        void read() {
            ws->async_read(buffer, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec == websocket::error::closed) {
                    // The peer's close enters the log as a frame with the code as decimal text, so
                    // wait_frames counts it.
                    self->owner.record_frame({Frame::Kind::Close, self->index, std::to_string(self->ws->reason().code)});
                    self->open = false;
                    return;
                }
                if (ec) {
                    self->open = false;
                    return;
                }
                Frame frame{self->ws->got_text() ? Frame::Kind::Text : Frame::Kind::Binary, self->index,
                            beast::buffers_to_string(self->buffer.data())};
                // Reads append to the buffer; leftover bytes would turn up at the front of the
                // next frame.
                self->buffer.consume(self->buffer.size());
                self->owner.record_frame(std::move(frame));
                ++self->received;
                // received already includes this frame: a limit of 3 logs three frames and then
                // drops. The default -1 never matches, and a drop takes precedence over a close at
                // the same count.
                if (self->received == self->plan.drop_after_frames) return self->drop();
                if (self->received == self->plan.close_after_frames)
                    self->close(self->plan.close_code, self->plan.close_reason);
                self->read();
            });
        }

        void send(bool text, std::string data) {
            outgoing.emplace_back(text, std::move(data));
            // Only one write may be in progress on the stream. If one is running, its handler will
            // reach the new entry.
            if (!writing) write_next();
        }

        void write_next() {
            if (outgoing.empty() || !open) {
                writing = false;
                return;
            }
            writing = true;
            ws->text(outgoing.front().first);
            // The buffer only refers to the queued string, so the entry is removed in the handler
            // once the write is over.
            ws->async_write(asio::buffer(outgoing.front().second), [self = shared_from_this()](beast::error_code ec, std::size_t) {
                self->outgoing.pop_front();
                // A failure discards what is still queued; write_next then finds nothing and
                // clears the writing flag.
                if (ec) self->outgoing.clear();
                self->write_next();
            });
        }

        void close(std::uint16_t code, std::string reason) {
            if (!open) return;
            ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [self = shared_from_this()](beast::error_code) {});
        }

        // Ends the TCP connection without a close frame. A pending read then completes with an
        // error, and its handler lets go of the session.
        void drop() {
            open = false;
            beast::error_code ignored;
            beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
            beast::get_lowest_layer(*ws).socket().close(ignored);
        }
    };

    asio::io_context io;
    // Declared after io, which it is built on and must not outlive.
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Plan> plans;
    std::vector<Frame> frames;
    std::vector<Handshake> handshakes;
    // Entries stay after their connection has ended, so a session's index remains its position
    // here and the last entry is the latest upgrade, alive or not.
    std::vector<std::shared_ptr<Session>> sessions; // upgraded, in order
    std::vector<std::shared_ptr<Session>> hanging;

    // Waits for one connection and starts again after each. An error ends the chain, and no
    // further connection is accepted.
    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            std::make_shared<Session>(*this, std::move(socket))->start();
            accept();
        });
    }

    Plan next_plan() {
        std::lock_guard lock(mutex);
        // With no plan left, the default one accepts the upgrade and sets no limits.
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
        changed.notify_all();
    }
    void record_frame(Frame frame) {
        {
            std::lock_guard lock(mutex);
            frames.push_back(std::move(frame));
        }
        changed.notify_all();
    }
    int register_upgrade(std::shared_ptr<Session> session) {
        std::lock_guard lock(mutex);
        sessions.push_back(std::move(session));
        return static_cast<int>(sessions.size()) - 1;
    }
    void keep(std::shared_ptr<Session> session) {
        std::lock_guard lock(mutex);
        hanging.push_back(std::move(session));
    }

    template <class F> void on_newest(F &&action) {
        // The session is chosen when the posted work runs, not when the test makes the call, so an
        // upgrade completed in between is the one that gets the action.
        asio::post(io, [this, action = std::forward<F>(action)]() mutable {
            std::shared_ptr<Session> newest;
            {
                std::lock_guard lock(mutex);
                // Copied under the lock and used after it is released, so the action runs without
                // the mutex. With no upgrade so far, the call has no effect.
                if (!sessions.empty()) newest = sessions.back();
            }
            if (newest) action(*newest);
        });
    }
};

// Port 0 lets the system choose a free port. Address reuse has to be set before bind to have an
// effect on it.
StandinRelay::StandinRelay() : impl_(std::make_unique<Impl>()) {
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Queued before the thread starts, because run() returns at once when the context has no work.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

StandinRelay::~StandinRelay() {
    // stop() makes run() return even with operations still pending, such as the reads of open
    // connections, so the join below doesn't wait for clients. After the join no other thread uses
    // the lists, and they are cleared without the lock.
    impl_->io.stop();
    impl_->thread.join();
    // Sessions hold sockets of the io_context: release them before it goes.
    impl_->sessions.clear();
    impl_->hanging.clear();
}

// Asks the socket for its bound address, since the requested port was 0.
unsigned short StandinRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string StandinRelay::origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

void StandinRelay::plan(Plan plan) {
    std::lock_guard lock(impl_->mutex);
    impl_->plans.push_back(std::move(plan));
}

void StandinRelay::send_text(std::string text) {
    impl_->on_newest([text = std::move(text)](Impl::Session &s) mutable { s.send(true, std::move(text)); });
}

void StandinRelay::send_binary(std::string bytes) {
    impl_->on_newest([bytes = std::move(bytes)](Impl::Session &s) mutable { s.send(false, std::move(bytes)); });
}

void StandinRelay::close(std::uint16_t code, std::string reason) {
    impl_->on_newest([code, reason = std::move(reason)](Impl::Session &s) { s.close(code, reason); });
}

void StandinRelay::drop() {
    impl_->on_newest([](Impl::Session &s) { s.drop(); });
}

std::vector<StandinRelay::Frame> StandinRelay::frames() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frames;
}

std::vector<StandinRelay::Handshake> StandinRelay::handshakes() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->handshakes;
}

// Counts all completed upgrades, including connections that have ended since.
int StandinRelay::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->sessions.size());
}

// Returns true at once if enough frames are already logged, and false when the limit runs out
// first. Frames of all connections count together.
bool StandinRelay::wait_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->frames.size() >= count; });
}

bool StandinRelay::wait_handshakes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->handshakes.size() >= count; });
}

} // namespace tolva::test
