/*
 * Sends a side post with immediate retries and encodes values for URL queries. The request is
 * built once, with its authorization and body, and each attempt sends that same request. Three
 * time-outs in a row hold the caller for about 15 s.
 */
#include "service/side_post.h"

namespace tolva {

std::expected<void, ApiError> post_with_retries(const ApiClient &api, const std::string &url, const SidePostBody &body,
                                                const std::optional<std::string> &content_type,
                                                const std::optional<std::string> &owner) {
    HttpRequest request{"POST", url, {}, std::nullopt, kSidePostLimit};
    if (content_type) request.headers.emplace_back("content-type", *content_type);
    authorize(request, api, owner);
    if (const auto *json = std::get_if<nlohmann::json>(&body)) {
        request.body = json->dump();
        // Added only when the caller gave no type, so the header is not set twice.
        if (!content_type) request.headers.emplace_back("content-type", "application/json");
    } else {
        request.body = std::get<std::string>(body);
    }

    ApiError last = ApiError::transport("no attempt was made");
    for (int attempt = 0; attempt < kSidePostAttempts; ++attempt) {
        auto answer = api.http->send(request);
        if (!answer) {
            last = answer.error();
            continue;
        }
        if (answer->status >= 200 && answer->status <= 299) return {};
        auto checked = check_answer(std::move(*answer));
        if (checked) return {}; // check_answer passes exactly the 2xx answers
        // A 404 ends the loop at once, and so does a 3xx. A 503 is kept in last and tried again;
        // after a third one it is the error returned.
        if (checked.error().status < 500) return std::unexpected(checked.error());
        last = checked.error();
    }
    return std::unexpected(last);
}

std::string percent_encode_query_value(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    // As unsigned char, a byte above 127 stays positive and c >> 4 is a valid index from 0 to 15.
    // A space gives "%20", and the two bytes C3 A9 give "%C3%A9".
    for (unsigned char c : value) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

} // namespace tolva
