/*
 * Carries a recording's live audio, images and control messages to the service over a WebSocket,
 * and its answers back as events. start_relay gives each relay a thread that runs a RelayTask,
 * which takes commands from a bounded queue and owns one connection at a time. The socket work
 * runs on a second thread; the two meet in an Inbox, whose mutex guards the connection's state and
 * whose condition variable wakes the task for news from either side. While disconnected, audio is
 * spooled and sent before new audio after a reconnect. Finish, Stop, a closed queue or an ending
 * close code ends the task.
 */
#include "recording/relay.h"

#include "base/log.h"
#include "base/task_runtime.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <condition_variable>
#include <cctype>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

namespace tolva {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::shared_ptr<spdlog::logger> relay_log() { return log_target(kRelayLogTarget); }

// --- Address ------------------------------------------------------------------

struct Endpoint {
    // Chooses the stream type in RelayIo::make, and port 443 instead of 80 when the address names
    // none.
    bool tls = false;
    std::string host;        // without brackets
    std::string port;        // digits
    // Keeps the brackets and the port, which the Host header needs but the resolver and the
    // certificate check must not see.
    std::string host_header; // as written in the address
    std::string target;      // path and query
};

// Only the text is lowered, so the prefix must be given in lower case. The cast is needed because
// tolower is undefined for negative char values.
bool iequals_prefix(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// Splits the address by hand. After the scheme, "host:8443/a?b=1#c" gives host "host", port
// "8443", header "host:8443" and target "/a?b=1"; the fragment is cut off because it is never sent
// to a server.
std::expected<Endpoint, std::string> parse_endpoint(std::string_view address) {
    Endpoint endpoint;
    if (iequals_prefix(address, "wss://")) {
        endpoint.tls = true;
        address.remove_prefix(6);
    } else if (iequals_prefix(address, "ws://")) {
        address.remove_prefix(5);
    } else {
        return std::unexpected(std::string("the address is not a ws:// or wss:// address"));
    }
    std::size_t authority_end = address.find_first_of("/?#");
    std::string_view authority = address.substr(0, authority_end);
    std::string_view rest = authority_end == std::string_view::npos ? "" : address.substr(authority_end);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    // An "@" would mean a user name or password in front of the host. Such an address is refused
    // instead of having that part taken for the host.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::unexpected(std::string("the address has no usable host"));
    endpoint.host_header = std::string(authority);

    std::string_view host = authority, port;
    // A bracketed IPv6 host contains colons itself, so the port is looked for only behind the
    // closing bracket. Anything there other than a colon and a port is refused.
    if (authority.front() == '[') {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::unexpected(std::string("the address has no usable host"));
        host = authority.substr(1, close - 1);
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::unexpected(std::string("the address has no usable host"));
            port = after.substr(1);
        }
    } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) return std::unexpected(std::string("the address has no usable host"));
    // A colon with nothing behind it, as in "host:", also gets the scheme's default port.
    if (port.empty()) {
        port = endpoint.tls ? "443" : "80";
    } else {
        // The length is limited to five digits before the conversion, so std::stoul cannot throw
        // for a number that is too large. The range is checked next: 65535 passes, while 65536 and
        // 0 are refused.
        bool digits = port.size() <= 5 && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
            return std::unexpected(std::string("the address has no usable port"));
    }
    endpoint.host = std::string(host);
    endpoint.port = std::string(port);
    // A request target must start with a slash, so an empty rest becomes "/" and "?a=1" becomes
    // "/?a=1".
    endpoint.target = rest.empty() ? "/" : rest.front() == '?' ? "/" + std::string(rest) : std::string(rest);
    return endpoint;
}

// Prefers the standard phrase, so 404 reads "404 Not Found" whatever the server wrote. For a code
// the library does not know, the server's own phrase is used, and with none the number stands
// alone.
std::string status_text(unsigned status, std::string_view sent_reason) {
    auto known = http::obsolete_reason(static_cast<http::status>(status));
    std::string phrase = known == "<unknown-status>" ? std::string(sent_reason) : std::string(known.data(), known.size());
    return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + phrase;
}

// --- Connection -----------------------------------------------------------------

// Shared by the relay task and the I/O thread; every field of a connection's state is
// guarded by `mutex`, and `cv` wakes the task for socket news and for commands alike.
struct Inbox {
    std::mutex mutex;
    std::condition_variable cv;
    void notify() {
        { std::lock_guard lock(mutex); }
        cv.notify_all();
    }
};

struct Incoming {
    enum class Kind { Text, Binary, Closed, Failed } kind;
    std::string data;
    // Used for Closed only; for Failed the data holds the error's text.
    std::uint16_t code = 0;
};

enum class ConnectOutcome { Pending, Connected, Refused, Failed };

struct ConnectionState {
    ConnectOutcome outcome = ConnectOutcome::Pending;
    unsigned status = 0;
    std::string detail;
    // In order of arrival. A Closed or Failed entry is the last one, because read() does not start
    // again after either.
    std::deque<Incoming> incoming;
    // Cleared by the task before each write and set by the I/O thread when that write ends. It
    // stands for one write at a time, as the socket does.
    bool write_done = false;
    bool write_ok = false;
    bool close_done = false;
};

// Hides whether the stream uses TLS. The four calls only post work to the I/O thread and return at
// once; their results appear in `state`.
class Connection {
public:
    virtual ~Connection() = default;
    virtual void connect() = 0;
    virtual void write(bool text, std::string data) = 0;
    virtual void close() = 0;
    virtual void cancel() = 0;
    ConnectionState state; // guarded by the inbox mutex
};

// Every handler holds a shared pointer to the connection. The task may therefore drop its own
// pointer while operations are pending, and the object lives until the last handler has run.
template <class Stream> class BeastConnection final : public Connection,
                                                      public std::enable_shared_from_this<BeastConnection<Stream>> {
public:
    template <class... Args>
    BeastConnection(asio::io_context &io, std::shared_ptr<Inbox> inbox, Endpoint endpoint, Args &&...args)
        : io_(io), inbox_(std::move(inbox)), endpoint_(std::move(endpoint)), resolver_(io),
          ws_(io, std::forward<Args>(args)...) {}

    void connect() override {
        asio::post(io_, [self = this->shared_from_this()] { self->resolve(); });
    }

    void write(bool text, std::string data) override {
        asio::post(io_, [self = this->shared_from_this(), text, data = std::move(data)]() mutable {
            // The buffer must stay in place until async_write completes, so the data is kept in a
            // member. A second write before that would overwrite it, so RelayTask::send waits for
            // each one to end or gives up the connection.
            self->out_ = std::move(data);
            self->ws_.text(text);
            self->ws_.async_write(asio::buffer(self->out_), [self](beast::error_code ec, std::size_t) {
                self->update([&](ConnectionState &s) {
                    s.write_done = true;
                    s.write_ok = !ec;
                });
            });
        });
    }

    void close() override {
        asio::post(io_, [self = this->shared_from_this()] {
            // Sends the close frame and waits for the peer's answer. close_done is set even when
            // this fails, so the waiting task is not held up by an error.
            self->ws_.async_close(websocket::close_code::normal, [self](beast::error_code) {
                self->update([](ConnectionState &s) { s.close_done = true; });
                self->shutdown();
            });
        });
    }

    // Ends the connection without a close frame. Pending operations complete with an error, which
    // releases their hold on the object.
    void cancel() override {
        asio::post(io_, [self = this->shared_from_this()] {
            self->resolver_.cancel();
            self->shutdown();
        });
    }

private:
    template <class F> void update(F &&change) {
        {
            std::lock_guard lock(inbox_->mutex);
            change(state);
        }
        inbox_->cv.notify_all();
    }

    void fail(const std::string &detail) {
        update([&](ConnectionState &s) {
            // The first result counts, so a later error cannot replace a connection result that is
            // already known.
            if (s.outcome != ConnectOutcome::Pending) return;
            s.outcome = ConnectOutcome::Failed;
            s.detail = detail;
        });
    }

    // Closes the TCP socket beneath any TLS and WebSocket layers. Errors are ignored because the
    // socket may not be open yet or may be closed already.
    void shutdown() {
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

    // The connect chain is resolve, TCP connect, TLS where needed, then the WebSocket upgrade.
    // Each step starts the next from its handler, and any error ends the chain through fail().
    void resolve() {
        resolver_.async_resolve(endpoint_.host, endpoint_.port,
                                [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type r) {
                                    if (ec) return self->fail(ec.message());
                                    beast::get_lowest_layer(self->ws_).async_connect(
                                        r, [self](beast::error_code ec, const tcp::endpoint &) {
                                            if (ec) return self->fail(ec.message());
                                            self->secure();
                                        });
                                });
    }

    void secure() {
        if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
            auto &tls = ws_.next_layer();
            // The name must be set before the handshake, since a server with several hosts picks
            // its certificate by it. The same host is then checked against the certificate, and a
            // mismatch fails the handshake.
            if (!SSL_set_tlsext_host_name(tls.native_handle(), endpoint_.host.c_str()))
                return fail("the TLS server name could not be set");
            tls.set_verify_mode(ssl::verify_peer);
            tls.set_verify_callback(ssl::host_name_verification(endpoint_.host));
            tls.async_handshake(ssl::stream_base::client, [self = this->shared_from_this()](beast::error_code ec) {
                if (ec) return self->fail("TLS: " + ec.message());
                self->upgrade();
            });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        // The handshake carries no header beyond what the protocol needs.
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type &request) { request.erase(http::field::user_agent); }));
        // The response is a member because it must live until the handshake ends, and because a
        // declined upgrade leaves its status and reason there.
        ws_.async_handshake(response_, endpoint_.host_header, endpoint_.target,
                            [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) {
                                    self->update([](ConnectionState &s) { s.outcome = ConnectOutcome::Connected; });
                                    // Reading starts right after Connected is published, so
                                    // messages can queue up before the task has sent its start
                                    // message.
                                    self->read();
                                    return;
                                }
                                // The server answered but refused the upgrade. This is kept apart
                                // from a plain failure because run() gives up on some of these
                                // codes instead of trying again.
                                if (ec == websocket::error::upgrade_declined) {
                                    unsigned status = self->response_.result_int();
                                    self->update([&](ConnectionState &s) {
                                        if (s.outcome != ConnectOutcome::Pending) return;
                                        s.outcome = ConnectOutcome::Refused;
                                        s.status = status;
                                        auto sent = self->response_.reason();
                                        s.detail = status_text(status, std::string_view(sent.data(), sent.size()));
                                    });
                                    return;
                                }
                                self->fail(ec.message());
                            });
    }

    void read() {
        ws_.async_read(in_, [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec == websocket::error::closed) {
                auto reason = self->ws_.reason();
                // A close frame may carry no code. It is then reported as 1006, which
                // ended_by_server does not count as an ending, so the task reconnects.
                std::uint16_t code = reason.code == websocket::close_code::none ? 1006 : reason.code;
                self->update([&](ConnectionState &s) {
                    s.incoming.push_back({Incoming::Kind::Closed, std::string(reason.reason.c_str()), code});
                });
                return;
            }
            if (ec) {
                self->update([&](ConnectionState &s) { s.incoming.push_back({Incoming::Kind::Failed, ec.message()}); });
                return;
            }
            Incoming message{self->ws_.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary,
                             beast::buffers_to_string(self->in_.data())};
            // The text was copied out above. Without emptying the buffer, the next message would
            // be appended to this one.
            self->in_.consume(self->in_.size());
            self->update([&](ConnectionState &s) { s.incoming.push_back(std::move(message)); });
            // There is one read at a time, and the next starts after this message is queued, which
            // keeps the messages in order.
            self->read();
        });
    }

    asio::io_context &io_;
    std::shared_ptr<Inbox> inbox_;
    Endpoint endpoint_;
    tcp::resolver resolver_;
    websocket::stream<Stream> ws_;
    http::response<http::string_body> response_;
    beast::flat_buffer in_;
    std::string out_;
};

// The I/O thread of one relay task.
class RelayIo {
public:
    // The work guard keeps io_.run() from returning while no connection exists, for instance
    // between two attempts. The thread starts in the body, when the context and the guard are
    // ready.
    RelayIo() : work_(asio::make_work_guard(io_)), tls_(ssl::context::tls_client) {
        tls_.set_default_verify_paths();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~RelayIo() {
        work_.reset();
        // run() returns once the guard is gone and the pending work is done. An open connection
        // always has a read pending, so it must be cancelled before this or the join would wait
        // for it.
        thread_.join();
    }

    std::shared_ptr<Connection> make(std::shared_ptr<Inbox> inbox, Endpoint endpoint) {
        if (endpoint.tls)
            return std::make_shared<BeastConnection<beast::ssl_stream<beast::tcp_stream>>>(io_, std::move(inbox),
                                                                                          std::move(endpoint), tls_);
        return std::make_shared<BeastConnection<beast::tcp_stream>>(io_, std::move(inbox), std::move(endpoint));
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    ssl::context tls_;
    std::thread thread_;
};

// --- The task -------------------------------------------------------------------

class RelayTask {
public:
    RelayTask(std::string url, RelayCommandReceiver commands, RelayEventSender events,
              std::shared_ptr<RelayOwnerSlot> owner, bool echo_cancellation, RelayOptions options)
        : url_(std::move(url)), commands_(std::move(commands)), events_(std::move(events)), owner_(std::move(owner)),
          echo_cancellation_(echo_cancellation), clock_(*options.clock), rng_(std::random_device{}()) {
        // Lets the waits below watch one condition variable for commands and socket news together.
        // The callback owns the inbox and not the task, so it does not depend on the task's
        // lifetime.
        commands_.set_on_change([inbox = inbox_] { inbox->notify(); });
    }

    ~RelayTask() {
        commands_.set_on_change(nullptr);
        // Must come before the members go, because the destructor of io_ joins its thread and
        // would wait for a connection that is still open.
        drop_connection();
    }

    // Two delays keep the attempts apart: a failed connect waits for the next backoff step, and a
    // connection that was open and then broke waits for the minimum gap. `reconnecting` marks the
    // second case.
    void run() {
        bool reconnecting = false;
        while (true) {
            // The program ends: no connection is made again.
            if (clock_.waits_ended()) return;
            if (reconnecting && !wait_before_reconnect()) return;
            reconnecting = false;
            last_attempt_ = clock_.monotonic_ms();
            ConnectOutcome outcome = connect();
            // These two codes mean that the recording is not there to relay, so trying again
            // cannot help. Any other refusal is handled like a failed connect.
            if (outcome == ConnectOutcome::Refused && (refused_status_ == 404 || refused_status_ == 410)) {
                relay_log()->warn("[tolva/relay] upgrade refused: {}", connect_detail_);
                end_with("recording_not_recording");
                return;
            }
            if (outcome != ConnectOutcome::Connected) {
                relay_log()->warn("[tolva/relay] connect failed: {}", connect_detail_);
                drop_connection();
                // The table must have four steps, as attempts_ runs from 0 to 3 here. The first
                // four failures in a row each wait and try again, and the fifth reports
                // "unreachable". Once the recording is finishing, the next failure gives up at
                // once.
                if (attempts_ <= 3 && !finishing_) {
                    if (!wait_handling_commands(clock_.deadline_in(kRelayBackoff[attempts_]))) return;
                    ++attempts_;
                    continue;
                }
                end_with("unreachable");
                return;
            }
            // A connection that opened clears the count, so only failures in a row use up the
            // attempts.
            attempts_ = 0;
            if (!stream()) return;
            drop_connection();
            reconnecting = true;
        }
    }

private:
    enum class SendKind { Text, Binary };

    // The result is ignored on purpose: if nobody takes events any more, there is nobody left to
    // tell.
    void end_with(std::string reason) { (void)events_.try_send(RelayEvent{RelayEvent::Ended{std::move(reason)}}); }

    void drop_connection() {
        if (connection_) connection_->cancel();
        connection_.reset();
    }

    // Starts the attempt and waits for its outcome. When the time runs out the state is still
    // Pending, and run() then drops the connection, so a late result has no effect.
    ConnectOutcome connect() {
        auto endpoint = parse_endpoint(relay_attempt_address(url_));
        if (!endpoint) {
            connect_detail_ = endpoint.error();
            return ConnectOutcome::Failed;
        }
        connection_ = io_.make(inbox_, std::move(*endpoint));
        connection_->connect();
        std::unique_lock lock(inbox_->mutex);
        auto &state = connection_->state;
        bool done = clock_.wait_until(lock, inbox_->cv, clock_.deadline_in(kRelayConnectLimit),
                                      [&] { return state.outcome != ConnectOutcome::Pending; });
        if (!done) {
            connect_detail_ = "no answer within 2 s";
            return ConnectOutcome::Failed;
        }
        connect_detail_ = state.detail;
        refused_status_ = state.status;
        return state.outcome;
    }

    // The mend for a service that accepts and then drops every connection at once.
    bool wait_before_reconnect() {
        // The gap counts from the start of the last attempt, not from its end. With a gap of 1000
        // ms, say, an attempt begun at 5000 allows the next at 6000, and a connection that lasted
        // longer than the gap is replaced without a wait.
        std::uint64_t earliest = last_attempt_ + static_cast<std::uint64_t>(kRelayMinReconnectGap.count());
        if (clock_.monotonic_ms() >= earliest) return true;
        return wait_handling_commands(earliest);
    }

    // Waits until `deadline` while no connection is open. Answers false when the task must end.
    bool wait_handling_commands(std::uint64_t deadline) {
        while (true) {
            {
                std::unique_lock lock(inbox_->mutex);
                if (!clock_.wait_until(lock, inbox_->cv, deadline, [&] { return commands_.ready(); })) return true;
            }
            RelayCommand command;
            // The lock is released first, which is fine because this thread is the only one that
            // takes commands out. Something that is ready but yields no item is the closed queue.
            if (commands_.try_recv(command) != RelayCommandReceiver::Status::Item) return false; // queue closed
            if (auto *audio = std::get_if<RelayCommand::Audio>(&command.value)) {
                spool(encode_relay_pcm(audio->chunk.samples, audio->chunk.at_ms));
            } else if (auto *finish = std::get_if<RelayCommand::Finish>(&command.value)) {
                finishing_ = true;
                click_to_finish_ms_ = finish->click_to_finish_ms;
            } else if (auto *pause = std::get_if<RelayCommand::SetPaused>(&command.value)) {
                paused_ = pause->paused;
            } else if (std::holds_alternative<RelayCommand::Stop>(command.value)) {
                return false;
            }
            // Images are live only: dropped while disconnected.
        }
    }

    void spool(Bytes frame) {
        // The spool is bounded: when it is full the oldest frame goes, so a long break loses its
        // earliest sound and keeps the latest.
        if (spool_.size() >= kRelaySpoolFrames) spool_.pop_front();
        spool_.push_back(std::move(frame));
    }

    bool send(SendKind kind, std::string data) {
        {
            std::lock_guard lock(inbox_->mutex);
            // Must be cleared before the write is posted. Otherwise the result of the previous
            // write would end the wait below at once.
            connection_->state.write_done = false;
        }
        connection_->write(kind == SendKind::Text, std::move(data));
        std::unique_lock lock(inbox_->mutex);
        auto &state = connection_->state;
        bool done = clock_.wait_until(lock, inbox_->cv, clock_.deadline_in(kRelayWriteLimit), [&] { return state.write_done; });
        if (!done) {
            // A write that hangs leaves the socket unusable; the next send fails and reconnects.
            lock.unlock();
            // The write may still be using the socket and its buffer, so the connection is
            // cancelled and no further write on it is expected to succeed.
            connection_->cancel();
            return false;
        }
        return state.write_ok;
    }

    bool send_frame(const Bytes &frame) { return send(SendKind::Binary, std::string(frame.begin(), frame.end())); }

    // Waits a limited time for the close to complete and goes on either way; what remains open is
    // cancelled when the task drops the connection.
    void close_socket() {
        connection_->close();
        std::unique_lock lock(inbox_->mutex);
        clock_.wait_until(lock, inbox_->cv, clock_.deadline_in(kRelayCloseLimit),
                          [&] { return connection_->state.close_done; });
    }

    // Closed and Failed are passed over here, so each caller must look for them itself. The notes
    // outlive a connection, so messages after a reconnect build on the same list.
    void handle_incoming(const Incoming &message) {
        if (message.kind == Incoming::Kind::Text)
            handle_relay_message(message.data, events_, notes_, *owner_);
        else if (message.kind == Incoming::Kind::Binary)
            decode_relay_audio(Bytes(message.data.begin(), message.data.end()), events_);
    }

    // A server's close with an ending code answers true after logging it and reporting the reason.
    bool ended_by_server(const Incoming &message) {
        if (message.kind != Incoming::Kind::Closed) return false;
        if (message.code != 1000 && message.code != 1008 && message.code != 4001) return false;
        relay_log()->info("[tolva/relay] closed by server: {} {}", message.code, message.data);
        end_with(message.data);
        return true;
    }

    // After a write failed. The service may have closed the connection with a reason while audio
    // was going out: the write then fails first and the close reaches the reader a moment later.
    // Reconnecting would lose that reason (and a "superseded" recording would fight the device that
    // took it over), so the reader's last word is awaited. Answers true to reconnect.
    bool reconnect_after_failed_send() {
        // Set once before the loop, so a server that keeps sending messages cannot stretch the
        // wait.
        auto deadline = clock_.deadline_in(kRelayCloseLimit);
        while (true) {
            Incoming message;
            {
                std::unique_lock lock(inbox_->mutex);
                auto &incoming = connection_->state.incoming;
                // No last word came in time, so this is taken for a plain broken connection.
                if (!clock_.wait_until(lock, inbox_->cv, deadline, [&] { return !incoming.empty(); })) {
                    lock.unlock();
                    connection_->cancel();
                    return true;
                }
                message = std::move(incoming.front());
                incoming.pop_front();
            }
            if (ended_by_server(message)) return false;
            if (message.kind == Incoming::Kind::Closed || message.kind == Incoming::Kind::Failed) return true;
            handle_incoming(message);
        }
    }

    // One open connection, from "start" to its end. Answers true to reconnect, false when
    // the task ends.
    bool stream() {
        // The owner token is read afresh for each connection, so a token that changed during the
        // last one is used here.
        if (!send(SendKind::Text, build_start_message(audio_recovery_, echo_cancellation_, owner_->current())))
            return reconnect_after_failed_send();
        // Set once the first start message has gone out, so every later connection announces
        // itself as a recovery. If that first write failed, the next attempt is still an ordinary
        // start.
        audio_recovery_ = true;
        if (paused_) send(SendKind::Text, build_pause_message(true));

        // The spool is emptied before any new command is taken, so the service gets the audio in
        // the order in which it was recorded.
        while (!spool_.empty()) {
            Bytes frame = std::move(spool_.front());
            spool_.pop_front();
            if (!send_frame(frame)) {
                // The frame goes back to the front, which keeps the order. It was taken out just
                // before, so the spool cannot grow past its limit.
                spool_.push_front(std::move(frame));
                return reconnect_after_failed_send();
            }
        }

        // The finish came while no connection was open. It is sent after the spool, so that it
        // follows the last of the sound.
        if (finishing_) {
            send(SendKind::Text, build_finish_message(click_to_finish_ms_));
            clock_.sleep_for(kRelayFinishReadTime);
            close_socket();
            return false;
        }

        while (true) {
            bool command_ready = false, message_ready = false;
            {
                std::unique_lock lock(inbox_->mutex);
                auto &incoming = connection_->state.incoming;
                // There is no deadline: the task sleeps until a message, a command or the
                // program's end wakes it. What is already waiting is still handled before the
                // program's end closes the socket.
                clock_.wait_until(lock, inbox_->cv, platform::kNoDeadline,
                                  [&] { return !incoming.empty() || commands_.ready(); });
                message_ready = !incoming.empty();
                command_ready = commands_.ready();
            }
            if (!message_ready && !command_ready && clock_.waits_ended()) {
                close_socket();
                return false;
            }
            // Neither source may starve the other.
            bool take_message = message_ready && (!command_ready || std::bernoulli_distribution(0.5)(rng_));
            if (take_message) {
                Incoming message;
                {
                    std::lock_guard lock(inbox_->mutex);
                    // The front seen above is still there, because the I/O thread only appends and
                    // this thread alone removes.
                    message = std::move(connection_->state.incoming.front());
                    connection_->state.incoming.pop_front();
                }
                if (ended_by_server(message)) return false;
                if (message.kind == Incoming::Kind::Closed || message.kind == Incoming::Kind::Failed) return true;
                handle_incoming(message);
                continue;
            }

            RelayCommand command;
            // All senders are gone without a Finish, so the service gets one without a click time.
            if (commands_.try_recv(command) != RelayCommandReceiver::Status::Item) {
                finish(std::nullopt);
                return false;
            }
            if (auto *audio = std::get_if<RelayCommand::Audio>(&command.value)) {
                Bytes frame = encode_relay_pcm(audio->chunk.samples, audio->chunk.at_ms);
                if (!send_frame(frame)) {
                    // The frame whose write failed is kept for the next connection. The spool is
                    // empty at this point, so the frame comes before any audio that arrives while
                    // disconnected.
                    spool(std::move(frame));
                    return reconnect_after_failed_send();
                }
            } else if (auto *image = std::get_if<RelayCommand::Image>(&command.value)) {
                // The result is ignored: a lost image is not sent again, and a broken connection
                // shows itself at the next audio frame or message.
                send_frame(encode_relay_image(image->jpeg));
            } else if (auto *pause = std::get_if<RelayCommand::SetPaused>(&command.value)) {
                // Stored before the send, so that if the write fails the next connection repeats
                // the pause right after its start message.
                paused_ = pause->paused;
                if (!send(SendKind::Text, build_pause_message(paused_))) return reconnect_after_failed_send();
            } else if (auto *finish_command = std::get_if<RelayCommand::Finish>(&command.value)) {
                finish(finish_command->click_to_finish_ms);
                return false;
            } else {
                // Stop closes the connection without a finish message and without waiting for last
                // messages.
                close_socket();
                return false;
            }
        }
    }

    // Sends "finish", reads the service's last messages for a while, then closes.
    void finish(std::optional<std::uint64_t> click_to_finish_ms) {
        send(SendKind::Text, build_finish_message(click_to_finish_ms));
        // One deadline covers all the last messages together. The service may close earlier, which
        // ends the reading at once; no Ended event is sent, since this end was asked for.
        auto deadline = clock_.deadline_in(kRelayFinishReadTime);
        while (true) {
            Incoming message;
            {
                std::unique_lock lock(inbox_->mutex);
                auto &incoming = connection_->state.incoming;
                if (!clock_.wait_until(lock, inbox_->cv, deadline, [&] { return !incoming.empty(); })) break;
                message = std::move(incoming.front());
                incoming.pop_front();
            }
            if (message.kind == Incoming::Kind::Closed || message.kind == Incoming::Kind::Failed) break;
            handle_incoming(message);
        }
        close_socket();
    }

    std::string url_;
    RelayCommandReceiver commands_;
    RelayEventSender events_;
    std::shared_ptr<RelayOwnerSlot> owner_;
    bool echo_cancellation_;
    platform::Clock &clock_;

    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    RelayIo io_;
    // Declared after io_ so that it is released first: its socket and resolver refer to the I/O
    // context and must not outlive it.
    std::shared_ptr<Connection> connection_;

    unsigned attempts_ = 0;
    bool audio_recovery_ = false;
    bool paused_ = false;
    bool finishing_ = false;
    std::optional<std::uint64_t> click_to_finish_ms_;
    std::deque<Bytes> spool_;
    std::vector<LiveNote> notes_;

    std::string connect_detail_;
    unsigned refused_status_ = 0;
    std::uint64_t last_attempt_ = 0;
    std::mt19937 rng_;
};

} // namespace

// Blocks until the relay has ended. The task is a local object, so its connection and its I/O
// thread are gone when this returns.
void run_relay(std::string url, RelayCommandReceiver commands, RelayEventSender events,
               std::shared_ptr<RelayOwnerSlot> owner, bool echo_cancellation, RelayOptions options) {
    RelayTask task(std::move(url), std::move(commands), std::move(events), std::move(owner), echo_cancellation,
                   options);
    task.run();
}

namespace {

// Counts the relays from before their thread starts until run_relay has returned, so the program's
// end can wait for their last messages.
struct RunningRelays {
    std::mutex mutex;
    std::condition_variable ended;
    int count = 0;
};

RunningRelays &running_relays() {
    // Never destroyed: a relay may still end while the process exits.
    static auto *relays = new RunningRelays;
    return *relays;
}

} // namespace

bool wait_for_relays_to_end(std::chrono::milliseconds limit) {
    auto &relays = running_relays();
    std::unique_lock lock(relays.mutex);
    // Answers true at once when no relay runs, and false when the limit passes first. It measures
    // real time, not the relay's own clock.
    return relays.ended.wait_for(lock, limit, [&] { return relays.count == 0; });
}

RelayHandle start_relay(std::string url, std::optional<std::string> owner,
                        std::function<void(const std::string &)> on_owner_changed, bool echo_cancellation,
                        RelayEventSender events, RelayOptions options) {
    auto [sender, receiver] = make_channel<RelayCommand>(kRelayCommandCapacity);
    auto slot = std::make_shared<RelayOwnerSlot>();
    // The slot is filled before the thread exists, so no lock is needed here. Afterwards the
    // handle and the relay share it, which is how the recording reads the newest owner token.
    slot->owner = std::move(owner);
    slot->on_owner_changed = std::move(on_owner_changed);
    {
        std::lock_guard lock(running_relays().mutex);
        // Counted here and not in the thread, so a wait that begins right after this call already
        // sees the new relay.
        ++running_relays().count;
    }
    // The thread's work must be copyable; the receiver is not.
    auto commands = std::make_shared<RelayCommandReceiver>(std::move(receiver));
    dedicated_threads().start("relay", [url = std::move(url), commands, events = std::move(events), slot,
                                        echo_cancellation, options]() mutable {
        run_relay(std::move(url), std::move(*commands), std::move(events), std::move(slot), echo_cancellation,
                  options);
        auto &relays = running_relays();
        std::lock_guard lock(relays.mutex);
        --relays.count;
        relays.ended.notify_all();
    });
    return RelayHandle{std::move(sender), std::move(slot)};
}

void relay_send_audio(const RelayCommandSender &commands, RelayCommand command) {
    // Read before the command is moved into the queue, because the moved value should not be
    // looked at afterwards.
    bool audio = std::holds_alternative<RelayCommand::Audio>(command.value);
    if (commands.try_send(std::move(command)) == SendResult::Full && audio)
        relay_log()->debug("[tolva/relay] audio queue full; frame dropped");
}

// Unlike audio, a control command may wait for room, up to the limit. False means that it was not
// queued and the relay will not see it.
bool relay_send_control(const RelayCommandSender &commands, RelayCommand command, std::chrono::milliseconds limit) {
    return commands.send_for(std::move(command), limit) == SendResult::Sent;
}

} // namespace tolva
