/*
 * Checks and ends the signed-in session with the service, and turns the JSON answer into a
 * SessionInfo. fetch_session passes the body of a 2xx answer to read_session_info, which parses it
 * against a fixed shape and reads the fields through an ObjectReader; failures from the nested
 * user object are carried to the outer reader.
 */
#include "service/account.h"

#include <nlohmann/json.hpp>

#include "base/strict_json.h"

namespace tolva {

using namespace std::chrono_literals;

const JsonShape &user_info_shape() {
    static const JsonShape shape = JsonShape::object({{"email", JsonShape::value()}, {"name", JsonShape::value()}});
    return shape;
}

// Returns a UserInfo even when a field failed to read, so the caller must check `outer` before
// using it.
UserInfo read_user_info(const nlohmann::json &value, ObjectReader &outer) {
    ObjectReader reader(value, "an account");
    UserInfo user{reader.text("email"), reader.optional_text("name")};
    if (!reader.ok()) outer.fail(*reader.error());
    return user;
}

std::expected<SessionInfo, ApiError> read_session_info(std::string_view body) {
    static const JsonShape shape = JsonShape::object({{"accounts", JsonShape::value()},
                                                      {"user", user_info_shape()},
                                                      {"signedOut", JsonShape::value()},
                                                      {"meetings", JsonShape::value()}});
    auto document = parse_strict_json(body, shape);
    if (!document) return std::unexpected(decoding_error(document.error()));
    ObjectReader reader(*document);
    SessionInfo session;
    session.accounts = reader.boolean("accounts");
    // A missing user and an explicit null are treated alike: session.user is left untouched.
    if (auto user = reader.member("user"); user && !user->is_null()) session.user = read_user_info(*user, reader);
    session.signed_out = reader.boolean_or("signedOut", false);
    session.meetings = reader.optional_boolean("meetings");
    // One check after all reads is enough, because read_user_info passes its failure to this same
    // reader.
    if (!reader.ok()) return std::unexpected(decoding_error(*reader.error()));
    return session;
}

std::expected<SessionInfo, ApiError> fetch_session(const ApiClient &api) {
    auto answer = api.call(ApiCall{"GET", "/api/mobile/session", 15s, Auth::Bearer, std::nullopt, std::nullopt, ""});
    if (!answer) return std::unexpected(answer.error());
    return read_session_info(answer->body);
}

std::expected<void, ApiError> delete_session(const ApiClient &api) {
    auto answer = api.call(ApiCall{"DELETE", "/api/mobile/session", 10s, Auth::Bearer, std::nullopt, std::nullopt, ""});
    // Any 2xx counts as success; the body is not looked at.
    if (!answer) return std::unexpected(answer.error());
    return {};
}

} // namespace tolva
