/*
 * Builds the HTTP calls for a recording's life on the service and turns their answers into typed
 * results or an ApiError. Both create calls meet in one helper and differ just in the body they
 * send. Create, upload and the two video total calls go through ApiClient::call, which hands back
 * an answer or an error; the stop call uses send and runs check_answer itself, so that it can tell
 * a missing answer from a refusal. Nothing is kept between calls, so the caller passes the
 * recording id into each later one.
 */
#include "service/recording_endpoints.h"

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include <limits>

#include "base/compact_json.h"
#include "base/json_shape.h"
#include "base/log_targets.h"
#include "base/strict_json.h"

namespace tolva {

namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;

ApiCall json_post(std::string path, std::string body, std::chrono::milliseconds deadline, Auth auth,
                  std::optional<std::string> owner = std::nullopt) {
    return ApiCall{"POST", std::move(path), deadline, auth, std::move(owner), std::move(body), "application/json"};
}

} // namespace

std::string recording_path(std::string_view id) { return "/api/recordings/" + std::string(id); }

std::string screen_create_body(const std::optional<std::string> &request_id) {
    // ordered_json keeps the members in the order written here, where plain nlohmann::json would
    // sort them by name. The optional requestId therefore comes last.
    ordered body = {{"displaySurface", "monitor"}, {"mode", "silent"}, {"purpose", "findings"}};
    if (request_id) body["requestId"] = *request_id;
    return body.dump();
}

std::string jam_create_body(const JamWindow &window) {
    ordered body = {{"displaySurface", "window"},
                    {"jam", true},
                    {"window", ordered{{"app", window.app}, {"title", window.title}}}};
    return body.dump();
}

std::expected<Created, ApiError> read_created(const HttpResponse &response) {
    static const JsonShape shape = JsonShape::object({{"id", JsonShape::value()},
                                                      {"capMs", JsonShape::value()},
                                                      {"wsAudioPath", JsonShape::value()},
                                                      {"relayOwner", JsonShape::value()},
                                                      {"jam", JsonShape::value()}});
    auto document = parse_strict_json(response.body, shape);
    if (!document) return std::unexpected(decoding_error(document.error()));
    ObjectReader reader(*document);
    Created created;
    created.id = reader.text("id");
    created.cap_ms = reader.u64("capMs");
    created.ws_audio_path = reader.text("wsAudioPath");
    created.relay_owner = reader.optional_text("relayOwner");
    created.jam = reader.boolean_or("jam", false);
    // The reader remembers a failed field and goes on, so this one check after the last read
    // covers them all. The fields of created mean nothing until it has passed.
    if (!reader.ok()) return std::unexpected(decoding_error(*reader.error()));
    return created;
}

namespace {

std::expected<Created, ApiError> create_recording(const ApiClient &api, std::string body) {
    auto answer = api.call(json_post("/api/recordings", std::move(body), 20s, Auth::Bearer));
    if (!answer) return std::unexpected(answer.error());
    return read_created(*answer);
}

} // namespace

std::expected<Created, ApiError> create_screen_recording(const ApiClient &api, const std::optional<std::string> &request_id) {
    return create_recording(api, screen_create_body(request_id));
}

std::expected<Created, ApiError> create_jam_recording(const ApiClient &api, const JamWindow &window) {
    return create_recording(api, jam_create_body(window));
}

// Sends one segment as the raw body with its number in the query: seq 7 ends the path in
// "/video-chunks?seq=7". There is no retry here, and the body of a successful answer is not read.
std::expected<void, ApiError> upload_segment(const ApiClient &api, std::string_view id, std::uint32_t seq,
                                             const std::string &bytes, const std::optional<std::string> &owner) {
    ApiCall call{"POST", recording_path(id) + "/video-chunks?seq=" + std::to_string(seq), 30s, Auth::Owner, owner, bytes,
                 "video/mp4"};
    auto answer = api.call(call);
    if (!answer) return std::unexpected(answer.error());
    return {};
}

DeclareOutcome declare_video_total(const ApiClient &api, std::string_view id, const std::optional<std::string> &owner,
                                   std::uint32_t total) {
    ApiCall call{"POST", recording_path(id) + "/video-chunks?commit=1&declared=" + std::to_string(total), 30s,
                 Auth::Owner, owner, std::nullopt, ""};
    auto answer = api.call(call);
    if (answer) return DeclareOutcome::Declared;
    const auto &error = answer.error();
    // These four statuses are taken as final for this recording. A 503, a 401 or no answer at all
    // leaves for_good false and gives Failed, which the caller may try again.
    bool for_good = error.kind == ApiError::Kind::Status &&
                    (error.status == 400 || error.status == 404 || error.status == 410 || error.status == 413);
    if (for_good) {
        log_warn(kOutboxTarget, "[tolva/outbox] {}: the video total was refused for good: {}", id, error.message);
        return DeclareOutcome::RefusedForGood;
    }
    log_warn(kOutboxTarget, "[tolva/outbox] {}: declaring the video total failed, will retry: {}", id, error.message);
    return DeclareOutcome::Failed;
}

std::optional<AnswerNotes> read_answer_notes(std::string_view body) {
    AnswerNotes notes;
    // The part numbers go straight into the list, a later "missing" list replacing an earlier one.
    const JsonShape missing = JsonShape::each(
        JsonShape::value(),
        [&notes](const nlohmann::json &element) {
            // Keeps an element only when it is an unsigned integer that fits 32 bits: 4294967295
            // goes in, while 4294967296, -1, 1.5 and "3" are passed over.
            if (element.is_number_unsigned() && element.get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max())
                notes.missing.push_back(static_cast<std::uint32_t>(element.get<std::uint64_t>()));
            return true;
        },
        [&notes] { notes.missing.clear(); });
    auto answer = read_json_shape(body, JsonShape::object({{"error", JsonShape::value()}, {"missing", missing}}),
                                  RepeatedKeys::LastCounts);
    if (!answer) return std::nullopt;
    // Valid JSON that is not an object, such as 5 or [1], gives empty notes; nullopt is kept for a
    // body that does not parse.
    if (!answer->is_object()) return AnswerNotes{};
    if (auto code = answer->find("error"); code != answer->end() && code->is_string()) notes.code = code->get<std::string>();
    // Numbers may have been collected from an earlier list although the last "missing" is
    // something else, as in {"missing":[1,2],"missing":null}. The member that counts is then null,
    // so the collected numbers are dropped.
    if (auto list = answer->find("missing"); list == answer->end() || !list->is_array()) notes.missing.clear();
    return notes;
}

std::expected<std::vector<std::uint32_t>, ApiError> ask_missing_segments(const ApiClient &api, std::string_view id,
                                                                          std::uint32_t total) {
    ApiCall call{"GET", recording_path(id) + "/video-chunks?declared=" + std::to_string(total), 10s, Auth::None,
                 std::nullopt, std::nullopt, ""};
    auto answer = api.call(call);
    if (!answer) return std::unexpected(answer.error());
    // An answer without a "missing" list gives an empty vector, the same as when no segment is
    // missing; the "error" text is not passed on.
    auto notes = read_answer_notes(answer->body);
    if (!notes) return std::unexpected(decoding_error("the answer is not JSON"));
    return std::move(notes->missing);
}

namespace {

// Counts the characters std::to_string will write. It starts at one so that 0 has a digit; 1234 is
// divided three times and gives 4.
std::size_t decimal_digits(std::uint64_t n) {
    std::size_t digits = 1;
    for (; n >= 10; n /= 10) ++digits;
    return digits;
}

// [{"fromMs":a,"toMs":b},...], written straight as text in one allocation: as a tree of JSON values
// each gap would cost a few hundred bytes.
std::string gap_objects(std::span<const std::pair<std::uint64_t, std::uint64_t>> gaps) {
    constexpr std::string_view from = R"({"fromMs":)", to = R"(,"toMs":)";
    // Two for the brackets, then for each gap both key texts, the digits, and two for the closing
    // brace and a comma. The first gap has no comma, so the sum is one too large: the single gap
    // (5, 120) reserves 2+10+8+2+1+3 = 26 and writes 25 characters.
    std::size_t length = 2;
    for (const auto &[a, b] : gaps) length += from.size() + to.size() + 2 + decimal_digits(a) + decimal_digits(b);
    std::string text;
    text.reserve(length);
    text += '[';
    for (const auto &[a, b] : gaps) {
        // Until the first gap is in, the text is just "[", so a size above 1 means that a comma is
        // due.
        if (text.size() > 1) text += ',';
        text += from;
        text += std::to_string(a);
        text += to;
        text += std::to_string(b);
        text += '}';
    }
    text += ']';
    return text;
}

} // namespace

std::string stop_body_json(const StopBody &body) {
    // The object is built in two halves so that the gap text can be set between them without
    // becoming a JSON tree. The second half is never empty: without an owner, relayOwner is sent
    // as null, whereas an absent click time is left out altogether.
    ordered before = {{"reason", body.reason},
                      {"durationMs", body.duration_ms},
                      {"expectedVideoChunks", body.expected_video_chunks}};
    ordered after = {{"relayOwner", body.relay_owner ? ordered(*body.relay_owner) : ordered(nullptr)}};
    if (body.click_to_finish_ms) after["clickToFinishMs"] = *body.click_to_finish_ms;
    if (body.click_to_stop_ms) after["clickToStopMs"] = *body.click_to_stop_ms;
    return object_text_around(before.dump(), "audioGaps", gap_objects(body.audio_gaps), after.dump());
}

std::expected<StopAnswer, ApiError> post_stop(const ApiClient &api, std::string_view id, const StopBody &body) {
    auto call = json_post(recording_path(id) + "/stop", stop_body_json(body), 10s, Auth::Bearer);
    // This first value is overwritten before it can be returned, because the loop runs out only
    // after a failed send.
    ApiError last = ApiError::transport("not sent");
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto answer = api.send(call);
        if (!answer) {
            last = answer.error();
            continue; // no answer: the second attempt starts at once
        }
        // An answer of any status ends the loop here. A 500 on the first attempt is returned as an
        // error and not sent again.
        auto checked = check_answer(std::move(*answer));
        if (!checked) return std::unexpected(checked.error());
        static const JsonShape shape = JsonShape::object({{"committed", JsonShape::value()}});
        auto document = parse_strict_json(checked->body, shape);
        if (!document) return std::unexpected(decoding_error(document.error()));
        ObjectReader reader(*document);
        StopAnswer stop{reader.boolean("committed")};
        if (!reader.ok()) return std::unexpected(decoding_error(*reader.error()));
        return stop;
    }
    return std::unexpected(last);
}

void delete_recording(const ApiClient &api, std::string_view id) {
    (void)api.send(ApiCall{"DELETE", recording_path(id), 10s, Auth::Bearer, std::nullopt, std::nullopt, ""});
}

} // namespace tolva
