/*
 * Builds the JSON bodies of the meeting, Jam and list calls, sends them through an ApiClient and
 * decodes the answers. Where an answer's body is decoded into a record, parse_strict_json checks
 * it against a shape, an ObjectReader picks out the members, and ok() is tested after the reads,
 * before the record is handed out. The meeting calls fold failures into outcome records, while the
 * Jam, list and polish functions return an ApiError. Nothing is kept between calls except constant
 * shapes.
 */
#include "service/meeting_jam_list_endpoints.h"

#include "service/recording_endpoints.h"
#include "base/strict_json.h"

namespace tolva {

namespace {

using namespace std::chrono_literals;
using ordered = nlohmann::ordered_json;

// Tests presence, not value: a held 0 or empty string is written as it is, and only an empty
// optional becomes null. Both branches name the JSON type because the conditional needs one common
// type.
template <class Value> nlohmann::ordered_json or_null(const std::optional<Value> &value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// Uses send() rather than call(), since call() would turn a refusal into an error and its body
// could no longer be read here. With no answer the outcome keeps its defaults, answered false and
// status 0; a 409, say, gives answered true, status 409 and the code found in the body.
PostOutcome post_handover_document(const ApiClient &api, const std::string &path, std::string document,
                                   const std::optional<std::string> &owner, bool read_missing) {
    auto answer = api.send(ApiCall{"POST", path, 60s, Auth::Owner, owner, std::move(document), "application/json"});
    if (!answer) return PostOutcome{};
    PostOutcome outcome;
    outcome.answered = true;
    outcome.status = answer->status;
    // A body that yields no notes still counts as an answer: answered and status are already set,
    // and code stays empty.
    if (auto notes = read_answer_notes(answer->body)) {
        outcome.code = std::move(notes->code);
        if (read_missing) outcome.missing = std::move(notes->missing);
    }
    return outcome;
}

} // namespace

std::string meeting_create_body() {
    return ordered{{"capture", "audio"}, {"meeting", true}, {"offline", true}}.dump();
}

MeetingCreateOutcome create_meeting_recording(const ApiClient &api) {
    auto answer = api.call(ApiCall{"POST", "/api/recordings", 20s, Auth::Bearer, std::nullopt, meeting_create_body(),
                                   "application/json"});
    // A refusal such as 403 gives answered true and status 403 but no id, so answered alone does
    // not mean a recording was made.
    if (!answer) {
        const auto &error = answer.error();
        if (error.kind == ApiError::Kind::Status) return MeetingCreateOutcome{.answered = true, .status = error.status};
        return MeetingCreateOutcome{};
    }
    static const JsonShape shape = JsonShape::object({{"id", JsonShape::value()},
                                                      {"meeting", JsonShape::value()},
                                                      {"capMs", JsonShape::value()},
                                                      {"relayOwner", JsonShape::value()}});
    auto document = parse_strict_json(answer->body, shape);
    // A 2xx whose body does not decode is reported like a lost connection: answered false, status
    // 0. The same holds for a failed member read below, where the half-filled outcome is dropped.
    if (!document) return MeetingCreateOutcome{};
    ObjectReader reader(*document);
    MeetingCreateOutcome outcome;
    outcome.id = reader.text("id");
    outcome.meeting = reader.boolean_or("meeting", false);
    outcome.cap_ms = reader.optional_u64("capMs");
    outcome.relay_owner = reader.optional_text("relayOwner");
    if (!reader.ok()) return MeetingCreateOutcome{};
    outcome.answered = true;
    outcome.status = 201;
    return outcome;
}

// Passes false for read_missing, so the outcome's missing list stays empty whatever the answer
// holds.
PostOutcome post_meeting_transcript(const ApiClient &api, std::string_view id, std::string document,
                                    const std::optional<std::string> &owner) {
    return post_handover_document(api, recording_path(id) + "/meeting-transcript", std::move(document), owner, false);
}

PostOutcome post_offline_handover(const ApiClient &api, std::string_view id, const nlohmann::json &document,
                                  const std::optional<std::string> &owner) {
    return post_handover_document(api, recording_path(id) + "/offline-handover", document.dump(), owner, true);
}

std::string jam_context_body(const std::vector<JamContextFile> &files, std::uint64_t revision) {
    // Starting from array() makes an empty list go out as [], where a default-made value would
    // dump as null: no files at revision 3 give {"files":[],"revision":3}. The ordered type writes
    // keys as they are listed here, so their order in the code is their order in the body.
    ordered list = ordered::array();
    for (const auto &file : files)
        list.push_back(ordered{{"bytes", file.bytes}, {"path", file.path}, {"text", file.text}, {"words", file.words}});
    return ordered{{"files", list}, {"revision", revision}}.dump();
}

// Any 2xx is success; the answer's body is not looked at.
std::expected<void, ApiError> post_jam_context(const ApiClient &api, std::string_view id,
                                               const std::vector<JamContextFile> &files, std::uint64_t revision,
                                               const std::optional<std::string> &owner) {
    auto answer = api.call(ApiCall{"POST", recording_path(id) + "/jam/context", 10s, Auth::Owner, owner,
                                   jam_context_body(files, revision), "application/json"});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

// A DELETE without a body, hence the empty content type.
std::expected<void, ApiError> clear_jam_context(const ApiClient &api, std::string_view id,
                                                const std::optional<std::string> &owner) {
    auto answer =
        api.call(ApiCall{"DELETE", recording_path(id) + "/jam/context", 10s, Auth::Owner, owner, std::nullopt, ""});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

// The -1 keeps the output on one line and false leaves non-ASCII characters unescaped; both are
// dump's defaults, spelled out only to reach the error handler after them.
std::string jam_window_body(const JamWindowText &window) {
    // A plain json object keeps its keys in byte order.
    nlohmann::json body{{"app", window.app},       {"atMs", window.at_ms}, {"source", window.source},
                        {"text", window.text},     {"title", window.title},
                        {"url", window.url ? nlohmann::json(*window.url) : nlohmann::json(nullptr)},
                        {"words", window.words}};
    // Text read from another program may carry broken UTF-8; it is sent with replacement characters.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<void, ApiError> post_jam_window(const ApiClient &api, std::string_view id,
                                              const std::optional<std::string> &owner, const JamWindowText &window) {
    auto answer = api.call(ApiCall{"POST", recording_path(id) + "/jam/window", 10s, Auth::Owner, owner,
                                   jam_window_body(window), "application/json"});
    if (!answer) return std::unexpected(answer.error());
    return {};
}

namespace {

// Times and duration are accepted in camelCase or snake_case. The row comes back even when a read
// failed, so the caller must check the reader before trusting it.
MineRow read_mine_row(ObjectReader &reader) {
    MineRow row;
    row.id = reader.text("id");
    row.state = reader.text_or("state", "");
    row.created_at = reader.optional_u64_either("createdAt", "created_at");
    row.stopped_at = reader.optional_u64_either("stoppedAt", "stopped_at");
    row.duration_ms = reader.optional_u64_either("durationMs", "duration_ms");
    row.title = reader.optional_text("title");
    row.capture = reader.optional_text("capture");
    row.meeting = reader.optional_u64("meeting");
    row.jam = reader.optional_u64("jam");
    return row;
}

} // namespace

// Rows are gathered by take_row during the parse, not from the parsed document afterwards. One bad
// row fails the whole list: the rows read before it are dropped with mine.
std::expected<MineAnswer, ApiError> read_mine_answer(std::string_view body) {
    MineAnswer mine;
    std::optional<std::string> row_error;
    // Each row becomes a MineRow as soon as it is read; the list holds nothing else meanwhile.
    auto take_row = [&](const nlohmann::json &element) {
        ObjectReader row(element, "a recording");
        mine.recordings.push_back(read_mine_row(row));
        // Each row overwrites this, so a bad row's error survives only because returning false is
        // meant to let no later row through.
        row_error = row.error();
        return row.ok();
    };
    // The row shape refers to nothing in this call and can be static. The outer shape holds
    // take_row, which captures this call's locals by reference, so it must be built anew each
    // time; a static one would keep dangling references.
    static const JsonShape row_shape = JsonShape::object(
        {{"id", JsonShape::value()},         {"state", JsonShape::value()},      {"createdAt", JsonShape::value()},
         {"created_at", JsonShape::value()}, {"stoppedAt", JsonShape::value()},  {"stopped_at", JsonShape::value()},
         {"durationMs", JsonShape::value()}, {"duration_ms", JsonShape::value()}, {"title", JsonShape::value()},
         {"capture", JsonShape::value()},    {"meeting", JsonShape::value()},    {"jam", JsonShape::value()}});
    auto document = parse_strict_json(body, JsonShape::object({{"recordings", JsonShape::each(row_shape, take_row)}}));
    // Looked at before the document so that a bad row is reported with its own message rather than
    // the parser's.
    if (row_error) return std::unexpected(decoding_error(*row_error));
    if (!document) return std::unexpected(decoding_error(document.error()));
    ObjectReader answer(*document);
    // take_row sees list elements only, so {"recordings":5} has to be refused here or it would
    // pass for an empty list.
    if (auto list = answer.member("recordings"); list && !list->is_array())
        return std::unexpected(decoding_error("invalid type for `recordings`: expected a list"));
    if (!answer.ok()) return std::unexpected(decoding_error(*answer.error()));
    return mine;
}

std::expected<MineAnswer, ApiError> request_recordings_list(const ApiClient &api) {
    auto answer = api.call(ApiCall{"POST", "/api/recordings/mine", 15s, Auth::Bearer, std::nullopt, R"({"ids":[]})",
                                   "application/json"});
    if (!answer) return std::unexpected(answer.error());
    return read_mine_answer(answer->body);
}

// The id and state are plain strings and never null: a row with no state shows an empty string.
nlohmann::ordered_json mine_row_json(const MineRow &row) {
    return ordered{{"id", row.id},
                   {"state", row.state},
                   {"createdAt", or_null(row.created_at)},
                   {"stoppedAt", or_null(row.stopped_at)},
                   {"durationMs", or_null(row.duration_ms)},
                   {"title", or_null(row.title)},
                   {"capture", or_null(row.capture)},
                   {"meeting", or_null(row.meeting)},
                   {"jam", or_null(row.jam)}};
}

std::expected<Answer, ApiError> read_polish_answer(std::string_view body) {
    static const JsonShape shape = JsonShape::object({{"text", JsonShape::value()}});
    auto document = parse_strict_json(body, shape);
    if (!document) return std::unexpected(decoding_error(document.error()));
    ObjectReader reader(*document);
    // The text is taken before the reader is checked, so a failed read ends in the error below and
    // this value goes nowhere.
    Answer answer{reader.text("text")};
    if (!reader.ok()) return std::unexpected(decoding_error(*reader.error()));
    return answer;
}

} // namespace tolva
