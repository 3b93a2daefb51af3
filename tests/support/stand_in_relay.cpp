/*
 * Plays the server side of WebSocket connections for tests, following queued plans. serve takes
 * the next plan, records the handshake and then hangs, refuses or upgrades; an upgraded connection
 * runs its own event loop on the thread that called serve. Test threads add plans, copy the
 * records and wait for them under one mutex. Their send, close and drop calls are posted to the
 * connection's loop, so its socket is used from one thread.
 */
#include "stand_in_service.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace tolva::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The mutex guards the plans, the records and both session lists. A Session's own fields have no
// lock: they belong to the thread inside its run.
struct StandInRelay::Impl {
    // One upgraded connection. It runs on its own io_context, driven by the stand-in's connection
    // thread, over a duplicate of the connection's socket: the stand-in's shutdown of that socket
    // at its end still ends every pending read here.
    struct Session {
        // Takes over fd: the socket built from it closes it.
        Session(Impl &owner, int fd, Plan plan) : owner(owner), ws(tcp::socket(io, tcp::v4(), fd)), plan(std::move(plan)) {}

        Impl &owner;
        // Declared before ws, which is built on it and must be destroyed first.
        asio::io_context io;
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
        Plan plan;
        int index = -1;
        int received = 0;
        bool open = false;
        // The flag is true for text. A deque keeps its front element in place while more are
        // appended, which matters because a pending write still reads from that element.
        std::deque<std::pair<bool, std::string>> outgoing;
        bool writing = false;

        void run(const http::request<http::string_body> &request) {
            // The upgrade request has already been read from the socket, so it is passed in rather
            // than read again.
            ws.async_accept(request, [this](beast::error_code ec) {
                if (ec) return;
                open = true;
                // Registered before the first read, so every recorded frame carries a valid
                // connection index.
                index = owner.register_upgrade(this);
                if (plan.drop_at_once) return drop();
                read();
            });
            // Returns once no operation is pending. The outstanding read keeps it going while the
            // connection is open, which is what lets posted sends run.
            io.run();
            open = false;
            // The stand-in closes its own descriptor after this returns; the duplicate goes now.
            beast::error_code ignored;
            ws.next_layer().close(ignored);
        }

        void read() {
            ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
                if (ec == websocket::error::closed) {
                    // A close is recorded with its code as text, such as "1000". Other read errors
                    // end the session without a record.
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
                // The payload was copied into the frame; emptying the buffer keeps the next
                // message from being appended to this one.
                buffer.consume(buffer.size());
                owner.record_frame(std::move(frame));
                ++received;
                // The count includes the frame just recorded, so a value of 2 acts after the
                // second frame, and 0 never matches. A drop ends the reading, while a close reads
                // on to receive the peer's answer.
                if (received == plan.drop_after_frames) return drop();
                if (received == plan.close_after_frames) close(plan.close_code, plan.close_reason);
                read();
            });
        }

        // Beast allows one pending write per stream, so data sent during a write waits in the
        // queue and the completion handler picks it up.
        void send(bool text, std::string data) {
            outgoing.emplace_back(text, std::move(data));
            if (!writing) write_next();
        }

        void write_next() {
            if (outgoing.empty() || !open) {
                writing = false;
                return;
            }
            writing = true;
            ws.text(outgoing.front().first);
            ws.async_write(asio::buffer(outgoing.front().second), [this](beast::error_code ec, std::size_t) {
                // The entry can go only now, since the write used its memory. After an error the
                // rest is discarded too, and write_next then finds nothing and clears the writing
                // flag.
                outgoing.pop_front();
                if (ec) outgoing.clear();
                write_next();
            });
        }

        void close(std::uint16_t code, std::string reason) {
            if (!open) return;
            ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                           [](beast::error_code) {});
        }

        // Ends the connection without a close frame. The shutdown is needed as well as the close:
        // this socket is a duplicate, and closing it alone would leave the connection open through
        // the other descriptor.
        void drop() {
            open = false;
            beast::error_code ignored;
            ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
            ws.next_layer().close(ignored);
        }
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::deque<Plan> plans;
    std::vector<Frame> frames;
    std::vector<Handshake> handshakes;
    // Sessions stay here after they end, so the raw pointers in upgraded remain valid. The
    // unique_ptr keeps each address fixed when the vector grows.
    std::vector<std::unique_ptr<Session>> sessions; // every connection that was upgraded or tried to be
    std::vector<Session *> upgraded;                // in order
    int last_sender = -1;                           // index of the connection that sent the newest frame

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
        changed.notify_all();
    }
    void record_frame(Frame frame) {
        {
            std::lock_guard lock(mutex);
            // Close frames count as well, so a connection that has just closed can be the last
            // sender.
            last_sender = frame.connection;
            frames.push_back(std::move(frame));
        }
        changed.notify_all();
    }
    int register_upgrade(Session *session) {
        std::lock_guard lock(mutex);
        upgraded.push_back(session);
        return static_cast<int>(upgraded.size()) - 1;
    }

    // Runs `action` on the current connection's own thread; nothing when it has ended.
    template <class F> void on_current(F &&action) {
        std::lock_guard lock(mutex);
        if (upgraded.empty()) return;
        // With connections 0 and 1 upgraded and the newest frame from 0, the action goes to 0
        // until 1 sends something. Before any frame has arrived, the newest upgrade is used.
        Session *current = last_sender >= 0 ? upgraded[static_cast<std::size_t>(last_sender)] : upgraded.back();
        // Posting only queues the action, so it does not run under this lock.
        asio::post(current->io, [current, action = std::forward<F>(action)]() mutable { action(*current); });
    }
};

StandInRelay::StandInRelay() : impl_(std::make_unique<Impl>()) {}
StandInRelay::~StandInRelay() = default;

void StandInRelay::serve(tcp::socket &socket, http::request<http::string_body> request) {
    Handshake handshake;
    handshake.target = std::string(request.target());
    for (const auto &field : request)
        handshake.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // The plan is taken before the handshake is announced. A test woken by wait_handshakes can
    // therefore queue a plan knowing that this connection has already taken its own. Hung and
    // refused connections are recorded too.
    Plan plan = impl_->next_plan();
    impl_->record_handshake(std::move(handshake));

    boost::system::error_code error;
    if (plan.hang) {
        // Until the client gives up or the stand-in stops.
        char byte;
        while (!error) socket.read_some(asio::buffer(&byte, 1), error);
        return;
    }
    if (plan.refuse_status != 0) {
        http::response<http::string_body> refusal{static_cast<http::status>(plan.refuse_status), 11};
        refusal.set(http::field::connection, "close");
        refusal.body() = "refused";
        // Sets the content length from the body, so the body must be filled first.
        refusal.prepare_payload();
        http::write(socket, refusal, error);
        return;
    }
    int fd = ::dup(socket.native_handle());
    if (fd < 0) return;
    Impl::Session *session;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->sessions.push_back(std::make_unique<Impl::Session>(*impl_, fd, plan));
        session = impl_->sessions.back().get();
    }
    // Runs outside the lock: it lasts as long as the connection, and its handlers take the same
    // mutex to register and record.
    session->run(request);
}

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

// Counts every upgrade so far, including connections that have ended.
int StandInRelay::upgrades() const {
    std::lock_guard lock(impl_->mutex);
    return static_cast<int>(impl_->upgraded.size());
}

// The count is a total since the start, not since the call, so it returns at once if enough frames
// are already there. Close frames count too. False means the limit passed first.
bool StandInRelay::wait_frames(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->frames.size() >= count; });
}

bool StandInRelay::wait_handshakes(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->handshakes.size() >= count; });
}

// Nine header bytes, then two bytes per sample, with the rate and samples low byte first on any
// host. A rate of 16,000 (0x3E80) becomes 80 3E 00 00, and a sample of -2 becomes FE FF.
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

} // namespace tolva::test
