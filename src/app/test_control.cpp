/*
 * Lets a test runner drive the program over HTTP when the control variable is set and the service
 * origin is loopback. Start-up listens on a port the system picks, starts a server thread, writes
 * the process id, port and a random token to a control file, and only then begins to accept. Each
 * connection becomes a Session, which reads one request, hands it to the Impl for the token check
 * and the command, and writes one JSON answer. Starting and stopping commands are queued on the
 * app's tasks, while a snapshot or a meeting mark is answered on the server thread itself.
 */
#include "app/test_control.h"

#include "dictation/dictation_session.h" // last_dictation

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/error.hpp>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "state/controller.h"
#include "base/log.h"
#include "jam/jam_picker.h"
#include "jam/jam_start.h"
#include "jam/jam_state.h"
#include "meeting/meeting_run.h"
#include "recording/recording.h"
#include "state/snapshot.h"

namespace tolva {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;

namespace {


std::shared_ptr<spdlog::logger> testctl_log() { return log_target(kTestControlTarget); }

} // namespace

struct TestControlAnswer {
    unsigned status = 200;
    json body;
};

namespace {

TestControlAnswer ok() { return {200, json{{"ok", true}}}; }
TestControlAnswer error(unsigned status, std::string text) { return {status, json{{"error", std::move(text)}}}; }

// Every status goes out with the reason phrase "OK": runners read the number and the body only.
std::string answer_text(const TestControlAnswer &answer) {
    std::string body = compact_json(answer.body);
    return "HTTP/1.1 " + std::to_string(answer.status) + " OK\r\ncontent-type: application/json\r\ncontent-length: " +
           std::to_string(body.size()) + "\r\nconnection: close\r\n\r\n" + body;
}

// Constant time over the expected value, so a near-miss token takes as long as a far miss.
bool token_matches(std::string_view presented, const std::string &expected) {
    // CRYPTO_memcmp reads the same number of bytes from both buffers, so the lengths must be known
    // equal before it is called.
    if (presented.size() != expected.size()) return false;
    return CRYPTO_memcmp(presented.data(), expected.data(), expected.size()) == 0;
}

// The fallback for the state answer when no permissions operation is given. The snapshot holds
// input monitoring as a need, so it is negated here, and a microphone state that is neither
// granted nor denied reads as "Undetermined".
ReportedPermissions permissions_from_snapshot(const Snapshot &s) {
    ReportedPermissions facts;
    facts.accessibility = s.dictation.accessibility;
    facts.input_monitoring = !s.dictation.needs_input_monitoring;
    facts.mic = s.mic_permission == kMicGranted  ? "Granted"
                : s.mic_permission == kMicDenied ? "Denied"
                                                 : "Undetermined";
    facts.screen = s.screen_permission;
    return facts;
}

std::optional<std::uint32_t> window_number(const json &body) {
    if (!body.is_object()) return std::nullopt;
    auto found = body.find("windowId");
    if (found == body.end() || !found->is_number_integer()) return std::nullopt;
    // The parser stores a non-negative integer as unsigned, and is_number_integer accepts both
    // kinds. So 7 is taken here, -7 falls through to the signed branch and is refused, and 7.5 or
    // "7" has already been turned away.
    if (found->is_number_unsigned()) return static_cast<std::uint32_t>(found->get<std::uint64_t>());
    auto value = found->get<std::int64_t>();
    if (value < 0) return std::nullopt;
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(value));
}

std::string os_error(int code) { return std::strerror(code); }

} // namespace


bool is_loopback_origin(std::string_view origin) {
    constexpr std::string_view scheme = "http://";
    if (!origin.starts_with(scheme)) return false;
    auto rest = origin.substr(scheme.size());
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    auto host = authority;
    if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        for (char c : authority.substr(colon + 1))
            if (c < '0' || c > '9') return false;
        host = authority.substr(0, colon);
    }
    return host == "localhost" || host == "127.0.0.1";
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // The high half comes first: 0x3f gives 3 and then 15, so "3f".
        text.push_back(digits[b >> 4]);
        text.push_back(digits[b & 15]);
    }
    return text;
}

std::string control_file_text(std::uint64_t pid, std::uint16_t port, const std::string &token) {
    // An ordered_json writes its keys in the order they are set, where a plain json would sort
    // them by name.
    nlohmann::ordered_json file;
    file["pid"] = pid;
    file["port"] = port;
    file["token"] = token;
    return file.dump();
}

// Writes the text to a temporary file beside the target and renames it into place, so a reader
// polling the path finds either no new file or the whole of it, never half. An error comes back as
// the system's text, with the temporary file removed if it had been created.
std::expected<void, std::string> write_control_file(const std::string &path, const std::string &text) {
    if (path.empty()) return std::unexpected("the path is empty");
    std::string temporary = path + ".tmp";
    // A leftover (or a planted link) is removed, and O_EXCL|O_NOFOLLOW makes sure the file written
    // is the one just created here, readable by its owner only.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::unexpected(os_error(errno));
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error(errno));
    // The code is passed by value because close and unlink may overwrite errno before the message
    // is made.
    auto fail = [&](int code) -> std::expected<void, std::string> {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(os_error(code));
    };
    // The mode given to open is narrowed by the process's umask; this sets it to exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    std::size_t done = 0;
    // A write may take only part of the text, so the loop goes on from the count already written,
    // and a call interrupted by a signal is simply repeated.
    while (done < text.size()) {
        auto n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        done += static_cast<std::size_t>(n);
    }
    int closed = ::close(fd);
    // Cleared before the result is looked at, so that fail does not close the same descriptor
    // twice.
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::rename(temporary.c_str(), path.c_str()) != 0) return fail(errno);
    return {};
}

// ---- the server ----

struct TestControlServer::Impl {
    Impl(App &app, std::string token, TestControlOps ops, TestControlLimits limits)
        : app(app), expected_authorization("Bearer " + std::move(token)), ops(std::move(ops)), limits(limits) {}

    App &app;
    // The whole header value a request must carry, scheme word included, so the comparison is
    // case-sensitive for "Bearer" too.
    const std::string expected_authorization;
    const TestControlOps ops;
    const TestControlLimits limits;

    // Held by pointer so that stop() can destroy it, and with it the waiting sessions, while the
    // rest of the Impl still exists for their destructors to use.
    std::unique_ptr<asio::io_context> io = std::make_unique<asio::io_context>();
    // Keeps the context's run() from returning while there is nothing to do, above all between
    // start() and open().
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::thread thread;
    // Sessions and the accept loop run on the server thread alone.
    std::size_t live = 0;
    // True while an accept is under way. It stops the end of a session from starting a second
    // accept beside the first.
    bool accepting = false;
    std::once_flag stopped;

    void accept_next();
    void session_ended();
    TestControlAnswer handle(std::string_view method, std::string_view target, std::string_view authorization,
                             const json &body);
    TestControlAnswer run_command(const std::string &word, const json &body);
    TestControlAnswer spawn(const std::string &word, const std::function<void(const std::shared_ptr<Controller> &)> &op);
    json state(Controller &ctl);
};

namespace {

// Includes CR and LF, so trimming a header's value also removes its line ending.
constexpr std::string_view kSpace = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool starts_with_ignoring_case(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() &&
           beast::iequals(beast::string_view(line.data(), prefix.size()),
                          beast::string_view(prefix.data(), prefix.size()));
}

// A client that is sent its answer before it has finished sending gets this long to stop, so that
// closing with its bytes unread does not reset the connection under the answer.
constexpr std::chrono::milliseconds kLingerLimit{1000};

// One connection: one request read within the time limit, one answer, then closed. The head is
// read line by line up to a line that is exactly CR LF; a line ending in a bare LF is one more header.
// A head that the client ends by closing its side, or that the time limit ends, is taken as it
// stands: the request is served when it announces no body.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(TestControlServer::Impl &server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), deadline_(socket_.get_executor()) {
        // Counted from construction to destruction rather than to close(), so a closed session
        // whose handlers are still pending holds its place under the connection limit.
        ++server_.live;
    }
    ~Session() { server_.session_ended(); }

    // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
    // object. From here on the pending handlers are what keep the session alive.
    void start() {
        arm(server_.limits.read_timeout);
        read_more();
    }

private:
    // The stages only move forward. Head may go straight to Answer when the head is cut short, and
    // any stage may go to Closed.
    enum class Stage { Head, Body, Answer, Linger, Closed };

    // One deadline at a time: the whole request, then the answer's write, then the linger.
    void arm(std::chrono::milliseconds limit) {
        // Setting a new expiry cancels the wait before it, whose handler then gets an error and
        // does nothing.
        deadline_.expires_after(limit);
        deadline_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->on_deadline();
        });
    }

    void on_deadline() {
        // Past the head, running out of time closes the connection. During the head only the read
        // is cancelled, so that on_bytes can still serve what has come.
        if (stage_ != Stage::Head) return close();
        // The read under way ends with "aborted"; what came of the head by now is taken.
        timed_out_ = true;
        beast::error_code ignored;
        socket_.cancel(ignored);
    }

    void read_more() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            self->on_bytes(ec, n);
        });
    }

    void on_bytes(beast::error_code ec, std::size_t n) {
        // A read that was pending when the session closed still completes, and must not start
        // anything new.
        if (stage_ == Stage::Closed) return;
        received_.append(chunk_.data(), n);
        if (stage_ == Stage::Head && !take_head_lines()) return close();
        const bool ended = ec == asio::error::eof;
        // A reset or another failure: no answer.
        if (ec && !ended && !timed_out_) return close();
        if (stage_ == Stage::Head) {
            if (ended || timed_out_) return head_cut_short(ended);
            return read_more();
        }
        // Checked before the end of the stream, so a client that sends a whole body and closes its
        // side is still answered. With a head of 120 bytes and an announced length of 15, the
        // answer starts once 135 bytes are in; with no length it starts as soon as the head is
        // complete.
        if (received_.size() - *body_start_ >= body_length_) return answer(request_answer());
        // The stream ended or the time ran out before the body is whole: no answer.
        if (ended || timed_out_) return close();
        read_more();
    }

    // The stream ended (`ended`) or the time ran out before the line that ends the head.
    void head_cut_short(bool ended) {
        // At the end of the stream a last line without its line feed still counts; at the time limit it
        // is cut off and does not.
        if (ended && scanned_ < received_.size()) take_line(std::string_view(received_).substr(scanned_));
        // Without a request line there is no request to answer.
        if (!request_line_) return close();
        // Sets an empty body at the end of what was received, because request_answer needs a start
        // position; the command then sees a null body.
        body_start_ = received_.size();
        // Nothing more can arrive: a body announced now is never read.
        if (body_length_ > 0) return close();
        answer(request_answer());
    }

    // False when the head grows beyond its limit.
    bool take_head_lines() {
        for (;;) {
            const auto end = received_.find('\n', scanned_);
            if (end == std::string::npos) break;
            const std::string_view line = std::string_view(received_).substr(scanned_, end + 1 - scanned_);
            scanned_ = end + 1;
            // An empty line ends the head only after a request line. As the very first line it is
            // itself taken as the request line, leaving the method and target empty.
            if (request_line_ && line == "\r\n") {
                body_start_ = scanned_;
                stage_ = Stage::Body;
                break;
            }
            take_line(line);
        }
        // Unfinished lines count as well, so a client that never sends a line feed is stopped too.
        // A head of exactly the limit is accepted.
        const std::size_t head = body_start_ ? *body_start_ : received_.size();
        return head <= server_.limits.max_head_bytes;
    }

    void take_line(std::string_view line) {
        if (!request_line_) {
            request_line_ = true;
            take_request_line(line);
        } else {
            take_header(line);
        }
    }

    void take_request_line(std::string_view line) {
        // Takes the next word off the front of the line, or an empty string when none is left.
        // "POST /record.stop HTTP/1.1" yields "POST" and then "/record.stop"; the version is not
        // looked at.
        const auto word = [&line] {
            const auto first = line.find_first_not_of(kSpace);
            if (first == std::string_view::npos) return std::string{};
            const auto last = std::min(line.find_first_of(kSpace, first), line.size());
            std::string taken(line.substr(first, last - first));
            line.remove_prefix(last);
            return taken;
        };
        method_ = word();
        target_ = word();
    }

    // A later header of the same name replaces an earlier one.
    void take_header(std::string_view line) {
        constexpr std::string_view kLength = "content-length:";
        constexpr std::string_view kAuthorization = "authorization:";
        if (starts_with_ignoring_case(line, kLength))
            body_length_ = announced_body_length(line.substr(kLength.size()), server_.limits.max_body_bytes);
        else if (starts_with_ignoring_case(line, kAuthorization))
            authorization_ = std::string(trimmed(line.substr(kAuthorization.size())));
    }

    TestControlAnswer request_answer() {
        // Exceptions are turned off, so text that is not JSON, including an empty body, gives a
        // discarded value. It becomes null, which commands without parameters ignore.
        json body = json::parse(std::string_view(received_).substr(*body_start_, body_length_), nullptr, false);
        if (body.is_discarded()) body = nullptr;
        try {
            return server_.handle(method_, target_, authorization_, body);
        } catch (const std::exception &e) {
            // Nothing a request does may take the server thread down.
            return error(500, e.what());
        }
    }

    void answer(const TestControlAnswer &reply) {
        stage_ = Stage::Answer;
        // Kept in a member because the asynchronous write reads from this buffer until its handler
        // runs.
        reply_ = answer_text(reply);
        arm(server_.limits.read_timeout);
        asio::async_write(socket_, asio::buffer(reply_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->stage_ == Stage::Closed) return self->close();
            beast::error_code ignored;
            // Closing only the sending side tells the client that the answer is complete, while
            // its remaining bytes can still be read.
            self->socket_.shutdown(tcp::socket::shutdown_send, ignored);
            self->stage_ = Stage::Linger;
            self->arm(kLingerLimit);
            self->linger();
        });
    }

    // Reads what the client still sends, unlooked at, until it closes or the limit passes.
    void linger() {
        socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec || self->stage_ == Stage::Closed) return self->close();
            self->linger();
        });
    }

    // May be called from several handlers in turn; only the first call acts. Cancelling the timer
    // and closing the socket make the pending handlers finish with an error and drop their hold on
    // the session, which then destroys it.
    void close() {
        if (stage_ == Stage::Closed) return;
        stage_ = Stage::Closed;
        beast::error_code ignored;
        deadline_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    TestControlServer::Impl &server_;
    tcp::socket socket_;
    asio::steady_timer deadline_;
    Stage stage_ = Stage::Head;
    bool timed_out_ = false;
    std::array<char, 8192> chunk_{};
    std::string received_;
    // Where the first line not yet taken begins. A line split over two reads is searched again
    // from here once more bytes arrive.
    std::size_t scanned_ = 0;
    bool request_line_ = false;
    std::optional<std::size_t> body_start_;
    std::size_t body_length_ = 0;
    std::string method_, target_, authorization_;
    std::string reply_;
};

} // namespace

// Reads a decimal length with an optional "+". Anything else, such as "-5", "12 3" or a number too
// big for 64 bits, counts as 0, meaning no body. A larger number is cut to the limit: with a limit
// of 100, "250" gives 100.
std::size_t announced_body_length(std::string_view value, std::size_t max_body_bytes) {
    value = trimmed(value);
    if (value.starts_with('+')) value.remove_prefix(1);
    std::uint64_t length = 0;
    const auto [end, failure] = std::from_chars(value.data(), value.data() + value.size(), length);
    if (failure != std::errc() || end != value.data() + value.size()) return 0;
    return static_cast<std::size_t>(std::min<std::uint64_t>(length, max_body_bytes));
}

void TestControlServer::Impl::accept_next() {
    // At the ceiling the next connection stays in the listener's queue; the end of a session resumes.
    accepting = live < limits.max_connections;
    if (!accepting) return;
    acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
        // The new session raises the live count before accept_next compares it with the limit, so
        // this order is what makes the limit hold.
        if (!ec) std::make_shared<Session>(*this, std::move(socket))->start();
        accept_next();
    });
}

// Runs from a session's destructor. During stop() the acceptor is already gone when the last
// sessions are destroyed, so the null check keeps them from starting another accept.
void TestControlServer::Impl::session_ended() {
    --live;
    if (!accepting && acceptor && acceptor->is_open()) accept_next();
}

TestControlAnswer TestControlServer::Impl::handle(std::string_view method, std::string_view target,
                                                  std::string_view authorization, const json &body) {
    // The token is checked first, so a caller without it learns nothing about methods or commands.
    if (!token_matches(authorization, expected_authorization)) return error(401, "unauthorized");
    if (method != "POST") return error(405, "POST only");
    // Drops every leading slash: "/record.start" becomes "record.start". A target of only slashes
    // gives an empty word, which run_command answers as unknown.
    auto word = target.substr(std::min(target.find_first_not_of('/'), target.size()));
    return run_command(std::string(word), body);
}

TestControlAnswer TestControlServer::Impl::spawn(const std::string &word,
                                                 const std::function<void(const std::shared_ptr<Controller> &)> &op) {
    if (!op) return error(400, word + " is not available");
    auto ctl = app.controller();
    if (!ctl) return error(400, "the program is not ready");
    // The task holds its own copies of the operation and the controller and does not refer to this
    // server. The answer goes out once the task is queued, so a slow operation does not hold up
    // other connections.
    app.tasks().spawn([op, ctl] { op(ctl); });
    return ok();
}

TestControlAnswer TestControlServer::Impl::run_command(const std::string &word, const json &body) {
    if (word == "snapshot") {
        auto ctl = app.controller();
        if (!ctl) return error(400, "the program is not ready");
        try {
            return {200, state(*ctl)};
        } catch (const nlohmann::json::exception &e) {
            return error(400, e.what());
        }
    }
    if (word == "record.start") return spawn(word, ops.record_start);
    if (word == "record.stop") return spawn(word, ops.record_stop);
    if (word == "record.discard") return spawn(word, ops.record_discard);
    if (word == "record.pause") return spawn(word, ops.record_pause);
    if (word == "record.resume") return spawn(word, ops.record_resume);
    if (word == "jam.open") return spawn(word, ops.jam_open);
    if (word == "jam.stop") return spawn(word, ops.jam_stop);
    if (word == "jam.start") {
        auto window = window_number(body);
        if (!window) return error(400, "windowId is required");
        // Must be checked here: the lambda handed to spawn is never empty, so the check in spawn
        // would not notice a missing jam_start.
        if (!ops.jam_start) return error(400, word + " is not available");
        auto start = ops.jam_start;
        return spawn(word, [start, w = *window](const std::shared_ptr<Controller> &ctl) { start(ctl, w); });
    }
    if (word == "meeting.start") return spawn(word, ops.meeting_start);
    if (word == "meeting.stop") return spawn(word, ops.meeting_stop);
    // Not queued like the other meeting commands, because its answer carries the operation's own
    // result in "ok".
    if (word == "meeting.mark") {
        if (!ops.meeting_mark) return error(400, word + " is not available");
        auto ctl = app.controller();
        if (!ctl) return error(400, "the program is not ready");
        return {200, json{{"ok", ops.meeting_mark(*ctl)}}};
    }
    if (word == "dictate.start" || word == "dictate.stop") return ok();
    return error(400, "unknown command " + word);
}

// Builds the answer to "snapshot". Parts without a source still appear: jamRun and lastDictation
// as null, and jamPicking as false when the app has no surfaces.
json TestControlServer::Impl::state(Controller &ctl) {
    Snapshot snapshot = ctl.current_snapshot();
    ReportedPermissions facts = ops.permissions ? ops.permissions(ctl) : permissions_from_snapshot(snapshot);
    json out;
    out["jamPicking"] = app.surfaces != nullptr && app.surfaces->jam_picker_open();
    out["jamRun"] = ops.jam_run ? ops.jam_run(ctl) : json(nullptr);
    auto dictation = last_dictation();
    out["lastDictation"] = dictation ? json(*dictation) : json(nullptr);
    out["permissions"] = json{{"accessibility", facts.accessibility},
                              {"inputMonitoring", facts.input_monitoring},
                              {"mic", facts.mic},
                              {"screen", facts.screen}};
    out["snapshot"] = snapshot_to_value(snapshot);
    return out;
}

TestControlServer::TestControlServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TestControlServer::~TestControlServer() { stop(); }

std::expected<std::unique_ptr<TestControlServer>, std::string>
TestControlServer::listen(App &app, std::string token, TestControlOps ops, TestControlLimits limits,
                          const std::string &address) {
    auto impl = std::make_unique<Impl>(app, std::move(token), std::move(ops), limits);
    beast::error_code ec;
    auto ip = asio::ip::make_address(address, ec);
    if (ec) return std::unexpected(ec.message());
    // Declared after the Impl, so on an early return it is destroyed before the io_context it
    // belongs to.
    auto acceptor = std::make_unique<tcp::acceptor>(*impl->io);
    // Port 0 lets the system choose a free port, which port() reads back. Once listen succeeds
    // clients can connect, but they wait in the queue until open().
    tcp::endpoint endpoint(ip, 0);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ec.message());
    impl->acceptor = std::move(acceptor);
    return std::unique_ptr<TestControlServer>(new TestControlServer(std::move(impl)));
}

std::uint16_t TestControlServer::port() const {
    if (!impl_->acceptor) return 0;
    beast::error_code ec;
    auto endpoint = impl_->acceptor->local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::expected<void, std::string> TestControlServer::start() {
    // Must come before the thread starts: with no guard and no accept pending, run() would return
    // at once and the thread would end.
    impl_->work.emplace(impl_->io->get_executor());
    try {
        impl_->thread = std::thread([io = impl_->io.get()] {
            pthread_setname_np(pthread_self(), "tolva-testctl");
            io->run();
        });
    } catch (const std::system_error &e) {
        impl_->work.reset();
        return std::unexpected(std::string(e.what()));
    }
    return {};
}

void TestControlServer::open() {
    // Posted rather than called, because the live count and the accepting flag belong to the
    // server thread.
    asio::post(*impl_->io, [impl = impl_.get()] { impl->accept_next(); });
}

// The order matters. Stopping the context lets run() return, and after the join this thread alone
// touches the sessions and the acceptor. The acceptor goes before the context it was made from. It
// must not be called on the server thread, which would then be joining itself.
void TestControlServer::stop() {
    std::call_once(impl_->stopped, [impl = impl_.get()] {
        impl->io->stop();
        if (impl->thread.joinable()) impl->thread.join();
        beast::error_code ignored;
        impl->acceptor->close(ignored);
        impl->acceptor.reset();
        impl->work.reset();
        // Destroys the sessions still waiting, which close their connections.
        impl->io.reset();
    });
}

// ---- start-up ----

namespace {

// Keeps an unset variable apart from an empty one. An empty value goes on through start-up until
// write_control_file refuses it with "the path is empty", and the server is stopped.
std::optional<std::string> raw_env(const char *name) {
    const char *value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::optional<std::string> make_token() {
    unsigned char bytes[kTestControlTokenBytes];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
    return hex_lower(bytes);
}

} // namespace

// Each failure logs a warning and returns with test control off; the program itself runs on. Until
// the app takes ownership in the last step, the local shared_ptr holds the server, so an early
// return destroys and thereby stops it.
void start_test_control(App &app, const std::shared_ptr<Controller> &ctl, TestControlStart how) {
    auto path = how.env ? how.env(kTestControlVariable) : raw_env(kTestControlVariable);
    if (!path) return;
    auto log = testctl_log();
    std::string origin = ctl->current_snapshot().server;
    if (!is_loopback_origin(origin)) {
        log->warn("[tolva/testctl] TOLVA_TEST_CONTROL is set but the server is not a loopback origin; staying off");
        return;
    }
    // A control file left by an earlier run would point the runner at a server that is gone.
    if (!path->empty()) ::unlink(path->c_str());

    auto token = make_token();
    if (!token) {
        log->warn("[tolva/testctl] cannot listen: no random token could be made");
        return;
    }
    auto server = TestControlServer::listen(app, *token, std::move(how.ops), how.limits, how.listen_address);
    if (!server) {
        log->warn("[tolva/testctl] cannot listen: {}", server.error());
        return;
    }
    std::shared_ptr<TestControlServer> running(std::move(*server));
    if (auto started = running->start(); !started) {
        log->warn("[tolva/testctl] cannot listen: {}", started.error());
        return;
    }
    std::uint16_t port = running->port();
    // Written after the port is known and before connections are accepted. A runner that reads the
    // file at once and connects simply waits in the listener's queue.
    auto written = write_control_file(*path, control_file_text(static_cast<std::uint64_t>(::getpid()), port, *token));
    if (!written) {
        log->warn("[tolva/testctl] cannot write {}: {}", *path, written.error());
        running->stop();
        return;
    }
    // Set before open(), so that it already holds when the first command is handled.
    app.test_control_on.store(true);
    log->info("[tolva/testctl] on, 127.0.0.1:{}, server {}", port, origin);
    running->open();
    app.manage(std::move(running));
}

// Binds the command words to the program's own flows. It sets no permissions operation; while that
// is empty, the state answer takes the permissions from the snapshot.
TestControlOps program_test_control_ops() {
    TestControlOps ops;
    ops.record_start = [](const std::shared_ptr<Controller> &ctl) { begin_recording(ctl); };
    ops.record_stop = stop_or_cancel;
    // A spawned command's answer does not wait for its outcome; the runner reads the state.
    ops.record_discard = [](const std::shared_ptr<Controller> &ctl) { (void)discard_active_recording(ctl); };
    ops.record_pause = [](const std::shared_ptr<Controller> &ctl) { (void)pause_recording(ctl); };
    ops.record_resume = [](const std::shared_ptr<Controller> &ctl) { (void)resume_after_pause(ctl); };
    ops.meeting_start = [](const std::shared_ptr<Controller> &ctl) { (void)start_meeting_flow(ctl); };
    ops.meeting_stop = user_stop_meeting;
    ops.meeting_mark = mark_meeting_moment;
    ops.jam_open = open_jam_picker;
    ops.jam_stop = toggle_jam;
    ops.jam_start = jam_start;
    ops.jam_run = [](Controller &ctl) -> json {
        auto rec = ctl.recording();
        // Null tells the runner that no Jam is running, whether there is no recording at all or
        // one without a Jam.
        if (!rec || !rec->jam) return nullptr;
        return json{{"echoCancelled", rec->jam->echo_cancelled()},
                    {"engine", rec->jam->engine_held()},
                    {"window", rec->jam->window.window_id}};
    };
    return ops;
}

} // namespace tolva
