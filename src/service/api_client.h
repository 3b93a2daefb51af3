// The client of the Tolva service: every HTTP call of the program goes through an ApiClient (origin, bearer
// token, its own HTTP client), and every failure becomes an ApiError carrying the sentence a user sees.
// Calls block the calling thread (they run on the task pool); each carries its own deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva {

// A failed service call: no usable answer (Transport), or an answer outside 200..299 (Status).
struct ApiError {
    enum class Kind { Transport, Status };
    Kind kind = Kind::Transport;
    std::uint16_t status = 0; // Status only
    std::string code;         // Status only: the answer's JSON "error" member, "" when none
    std::string message;      // the user sentence; also the error's text form

    static ApiError transport(std::string message) { return {Kind::Transport, 0, "", std::move(message)}; }
    bool is_status(std::uint16_t value) const { return kind == Kind::Status && status == value; }
    const std::string &text() const { return message; }
};

// The service answers with small JSON documents; a longer answer is refused rather than held.
inline constexpr std::size_t kMaxAnswerBytes = 16 << 20;

struct HttpRequest {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds deadline{0}; // covers connecting, sending and the whole answer
    // A request for a stop abandons the transfer at once (a Transport error).
    std::stop_token stop;
    // An answer body longer than this ends the transfer (a Transport error).
    std::uint64_t max_answer_bytes = kMaxAnswerBytes;
    // When set, the body goes here piece by piece instead of into HttpResponse::body; false ends the
    // transfer (a Transport error). Exceptions thrown here count as false.
    std::function<bool(std::string_view)> body_sink;
};

struct HttpResponse {
    std::uint16_t status = 0;
    std::string body;
};

struct HttpOptions {
    // Tests shorten every deadline to this; the program leaves it empty.
    std::optional<std::chrono::milliseconds> deadline_limit;
    // Tests see each request (with its nominal deadline) before it is sent.
    std::function<void(const HttpRequest &)> observe;
};

// One HTTP client per API handle; its requests share connections. Safe to use from several threads.
class HttpClient {
public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    // An answer of any status, or a Transport error (see transport_error).
    std::expected<HttpResponse, ApiError> send(const HttpRequest &request) const;

private:
    struct Shared;
    HttpOptions options_;
    std::unique_ptr<Shared> shared_;
};

inline constexpr std::string_view kUserAgent = "TolvaForMac/0.1.12";

// How a call authorises itself.
enum class Auth {
    None,   // no Authorization, no relay owner
    Bearer, // Authorization when a token is held
    Owner,  // Authorization when a token is held, and x-tolva-relay-owner when an owner is given
};

// One service call, built by the endpoint functions.
struct ApiCall {
    std::string method;
    std::string path; // with its query, appended to the origin as it is
    std::chrono::milliseconds deadline{0};
    Auth auth = Auth::Bearer;
    std::optional<std::string> owner;
    std::optional<std::string> body;
    std::string content_type; // set with a body
};

// The service API handle.
struct ApiClient {
    std::string origin; // without trailing "/"
    std::optional<std::string> token;
    std::shared_ptr<HttpClient> http;

    // Sends the call; any status comes back as an answer. The call is taken by value so that a body
    // handed in as a temporary goes out without a copy.
    std::expected<HttpResponse, ApiError> send(ApiCall call) const;
    // Sends the call and passes the answer through check_answer.
    std::expected<HttpResponse, ApiError> call(ApiCall call) const;
};

ApiClient new_api_client(std::string_view origin, std::optional<std::string> token, HttpOptions options = {});

// The origin with every trailing "/" removed.
std::string trim_origin(std::string_view origin);

// Adds the bearer header when the handle holds a token, and the relay-owner header when one is given.
void authorize(HttpRequest &request, const ApiClient &api, const std::optional<std::string> &owner);

// A 2xx answer comes back untouched; any other becomes a Status error with its user sentence.
std::expected<HttpResponse, ApiError> check_answer(HttpResponse response);

// The sentence for a failure without an answer: a time-out, a failure to connect, or the client's own text.
enum class TransportFailure { TimedOut, Connect, Other };
ApiError transport_error(TransportFailure failure, std::string client_text);

// A body that could not be decoded into the record a call expects.
ApiError decoding_error(std::string_view detail);

} // namespace tolva
