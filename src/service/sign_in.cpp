/*
 * Signs the user in through the browser, with a callback on the loopback address and a PKCE code
 * exchange. begin_sign_in opens the listener first, since its port goes into the URL, and then
 * opens the browser. run_sign_in, on a spawned task, waits for the callback, trades the code and
 * the verifier for a token, stores it and publishes the account. The state ties a callback to this
 * sign-in, and the verifier shows the service that the code is redeemed by whoever sent the
 * challenge. Sockets belong to movable objects that close them when destroyed.
 */
#include "service/sign_in.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "base/log_targets.h"
#include "base/strict_json.h"
#include "service/token_store.h"
#include "base/utf8.h"

namespace tolva {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string base64url(const unsigned char *data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string text;
    // The exact unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
    text.reserve((size * 4 + 2) / 3);
    for (std::size_t i = 0; i < size; i += 3) {
        // Three bytes fill 24 bits, read out as four groups of six. At the end, absent bytes count
        // as zero and their characters are left out, with no "=" padding: the single byte FF gives
        // "_w".
        std::uint32_t chunk = std::uint32_t(data[i]) << 16;
        if (i + 1 < size) chunk |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < size) chunk |= data[i + 2];
        text += alphabet[(chunk >> 18) & 63];
        text += alphabet[(chunk >> 12) & 63];
        if (i + 1 < size) text += alphabet[(chunk >> 6) & 63];
        if (i + 2 < size) text += alphabet[chunk & 63];
    }
    return text;
}

std::string system_error_text(int error) { return std::strerror(error); }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// application/x-www-form-urlencoded: "+" is a space, %XX a byte; a broken escape stays as it is.
std::string form_decode(std::string_view text) {
    std::string decoded;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            // The bound on i + 2 keeps both digits inside the text, so a trailing "%4" is copied
            // unchanged. "%2F" gives 2 * 16 + 15 = 47, a slash, and the extra step of 2 together
            // with the loop's own passes all three characters.
            decoded += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

// The pairs of a query; for a repeated name the last value wins.
std::map<std::string, std::string> query_pairs(std::string_view query) {
    std::map<std::string, std::string> pairs;
    std::size_t start = 0;
    // The last piece sets start to size + 1, which ends the loop. An empty query runs it once,
    // with an empty piece that is skipped.
    while (start <= query.size()) {
        auto end = query.find('&', start);
        if (end == std::string_view::npos) end = query.size();
        auto piece = query.substr(start, end - start);
        if (!piece.empty()) {
            auto equals = piece.find('=');
            // The split comes before the decoding, so an escaped "=" or "&" stays part of its name
            // or value. Without "=", equals is npos and substr takes the whole piece as the name,
            // with an empty value.
            auto name = form_decode(piece.substr(0, equals));
            auto value = equals == std::string_view::npos ? std::string() : form_decode(piece.substr(equals + 1));
            pairs[name] = value;
        }
        start = end + 1;
    }
    return pairs;
}

struct CallbackTarget {
    std::string path;
    std::string query;
};

// The target read as a URL on the listener's address; none when it does not parse.
std::optional<CallbackTarget> parse_target(const std::string &target) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url) return std::nullopt;
    auto full = "http://127.0.0.1" + target;
    if (curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::string {
        char *value = nullptr;
        // A part that the URL lacks, such as the query, is reported as an error and becomes an
        // empty string. A returned value belongs to the caller, hence the curl_free below.
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return {};
        std::string text(value);
        curl_free(value);
        return text;
    };
    auto host = part(CURLUPART_HOST);
    if (host != "127.0.0.1") return std::nullopt;
    return CallbackTarget{part(CURLUPART_PATH), part(CURLUPART_QUERY)};
}

void close_fd(int &fd) {
    if (fd >= 0) ::close(fd);
    // The -1 makes a second call do nothing, so a descriptor number that the system has since
    // given out again is not closed by mistake.
    fd = -1;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE could
        // end the program. send may take only part of the bytes, so the loop goes on with the
        // rest, and an error other than EINTR drops them.
        auto sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            if (sent < 0 && errno == EINTR) continue;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// The request line of one connection, or none when it has to be dropped.
std::optional<std::string> read_request_line(int fd, Clock::time_point read_deadline) {
    std::string collected;
    std::array<char, 512> chunk{};
    for (;;) {
        // Each recv gets only what is left of the one deadline, so a client sending byte by byte
        // cannot stretch it. With 2.5 s left the time-out is 2 s and 500000 µs. Zero must not get
        // as far as setsockopt, where it would mean waiting without limit.
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(read_deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        timeval timeout{static_cast<time_t>(left.count() / 1'000'000), static_cast<suseconds_t>(left.count() % 1'000'000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        auto got = ::recv(fd, chunk.data(), chunk.size(), 0);
        if (got <= 0) return std::nullopt; // end of stream, a time-out or an error
        std::string_view piece(chunk.data(), static_cast<std::size_t>(got));
        auto line_feed = piece.find('\n');
        if (line_feed == std::string_view::npos) {
            collected.append(piece);
            if (collected.size() > 8192) return std::nullopt;
            continue;
        }
        // Only the text before the line feed is kept, and the headers are not interpreted. A "\r"
        // may remain at the end; second_word counts it as white space.
        collected.append(piece.substr(0, line_feed));
        if (collected.size() > 8192 || !valid_utf8(collected)) return std::nullopt;
        return collected;
    }
}

// "GET /callback?state=a HTTP/1.1" gives "/callback?state=a". A line with fewer than two words
// gives an empty string, which parse_target reads as the path "/".
std::string second_word(const std::string &line) {
    std::size_t at = 0;
    auto skip_space = [&] {
        while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    };
    auto skip_word = [&] {
        while (at < line.size() && !std::isspace(static_cast<unsigned char>(line[at]))) ++at;
    };
    skip_space();
    skip_word();
    skip_space();
    auto start = at;
    skip_word();
    return line.substr(start, at - start);
}

} // namespace

std::string random_base64(std::size_t bytes) {
    std::vector<unsigned char> data(bytes);
    if (bytes > 0 && RAND_bytes(data.data(), static_cast<int>(bytes)) != 1) std::abort(); // no safe fallback exists
    return base64url(data.data(), data.size());
}

std::string pkce_challenge(std::string_view verifier) {
    // The hash is taken over the verifier's text as it is later sent, not over the random bytes
    // behind it. The 32-byte digest becomes 43 characters.
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char *>(verifier.data()), verifier.size(), digest.data());
    return base64url(digest.data(), digest.size());
}

std::string sign_in_browser_url(std::string_view origin, std::uint16_t port, std::string_view state,
                                std::string_view challenge) {
    // The parts are joined without escaping, so state and challenge must already be fit for a URL,
    // as base64url text is. The origin must come without a trailing slash.
    return std::string(origin) + "/desktop/signin?port=" + std::to_string(port) + "&state=" + std::string(state) +
           "&challenge=" + std::string(challenge);
}

const std::string_view kSignedInMessage =
    "<p style=\"font-weight:600;margin:16px 0 4px\">Tolva is signed in.</p>\n"
    "<p style=\"color:#8b9099;margin:0\">You can close this tab and click the tray icon.</p>";
const std::string_view kDidNotMatchMessage =
    "<p style=\"margin:16px 0 0\">That sign-in did not match. Start again from the tray.</p>";
const std::string_view kNotFinishedMessage =
    "<p style=\"margin:16px 0 0\">Tolva could not finish signing in. Start again from the tray.</p>";

std::string sign_in_page(std::string_view message) {
    static constexpr std::string_view logo =
        "<svg width=\"56\" height=\"56\" viewBox=\"0 0 100 100\" role=\"img\" aria-label=\"Tolva\">"
        "<rect x=\"6\" y=\"6\" width=\"88\" height=\"88\" rx=\"24\" fill=\"#f2f3f4\"/>"
        "<rect x=\"28\" y=\"30\" width=\"44\" height=\"12\" rx=\"6\" fill=\"#0c0c0e\"/>"
        "<rect x=\"44\" y=\"30\" width=\"12\" height=\"42\" rx=\"6\" fill=\"#0c0c0e\"/>"
        "</svg>";
    std::string page = "<!doctype html><meta charset=\"utf-8\"><title>Tolva</title>\n"
                       "<body style=\"margin:0;height:100vh;display:grid;place-items:center;background:#0c0c0e;"
                       "color:#f2f3f4;font:15px -apple-system,system-ui,sans-serif\">\n"
                       "<div style=\"text-align:center\">";
    page += logo;
    page += message;
    page += "</div></body>";
    return page;
}

std::string callback_answer(unsigned status, std::string_view page) {
    // A 404 ignores the page. Below, every status other than 200 is written as 400, and
    // content-length counts bytes, not characters.
    if (status == 404) return "HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n";
    std::string head = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    head += "content-type: text/html; charset=utf-8\r\ncontent-length: " + std::to_string(page.size()) +
            "\r\nconnection: close\r\n\r\n";
    return head + std::string(page);
}

std::expected<CallbackListener, std::string> CallbackListener::open() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(system_error_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Bound to the loopback address, the listener can be reached only from this computer.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        // The text is taken before close, which may overwrite errno.
        auto text = system_error_text(errno);
        ::close(fd);
        return std::unexpected(text);
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        auto text = system_error_text(errno);
        ::close(fd);
        return std::unexpected(text);
    }
    return CallbackListener(fd, ntohs(address.sin_port));
}

CallbackListener::CallbackListener(CallbackListener &&other) noexcept : fd_(other.fd_), port_(other.port_) {
    // Without this the moved-from object would close the socket that the new one now owns.
    other.fd_ = -1;
}

CallbackListener &CallbackListener::operator=(CallbackListener &&other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
        port_ = other.port_;
    }
    return *this;
}

CallbackListener::~CallbackListener() { close_fd(fd_); }

BrowserConnection::BrowserConnection(BrowserConnection &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

BrowserConnection &BrowserConnection::operator=(BrowserConnection &&other) noexcept {
    if (this != &other) {
        close_fd(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

BrowserConnection::~BrowserConnection() { close_fd(fd_); }

// Answers at most once, because the socket is closed afterwards and a second call stops at the
// first check. A connection destroyed unanswered is just closed.
void BrowserConnection::answer(unsigned status, std::string_view page) {
    if (fd_ < 0) return;
    send_all(fd_, callback_answer(status, page));
    close_fd(fd_);
}

std::expected<CallbackCode, std::string> serve_sign_in_callback(const CallbackListener &listener, std::string_view state,
                                                                const CallbackLimits &limits) {
    // With a non-blocking listener, accept4 returns at once when nobody is waiting, and the loop
    // can look at the deadline and at abandoned between polls.
    int flags = ::fcntl(listener.fd(), F_GETFL);
    if (flags < 0 || ::fcntl(listener.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(system_error_text(errno));
    auto deadline = Clock::now() + limits.deadline;

    for (;;) {
        // Checked before each accept, not while a request is read, so the wait can run past the
        // deadline by up to one read_limit.
        if (Clock::now() >= deadline || (limits.abandoned && limits.abandoned()))
            return std::unexpected(std::string(kTimedOut));
        int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
                std::this_thread::sleep_for(limits.poll);
                continue;
            }
            return std::unexpected(system_error_text(errno));
        }
        // From here the connection owns fd, and each continue below closes it through the
        // destructor.
        BrowserConnection connection(fd);
        // read_request_line needs a blocking socket for its receive time-out to work. Some systems
        // let an accepted socket inherit O_NONBLOCK from the listener, and recv would then give up
        // at once.
        if (int accepted = ::fcntl(fd, F_GETFL); accepted >= 0) ::fcntl(fd, F_SETFL, accepted & ~O_NONBLOCK);

        auto line = read_request_line(fd, Clock::now() + limits.read_limit);
        if (!line) continue; // dropped without an answer
        auto target = parse_target(second_word(*line));
        if (!target) continue;
        if (target->path != "/callback") {
            connection.answer(404, "");
            continue;
        }
        auto pairs = query_pairs(target->query);
        auto given_state = pairs.find("state");
        // A wrong or absent state gets a 400 and the wait goes on, so a stale tab cannot end the
        // sign-in that is under way.
        if (given_state == pairs.end() || given_state->second != state) {
            connection.answer(400, sign_in_page(kDidNotMatchMessage));
            continue;
        }
        auto code = pairs.find("code");
        // The state matched, so this is the browser's reply to this sign-in. Without a code there
        // is nothing to exchange, and the wait ends.
        if (code == pairs.end()) {
            connection.answer(200, sign_in_page(kDidNotMatchMessage));
            return std::unexpected(std::string(kLinkDidNotMatch));
        }
        // The connection is handed over unanswered; the caller answers it once the exchange has
        // been decided.
        return CallbackCode{code->second, std::move(connection)};
    }
}

std::expected<TokenGrant, ApiError> read_token_grant(std::string_view body) {
    static const JsonShape shape = JsonShape::object({{"token", JsonShape::value()}, {"user", user_info_shape()}});
    auto document = parse_strict_json(body, shape);
    if (!document) return std::unexpected(decoding_error(document.error()));
    ObjectReader reader(*document);
    TokenGrant grant;
    grant.token = reader.text("token");
    if (auto user = reader.member("user", true)) grant.user = read_user_info(*user, reader);
    // The user is read through the same reader, so this check covers its fields as well as the
    // token.
    if (!reader.ok()) return std::unexpected(decoding_error(*reader.error()));
    return grant;
}

std::expected<TokenGrant, ApiError> exchange_sign_in_code(const ApiClient &api, const std::string &code,
                                                          const std::string &verifier, const std::string &device_label) {
    nlohmann::ordered_json body = {{"code", code}, {"verifier", verifier}, {"deviceLabel", device_label}};
    // No token exists yet, so the call goes without authorization; the code and the verifier take
    // its place.
    auto answer = api.call(ApiCall{"POST", "/api/desktop/token", 20s, Auth::None, std::nullopt, body.dump(), "application/json"});
    if (!answer) return std::unexpected(answer.error());
    return read_token_grant(answer->body);
}

std::string device_label(const std::optional<std::string> &computer_name) {
    // The label goes into a JSON body, and nlohmann's dump throws on text that is not UTF-8. A
    // name of nothing but white space also ends as "Computer", while "  den " becomes "den".
    if (!computer_name || !valid_utf8(*computer_name)) return "Computer";
    auto text = std::string_view(*computer_name);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text.empty() ? "Computer" : std::string(text);
}

std::optional<PendingSignIn> begin_sign_in(AccountHost &host) {
    // A sign-in under way makes a second one return without opening a browser. The flag is set
    // only at the end of this function, so a listener that fails to open leaves it untouched.
    if (host.signing_in()) return std::nullopt;
    auto origin = host.server();
    auto listener = CallbackListener::open();
    if (!listener) {
        log_error(kAppTarget, "[tolva/auth] {}", listener.error());
        return std::nullopt;
    }
    // 24 bytes become 32 characters and 48 become 64, within the 43 to 128 that PKCE allows for a
    // verifier.
    auto state = random_base64(24);
    auto verifier = random_base64(48);
    auto url = sign_in_browser_url(trim_origin(origin), listener->port(), state, pkce_challenge(verifier));
    // The listener already accepts connections by now, so a callback that comes before the task
    // runs waits in its queue.
    host.open_in_browser(url);
    host.publish_signing_in(true);
    return PendingSignIn{std::move(state), std::move(verifier), std::move(url), std::move(*listener), std::move(origin)};
}

namespace {

void sign_in_failed(AccountHost &host, std::string_view sentence) {
    log_warn(kAppTarget, "[tolva/auth] sign-in did not finish: {}", sentence);
    host.publish_signing_in(false);
}

} // namespace

void run_sign_in(AccountHost &host, PendingSignIn pending, const CallbackLimits &limits) {
    auto callback = serve_sign_in_callback(pending.listener, pending.state, limits);
    if (!callback) return sign_in_failed(host, callback.error());

    auto label = device_label(host.computer_name());
    auto grant = exchange_sign_in_code(current_api_client(host), callback->code, pending.verifier, label);
    // The browser learns the outcome only now, so its page never claims a sign-in that failed.
    if (!grant) {
        callback->browser.answer(200, sign_in_page(kNotFinishedMessage));
        return sign_in_failed(host, grant.error().message);
    }
    callback->browser.answer(200, sign_in_page(kSignedInMessage));

    // The token is stored under the origin read when the sign-in began. The outbox is woken last,
    // when the token is already set for its work to use.
    store_token(host.keyring(), pending.origin, grant->token);
    host.set_token(grant->token);
    host.publish_signed_in(grant->user);
    host.wake_outbox();
}

void sign_in(const std::shared_ptr<AccountHost> &host, const CallbackLimits &limits) {
    auto pending = begin_sign_in(*host);
    if (!pending) return;
    // std::function needs a callable that can be copied, but the listener inside PendingSignIn can
    // only be moved, so the lambda holds it through a shared pointer. The task moves the contents
    // out and must therefore run only once.
    auto shared = std::make_shared<PendingSignIn>(std::move(*pending));
    host->spawn([host, shared, limits] { run_sign_in(*host, std::move(*shared), limits); });
}

} // namespace tolva
