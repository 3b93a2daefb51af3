// The service calls that carry a screen recording or a Jam through its life: create, segment upload,
// the declared video total, the missing segments, stop and delete.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "service/api_client.h"

namespace tolva {

// The service's answer to the create call of a recording or a Jam.
struct Created {
    std::string id;
    std::uint64_t cap_ms = 0;
    std::string ws_audio_path;
    std::optional<std::string> relay_owner;
    bool jam = false;
};

// The picked window of a Jam, as sent in its create body.
struct JamWindow {
    std::string app;
    std::string title;
};

// The service path of one recording, "/api/recordings/<id>".
std::string recording_path(std::string_view id);

// {"displaySurface":"monitor","mode":"silent","purpose":"findings"[,"requestId":…]}
std::string screen_create_body(const std::optional<std::string> &request_id);
// {"displaySurface":"window","jam":true,"window":{"app":…,"title":…}}
std::string jam_create_body(const JamWindow &window);

std::expected<Created, ApiError> create_screen_recording(const ApiClient &api, const std::optional<std::string> &request_id);
std::expected<Created, ApiError> create_jam_recording(const ApiClient &api, const JamWindow &window);
// Decodes a 2xx create answer.
std::expected<Created, ApiError> read_created(const HttpResponse &response);

std::expected<void, ApiError> upload_segment(const ApiClient &api, std::string_view id, std::uint32_t seq,
                                             const std::string &bytes, const std::optional<std::string> &owner);

enum class DeclareOutcome { Declared, RefusedForGood, Failed };
// Logs a refusal or a failure (the outbox tries a failure again later).
DeclareOutcome declare_video_total(const ApiClient &api, std::string_view id, const std::optional<std::string> &owner,
                                   std::uint32_t total);

// The segment numbers the service is still missing out of `total`.
std::expected<std::vector<std::uint32_t>, ApiError> ask_missing_segments(const ApiClient &api, std::string_view id,
                                                                          std::uint32_t total);

struct StopBody {
    std::string reason; // a StopReason text
    std::uint64_t duration_ms = 0;
    std::uint32_t expected_video_chunks = 0;
    // The caller's (from ms, to ms) pairs, sent as they are; a journal may hold millions of them.
    std::span<const std::pair<std::uint64_t, std::uint64_t>> audio_gaps;
    std::optional<std::string> relay_owner;
    std::optional<std::uint64_t> click_to_finish_ms;
    std::optional<std::uint64_t> click_to_stop_ms;
};
std::string stop_body_json(const StopBody &body);

struct StopAnswer {
    bool committed = false;
};
// Two attempts when the first gets no answer; an answer of any status ends it.
std::expected<StopAnswer, ApiError> post_stop(const ApiClient &api, std::string_view id, const StopBody &body);

// Best effort: returns once answered, failed or timed out, and reports nothing.
void delete_recording(const ApiClient &api, std::string_view id);

// What an answer says besides its status: its "error" text and every non-negative 32-bit integer of
// its "missing" list, in order (other elements, and a "missing" that is no list, give nothing). Read
// as leniently as a tree of it would be: a later member of the same name counts. None when the body
// is not JSON.
struct AnswerNotes {
    std::string code;
    std::vector<std::uint32_t> missing;
};
std::optional<AnswerNotes> read_answer_notes(std::string_view body);

} // namespace tolva
