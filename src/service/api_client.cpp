/*
 * Sends HTTP requests through libcurl and turns each outcome into a response or an ApiError with a
 * sentence to show. ApiClient::call hands over to ApiClient::send, which joins origin and path and
 * adds the authorization; HttpClient::send then runs the transfer on a handle of its own, and
 * check_answer turns a status outside 200 to 299 into an error. Handles of one client share the
 * connection and DNS caches in Shared, which also remembers the last failure reason logged.
 * Transfers that fail before a complete answer go through classify and transport_error instead.
 */
#include "service/api_client.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "base/log.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <new>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/json_shape.h"

namespace tolva {

namespace {

constexpr std::string_view kApiTarget = "tolva_app_lib::api";

// libcurl's global set-up has to come before its other calls; call_once makes clients created at
// the same moment wait for it.
void curl_global() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Where an answer's body goes, and why taking it ended the transfer.
struct BodyTarget {
    enum class Failure { None, TooLong, NoMemory, Refused };
    const HttpRequest *request = nullptr;
    std::string *body = nullptr;
    std::uint64_t received = 0;
    Failure failure = Failure::None;
};

// libcurl is C: nothing may be thrown through it. Any failure here ends the transfer instead (a
// count other than the one given is libcurl's sign of a failed write).
size_t take_body(char *data, size_t size, size_t count, void *target) noexcept {
    auto &to = *static_cast<BodyTarget *>(target);
    const size_t n = size * count;
    // With a limit of 100 and 90 bytes received, a chunk of 20 exceeds the 10 left and ends the
    // transfer. The min keeps the unsigned subtraction from wrapping round.
    if (n > to.request->max_answer_bytes - std::min(to.received, to.request->max_answer_bytes)) {
        to.failure = BodyTarget::Failure::TooLong;
        return 0;
    }
    try {
        // With a sink the chunks go there alone and the response's body stays empty. A sink that
        // returns false ends the transfer as Refused.
        if (to.request->body_sink) {
            if (!to.request->body_sink(std::string_view(data, n))) {
                to.failure = BodyTarget::Failure::Refused;
                return 0;
            }
        } else {
            to.body->append(data, n);
        }
    } catch (const std::bad_alloc &) {
        to.failure = BodyTarget::Failure::NoMemory;
        return 0;
    } catch (...) {
        to.failure = BodyTarget::Failure::Refused;
        return 0;
    }
    to.received += n;
    return n;
}

std::string body_failure_text(const BodyTarget &target) {
    switch (target.failure) {
    case BodyTarget::Failure::TooLong:
        return "the answer is longer than " + std::to_string(target.request->max_answer_bytes) + " bytes";
    case BodyTarget::Failure::NoMemory:
        return "out of memory while taking the answer";
    case BodyTarget::Failure::Refused:
    case BodyTarget::Failure::None:
        break;
    }
    return "the answer could not be stored";
}

// Called by libcurl about once a second and on every chunk; non-zero ends the transfer.
int abandon_when_stopped(void *stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    return static_cast<const std::stop_token *>(stop)->stop_requested() ? 1 : 0;
}

// A carriage return or line feed in a value would begin a new header line. Tab is allowed, and so
// are bytes from 0x80 up, which is why the character is taken as unsigned: as negative numbers
// they would fail the test against 0x20.
bool valid_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// Name lookup, connection and certificate failures are put together because they lead to the same
// sentence. Whatever falls under Other is shown with libcurl's own text.
TransportFailure classify(CURLcode code) {
    switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
        return TransportFailure::TimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return TransportFailure::Connect;
    default:
        return TransportFailure::Other;
    }
}

// The client trusts what OpenSSL's defaults trust, as the relay does: the system's store, or the files
// named by SSL_CERT_FILE and SSL_CERT_DIR, through which a person adds a private authority. libcurl
// alone reads neither.
CURLcode trust_openssl_defaults(CURL *, void *tls, void *) noexcept {
    return SSL_CTX_set_default_verify_paths(static_cast<SSL_CTX *>(tls)) == 1 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

void use_openssl_trust(CURL *curl) {
    // A libcurl built on another TLS library refuses the hook and keeps its own store.
    if (curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &trust_openssl_defaults) != CURLE_OK) return;
    // Cleared only once the hook is accepted, so that libcurl's built-in paths are not loaded
    // beside OpenSSL's defaults.
    curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
}

// Used for logging, so that query values stay out of the log. With no "?" find gives npos and the
// whole address is kept.
std::string without_query(const std::string &url) { return url.substr(0, url.find('?')); }

// Owns one transfer's handle and header list. libcurl does not copy the list, so it has to live
// until the transfer is over.
struct EasyHandle {
    CURL *handle = curl_easy_init();
    curl_slist *headers = nullptr;
    ~EasyHandle() {
        curl_slist_free_all(headers);
        if (handle) curl_easy_cleanup(handle);
    }
    void add_header(const std::string &line) { headers = curl_slist_append(headers, line.c_str()); }
};

} // namespace

// The connection cache and DNS cache the requests of one client share, with the locks libcurl asks for,
// and the failure reason the client told last.
struct HttpClient::Shared {
    CURLSH *share = nullptr;
    // One mutex for each kind of shared data, indexed by curl_lock_data, so that a DNS lookup does
    // not wait for the connection cache.
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    Shared() {
        curl_global();
        share = curl_share_init();
        if (!share) std::abort(); // "http client": nothing can be sent without it
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Shared() { curl_share_cleanup(share); }

    // The sentence a person sees hides libcurl's reason (a certificate refused, a name not resolved):
    // the log gets it, once for as long as the same reason repeats, so a retry loop against a server
    // that stays away says it once.
    void tell_reason(const HttpRequest &request, const ApiError &error, const std::string &reason) {
        {
            std::lock_guard lock(told_lock);
            // Only the last reason is remembered: A, A, B, A is logged three times. The lock is
            // dropped before the log call.
            if (told == reason) return;
            told = reason;
        }
        log_target(kApiTarget)->warn("[tolva/http] {} {}: {} ({})", request.method, without_query(request.url),
                                     error.message, reason);
    }
    // Forgets the reason after any complete answer, an error status included, so the same failure
    // is logged again if it returns later.
    void answered() {
        std::lock_guard lock(told_lock);
        told.clear();
    }

    std::mutex told_lock;
    std::string told;

    // noexcept: a lock that fails ends the program here rather than unwinding through libcurl.
    static void lock(CURL *, curl_lock_data data, curl_lock_access, void *self) noexcept {
        static_cast<Shared *>(self)->locks[data].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void *self) noexcept {
        static_cast<Shared *>(self)->locks[data].unlock();
    }
};

HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}
HttpClient::~HttpClient() = default;

// Runs one request and blocks until it ends. An ApiError here means that no complete answer was
// taken; a response of any status is returned as it came, for check_answer to judge. The observer
// sees the request first, even one that is then refused for a bad header value.
std::expected<HttpResponse, ApiError> HttpClient::send(const HttpRequest &request) const {
    if (options_.observe) options_.observe(request);
    for (const auto &[name, value] : request.headers)
        if (!valid_header_value(value)) return std::unexpected(transport_error(TransportFailure::Other, "invalid HTTP header value for " + name));

    EasyHandle easy;
    if (!easy.handle) return std::unexpected(transport_error(TransportFailure::Other, "could not start an HTTP request"));
    CURL *curl = easy.handle;
    std::array<char, CURL_ERROR_SIZE> error_text{};
    std::string body;
    BodyTarget target{&request, &body};

    auto deadline = request.deadline;
    // The client's limit can only shorten a request's deadline, never extend it.
    if (options_.deadline_limit) deadline = std::min(deadline, *options_.deadline_limit);

    curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kUserAgent).c_str());
    // Keeps libcurl from using signals for its timeouts, which does not go together with requests
    // on several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // libcurl takes 0 as no timeout at all, so a deadline of zero or less becomes 1 ms.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(deadline.count(), 1)));
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text.data());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &take_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &target);
    // An announced length over the limit fails before any of the body arrives.
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(std::min<std::uint64_t>(request.max_answer_bytes, INT64_MAX)));
    // Other schemes that libcurl may support are refused. Following redirects is off by default in
    // libcurl and is not turned on here, so a 3xx comes back as an ordinary status.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    use_openssl_trust(curl);
    if (request.stop.stop_possible()) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &abandon_when_stopped);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &request.stop);
        // The callback is not called while NOPROGRESS has its default of 1. A requested stop ends
        // the transfer with a code that classify puts under Other, so it is not logged as a
        // connection failure.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }

    bool has_content_type = false;
    for (const auto &[name, value] : request.headers) {
        easy.add_header(name + ": " + value);
        // Header names ignore case, so a lower-case copy is compared: "Content-Type" given by the
        // caller counts as well.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        has_content_type = has_content_type || lower == "content-type";
    }
    // Never wait for "100 Continue", and never let libcurl invent a form content type for a bare POST.
    easy.add_header("Expect:");
    if (!has_content_type) easy.add_header("Content-Type:");

    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        // The size is given explicitly, so a body may contain zero bytes. libcurl does not copy
        // the data; request.body has to stay unchanged until the transfer ends.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        // A POST without a body gets an empty string, because with a null pointer libcurl would
        // ask its read callback for data.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body ? request.body->data() : "");
    } else {
        // Changes only the method's name; the fields below make libcurl send a body with it.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
        }
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, easy.headers);

    CURLcode code = curl_easy_perform(curl);
    // libcurl reports only that writing failed; the actual reason is the one take_body left in
    // target.
    if (code == CURLE_WRITE_ERROR && target.failure != BodyTarget::Failure::None)
        return std::unexpected(transport_error(TransportFailure::Other, body_failure_text(target)));
    if (code == CURLE_FILESIZE_EXCEEDED) {
        // Here libcurl itself found the answer too long, so the reason is filled in to give the
        // same sentence as take_body's check.
        target.failure = BodyTarget::Failure::TooLong;
        return std::unexpected(transport_error(TransportFailure::Other, body_failure_text(target)));
    }
    if (code != CURLE_OK) {
        // libcurl does not fill the buffer for every error; the general text for the code stands
        // in when it is empty.
        std::string text = error_text[0] ? std::string(error_text.data()) : std::string(curl_easy_strerror(code));
        const TransportFailure failure = classify(code);
        ApiError error = transport_error(failure, text);
        // For Other the error message is already this text, so logging is needed only where a
        // fixed sentence replaces it.
        if (failure != TransportFailure::Other) shared_->tell_reason(request, error, text);
        return std::unexpected(std::move(error));
    }
    shared_->answered();
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return HttpResponse{static_cast<std::uint16_t>(status), std::move(body)};
}

// Request paths begin with "/", so every trailing slash is dropped to keep the joined address from
// having two in a row.
std::string trim_origin(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return std::string(origin);
}

// Each call creates its own HttpClient with empty caches. Copies of the returned ApiClient share
// that one through the shared_ptr.
ApiClient new_api_client(std::string_view origin, std::optional<std::string> token, HttpOptions options) {
    return ApiClient{trim_origin(origin), std::move(token), std::make_shared<HttpClient>(std::move(options))};
}

// The two headers are independent: without a token the owner header can still be sent, and with
// neither the request goes out unchanged.
void authorize(HttpRequest &request, const ApiClient &api, const std::optional<std::string> &owner) {
    if (api.token) request.headers.emplace_back("Authorization", "Bearer " + *api.token);
    if (owner) request.headers.emplace_back("x-tolva-relay-owner", *owner);
}

// Returns an answer of any status; call() is the variant that makes an error of all but 2xx.
// Auth::Owner without an owner sends the same headers as Auth::Bearer.
std::expected<HttpResponse, ApiError> ApiClient::send(ApiCall call) const {
    HttpRequest request{call.method, origin + call.path, {}, std::move(call.body), call.deadline};
    switch (call.auth) {
    case Auth::None:
        break;
    case Auth::Bearer:
        authorize(request, *this, std::nullopt);
        break;
    case Auth::Owner:
        authorize(request, *this, call.owner);
        break;
    }
    // Added only when there is a body; without it HttpClient::send suppresses the content type
    // altogether.
    if (request.body) request.headers.emplace_back("content-type", call.content_type);
    return http->send(request);
}

std::expected<HttpResponse, ApiError> ApiClient::call(ApiCall call) const {
    auto answer = send(std::move(call));
    if (!answer) return std::unexpected(answer.error());
    return check_answer(std::move(*answer));
}

namespace {

bool has_visible_character(const std::string &text) {
    // The character is taken as unsigned because isspace is undefined for negative values, which
    // bytes above 0x7f could be.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return !std::isspace(c); });
}

// The code matters only for 401 and 409. A 409 with another code leaves the switch and gets the
// general sentence with its number.
std::string status_sentence(std::uint16_t status, const std::string &code) {
    switch (status) {
    case 401:
        return code == "sign_in_required" ? "Sign in to keep recording." : "You were signed out. Sign in again.";
    case 403:
        return "The server refused this app. Check the server address.";
    case 409:
        if (code == "request_unavailable") return "That request has expired or isn't yours";
        break;
    case 429:
        return "Too many recordings from this network. Try again in a few minutes.";
    case 503:
        return "Tolva is busy right now. Try again in a minute.";
    case 507:
        return "The server is out of space. Try again later.";
    default:
        break;
    }
    return "The server answered " + std::to_string(status) + ".";
}

} // namespace

std::expected<HttpResponse, ApiError> check_answer(HttpResponse response) {
    if (response.status >= 200 && response.status <= 299) return response;
    static const JsonShape shape = JsonShape::object({{"error", JsonShape::value()}, {"message", JsonShape::value()}});
    // A body that cannot be read becomes JSON null, which fails the is_object tests below: a 502
    // with an HTML page gives an empty code and "The server answered 502."
    auto body = read_json_shape(response.body, shape, RepeatedKeys::LastCounts).value_or(nullptr);
    std::string code;
    if (body.is_object() && body.contains("error") && body["error"].is_string()) code = body["error"].get<std::string>();

    std::string message;
    // Tested before the status, so a 429 with this code speaks of the day's limit and not of the
    // network. Only here is the service's own message shown, and only if it is more than white
    // space.
    if (code == "daily_limit") {
        if (body.is_object() && body.contains("message") && body["message"].is_string() &&
            has_visible_character(body["message"].get<std::string>()))
            message = body["message"].get<std::string>();
        else
            message = "You've recorded the most minutes for one day. Try again later.";
    } else {
        message = status_sentence(response.status, code);
    }
    // Status and code stay in the error beside the sentence, so callers can decide by them, as the
    // uploader does when it gives up on a segment.
    return std::unexpected(ApiError{ApiError::Kind::Status, response.status, std::move(code), std::move(message)});
}

// client_text is dropped for TimedOut and Connect, which is why HttpClient::send logs it for
// those.
ApiError transport_error(TransportFailure failure, std::string client_text) {
    switch (failure) {
    case TransportFailure::TimedOut:
        return ApiError::transport("The server took too long to answer.");
    case TransportFailure::Connect:
        return ApiError::transport("Could not reach the server. Check your connection.");
    case TransportFailure::Other:
        break;
    }
    return ApiError::transport(std::move(client_text));
}

// An unreadable answer counts as a transport error even if its status was 200, so it carries no
// status to decide by.
ApiError decoding_error(std::string_view detail) {
    return ApiError::transport("error decoding response body: " + std::string(detail));
}

} // namespace tolva
