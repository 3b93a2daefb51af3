// The remaining service calls: the meeting create and its two hand-over calls (which answer outcome records,
// never errors), the Jam context files, the recordings list and the answer of the text polish.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "service/api_client.h"

namespace tolva {

// {"capture":"audio","meeting":true,"offline":true}
std::string meeting_create_body();

struct MeetingCreateOutcome {
    std::optional<std::uint64_t> cap_ms;
    std::optional<std::string> id;
    std::optional<std::string> relay_owner;
    bool answered = false;    // an answer came (a 2xx that decoded, or any non-2xx)
    std::uint16_t status = 0; // 201 for every success; the status of a non-2xx answer
    bool meeting = false;
};
MeetingCreateOutcome create_meeting_recording(const ApiClient &api);

struct PostOutcome {
    std::string code;                   // the answer's "error" string, "" when none
    std::vector<std::uint32_t> missing; // offline hand-over only
    bool answered = false;
    std::uint16_t status = 0;
};
// Both send the caller's document unchanged and read any status without turning it into an error. The
// transcript comes as JSON text, which goes out as it is without another copy.
PostOutcome post_meeting_transcript(const ApiClient &api, std::string_view id, std::string document,
                                    const std::optional<std::string> &owner);
PostOutcome post_offline_handover(const ApiClient &api, std::string_view id, const nlohmann::json &document,
                                  const std::optional<std::string> &owner);

struct JamContextFile {
    std::string path;
    std::string text;
    std::uint64_t bytes = 0;
    std::uint64_t words = 0;
};
// {"files":[{"bytes","path","text","words"}…],"revision":n}
std::string jam_context_body(const std::vector<JamContextFile> &files, std::uint64_t revision);
std::expected<void, ApiError> post_jam_context(const ApiClient &api, std::string_view id,
                                               const std::vector<JamContextFile> &files, std::uint64_t revision,
                                               const std::optional<std::string> &owner);
std::expected<void, ApiError> clear_jam_context(const ApiClient &api, std::string_view id,
                                                const std::optional<std::string> &owner);

// The picked window's text as the Jam's assistant gets it.
struct JamWindowText {
    std::string app;
    std::string title;
    std::string text;
    std::uint64_t words = 0;
    std::uint64_t at_ms = 0; // recording clock when the read finished
    std::string source;      // "ax", "page", "scrollback" or "ocr"
    std::optional<std::string> url;
};
// {"app","atMs","source","text","title","url","words"}, "url" null when there is none.
std::string jam_window_body(const JamWindowText &window);
// POST /api/recordings/<id>/jam/window; 10 s for the whole exchange, any 2xx is success.
std::expected<void, ApiError> post_jam_window(const ApiClient &api, std::string_view id,
                                              const std::optional<std::string> &owner, const JamWindowText &window);

// One recording of the user's list.
struct MineRow {
    std::string id;
    std::string state;
    std::optional<std::uint64_t> created_at;
    std::optional<std::uint64_t> stopped_at;
    std::optional<std::uint64_t> duration_ms;
    std::optional<std::string> title;
    std::optional<std::string> capture;
    std::optional<std::uint64_t> meeting;
    std::optional<std::uint64_t> jam;
};
struct MineAnswer {
    std::vector<MineRow> recordings;
};
std::expected<MineAnswer, ApiError> read_mine_answer(std::string_view body);
// POST /api/recordings/mine with {"ids":[]}.
std::expected<MineAnswer, ApiError> request_recordings_list(const ApiClient &api);
// The row as the pages get it: all nine camelCase keys in declared order, null for no value.
nlohmann::ordered_json mine_row_json(const MineRow &row);

// The text polish's answer.
struct Answer {
    std::string text;
};
std::expected<Answer, ApiError> read_polish_answer(std::string_view body);

} // namespace tolva
