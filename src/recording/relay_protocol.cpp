/*
 * Translates between the relay's wire form and the program's own events and values. Outgoing audio
 * and images become binary frames behind a short fixed header, while start, pause and finish
 * become compact JSON. Incoming text is parsed, dispatched on its `type` and turned into at most
 * one event; incoming binary frames carry audio. No state is kept here: the note list and the
 * owner slot come from the caller, who must pass the same list each time for card changes to add
 * up. Text that is not a JSON object with a string `type`, or whose type is unknown, is dropped
 * silently.
 */
#include "recording/relay_protocol.h"

#include "base/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>

namespace tolva {

namespace {

using nlohmann::json;

void send_event(const RelayEventSender &events, RelayEvent event) {
    // A session loop that has gone leaves nobody to tell; parsing goes on regardless.
    (void)events.try_send(std::move(event));
}

void send_jam_event(const RelayEventSender &events, JamEvent event) {
    send_event(events, RelayEvent{RelayEvent::Jam{std::move(event)}});
}

// The pointer leads into `object`, so it is good just while that value lives unchanged. A key
// holding JSON null still gives a non-null pointer; the typed readers below reject it by their
// type checks.
const json *member(const json &object, const char *key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const json &object, const char *key) {
    const json *value = member(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// The parser stores integers without a minus sign as unsigned, so 7 is read, while -7, 7.0 and "7"
// count as absent and leave the caller to its default.
std::optional<std::uint64_t> unsigned_member(const json &object, const char *key) {
    const json *value = member(object, key);
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<bool> bool_member(const json &object, const char *key) {
    const json *value = member(object, key);
    if (value == nullptr || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

// "url" counts only as a non-empty string.
std::optional<std::string> url_member(const json &object) {
    auto url = string_member(object, "url");
    if (url && url->empty()) return std::nullopt;
    return url;
}

// Matches exactly, case included. Missing and unknown names both give nullopt, which makes the
// callers drop the message instead of guessing a kind.
std::optional<SourceKind> source_kind(const std::optional<std::string> &text) {
    if (!text) return std::nullopt;
    static constexpr std::pair<const char *, SourceKind> kinds[] = {
        {"search", SourceKind::Search}, {"url", SourceKind::Url},   {"window", SourceKind::Window},
        {"recording", SourceKind::Recording}, {"file", SourceKind::File}};
    for (const auto &[name, kind] : kinds)
        if (*text == name) return kind;
    return std::nullopt;
}

std::optional<JamStatus> jam_status(const std::optional<std::string> &text) {
    if (!text) return std::nullopt;
    static constexpr std::pair<const char *, JamStatus> statuses[] = {
        {"connecting", JamStatus::Connecting}, {"listening", JamStatus::Listening},
        {"thinking", JamStatus::Thinking},     {"speaking", JamStatus::Speaking},
        {"unavailable", JamStatus::Unavailable}};
    for (const auto &[name, status] : statuses)
        if (*text == name) return status;
    return std::nullopt;
}

// Applies one card change to the caller's list in place. Without a `task` or a string `op` the
// list stays as it was.
void apply_card_message(const json &message, std::vector<LiveNote> &notes) {
    const json *task = member(message, "task");
    if (task == nullptr) return;
    // A task that is no object, or has no string id, goes by the empty id, so all such tasks share
    // one note.
    std::string id;
    if (task->is_object())
        if (auto text = string_member(*task, "id")) id = *text;
    auto op = string_member(message, "op");
    if (!op) return;

    // Both ops insert or overwrite by id, so an update for an unknown note adds it and a repeated
    // add makes no duplicate. Title and ordinal are replaced as a whole: an update that omits the
    // ordinal sets it back to 0.
    if (*op == "add" || *op == "update") {
        std::string title;
        std::uint64_t ordinal = 0;
        if (task->is_object()) {
            std::string trimmed = trim_unicode_space(string_member(*task, "title").value_or(""));
            if (!trimmed.empty())
                title = std::move(trimmed);
            else if (auto kind = string_member(*task, "kind"))
                title = *kind;
            ordinal = unsigned_member(*task, "ordinal").value_or(0);
        }
        auto found = std::find_if(notes.begin(), notes.end(), [&](const LiveNote &note) { return note.id == id; });
        if (found != notes.end()) {
            found->title = std::move(title);
            found->ordinal = ordinal;
        } else {
            notes.push_back(LiveNote{id, std::move(title), ordinal});
        }
        // The stable sort keeps notes with equal ordinals in their present order, so notes that
        // came without an ordinal do not jump about between updates.
        if (notes.size() >= 2)
            std::stable_sort(notes.begin(), notes.end(),
                             [](const LiveNote &a, const LiveNote &b) { return a.ordinal < b.ordinal; });
    } else if (*op == "remove") {
        std::erase_if(notes, [&](const LiveNote &note) { return note.id == id; });
    }
}

// Answers whether the type is a known Jam type, not whether an event went out: a known type with
// an unusable field still gives true.
bool handle_jam_message(const std::string &type, const json &message, const RelayEventSender &events) {
    if (type == "jam.status") {
        if (auto status = jam_status(string_member(message, "status")))
            send_jam_event(events, JamEvent{JamEvent::Status{*status}});
    } else if (type == "jam.source") {
        if (auto kind = source_kind(string_member(message, "kind")))
            send_jam_event(events, JamEvent{JamEvent::Source{string_member(message, "title").value_or(""),
                                                             url_member(message), *kind,
                                                             unsigned_member(message, "turnSeq").value_or(0)}});
    } else if (type == "jam.audio") {
        auto op = string_member(message, "op");
        if (op == "start")
            send_jam_event(events, JamEvent{JamEvent::AudioStart{}});
        else if (op == "end")
            send_jam_event(events, JamEvent{JamEvent::AudioEnd{bool_member(message, "interrupted").value_or(false)}});
    } else if (type == "jam.turn") {
        auto role = string_member(message, "role");
        auto seq = unsigned_member(message, "seq");
        // A turn needs a known role and a sequence number. Text and `final` may be missing, and
        // then become an empty, unfinished turn.
        if ((role == "user" || role == "model") && seq)
            send_jam_event(events, JamEvent{JamEvent::Turn{role == "user" ? TurnRole::User : TurnRole::Model, *seq,
                                                           string_member(message, "text").value_or(""),
                                                           bool_member(message, "final").value_or(false)}});
    } else if (type == "jam.tool") {
        auto kind = source_kind(string_member(message, "kind"));
        // Reports just the start of a tool, and leaves searches out.
        if (string_member(message, "op") == "start" && kind && *kind != SourceKind::Search)
            send_jam_event(events, JamEvent{JamEvent::Tool{*kind, url_member(message)}});
    } else {
        return false;
    }
    return true;
}

// With the replace handler, invalid UTF-8 in a string is written as U+FFFD; the default handler
// would throw from dump.
std::string compact(const json &value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Decodes one UTF-8 sequence at `at`; a malformed byte counts as a code point of its own
// that is never white space.
char32_t decode_at(std::string_view text, std::size_t at, std::size_t &length) {
    auto byte = static_cast<unsigned char>(text[at]);
    int extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xE ? 2 : (byte >> 3) == 0x1E ? 3 : -1;
    // Stays 1 on the failure paths below, so a caller stepping by `length` moves on one byte past
    // a malformed one.
    length = 1;
    if (extra == 0) return byte;
    if (extra < 0 || at + extra >= text.size()) return 0xFFFD;
    // The mask keeps the payload bits of the lead byte. For C2 A0, `extra` is 1, the mask 0x1F
    // leaves 2, and the loop gives (2 << 6) | 0x20 = 0xA0, the no-break space.
    char32_t code = byte & (0x3F >> extra);
    for (int i = 1; i <= extra; ++i) {
        auto next = static_cast<unsigned char>(text[at + i]);
        if ((next & 0xC0) != 0x80) return 0xFFFD;
        code = (code << 6) | (next & 0x3F);
    }
    length = extra + 1;
    return code;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

void RelayOwnerSlot::replace(const std::string &token) {
    std::function<void(const std::string &)> callback;
    {
        std::lock_guard lock(mutex);
        owner = token;
        // The callback is copied under the lock but run after it is released, so it may take the
        // same mutex itself, and a slow one does not hold up other users of the slot.
        callback = on_owner_changed;
    }
    if (callback) callback(token);
}

std::expected<std::string, std::string> relay_address(std::string_view origin, std::string_view ws_audio_path) {
    // The path must begin with exactly one slash. Without it the path would run into the host
    // name, and two slashes are the form that names another host.
    if (ws_audio_path.size() < 1 || ws_audio_path[0] != '/' || (ws_audio_path.size() > 1 && ws_audio_path[1] == '/'))
        return std::unexpected(std::string("The service gave an unusable relay address."));
    std::string address;
    if (origin.starts_with("https://"))
        address = "wss://" + std::string(origin.substr(8));
    else if (origin.starts_with("http://"))
        address = "ws://" + std::string(origin.substr(7));
    else
        address = std::string(origin);
    address += ws_audio_path;
    return address;
}

// Appends with `&` when the address already has a query, since a second `?` would become part of
// the last value.
std::string relay_attempt_address(std::string_view address) {
    std::string attempt(address);
    attempt += address.find('?') == std::string_view::npos ? "?pcm_spool=1" : "&pcm_spool=1";
    return attempt;
}

// Frame layout: four magic letters, kind 2, the time as four bytes with the lowest first, then two
// bytes per sample, also lowest first. A time of 1000 is written E8 03 00 00.
Bytes encode_relay_pcm(const std::vector<std::int16_t> &samples, std::uint32_t at_ms) {
    Bytes frame = {'V', 'N', 'T', 'L', 2};
    frame.reserve(9 + 2 * samples.size());
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(at_ms >> shift));
    for (std::int16_t sample : samples) {
        // Going through the unsigned type keeps the bit pattern and makes the shift free of sign
        // extension: -2 becomes 0xFFFE and is sent as FE FF.
        auto bits = static_cast<std::uint16_t>(sample);
        frame.push_back(static_cast<std::uint8_t>(bits & 0xFF));
        frame.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
    return frame;
}

Bytes encode_relay_image(const Bytes &jpeg) {
    Bytes frame = {'V', 'N', 'T', 'L', 1};
    frame.reserve(5 + jpeg.size());
    frame.insert(frame.end(), jpeg.begin(), jpeg.end());
    return frame;
}

void decode_relay_audio(const Bytes &frame, const RelayEventSender &events) {
    // Nine header bytes plus at least one byte of audio; this check also keeps the fixed indexes
    // below within the frame.
    if (frame.size() < 10) return;
    if (std::memcmp(frame.data(), kRelayMagic, 4) != 0 || frame[4] != 3) return;
    std::uint32_t rate = 0;
    // The widening cast comes before the shift, so the top byte cannot overflow a signed int.
    // Bytes C0 5D 00 00 give 24000.
    for (int i = 0; i < 4; ++i) rate |= static_cast<std::uint32_t>(frame[5 + i]) << (8 * i);
    if (rate < 8000 || rate > 96000) return;
    send_event(events, RelayEvent{RelayEvent::Audio{Bytes(frame.begin() + 9, frame.end()), rate}});
}

void handle_relay_message(std::string_view text, const RelayEventSender &events, std::vector<LiveNote> &notes,
                          RelayOwnerSlot &owner) {
    // With exceptions turned off, broken JSON comes back as a discarded value instead of throwing
    // into the caller.
    json message = json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return;
    auto type = string_member(message, "type");
    if (!type) return;

    if (*type == "final") {
        auto final_text = string_member(message, "text");
        if (final_text && !final_text->empty())
            send_event(events,
                       RelayEvent{RelayEvent::Final{*final_text, unsigned_member(message, "endMs").value_or(0)}});
    } else if (*type == "partial") {
        // Unlike a final, an empty partial is passed on.
        send_event(events, RelayEvent{RelayEvent::Partial{string_member(message, "text").value_or("")}});
    } else if (*type == "card") {
        apply_card_message(message, notes);
        // Sends a copy of the whole list, even when the card changed nothing, so the receiver can
        // replace its notes without tracking single changes.
        send_event(events, RelayEvent{RelayEvent::Notes{notes}});
    } else if (*type == "error") {
        log_target(kRelayLogTarget)->warn("[tolva/relay] {}", text);
    } else if (*type == "relay-owner") {
        if (auto token = string_member(message, "token")) owner.replace(*token);
    } else {
        handle_jam_message(*type, message, events);
    }
}

std::string build_start_message(bool audio_recovery, bool echo_cancellation, const std::optional<std::string> &owner) {
    // The PCM frames carry no sample rate, so this is where it is stated: audio given to
    // encode_relay_pcm has to be at 16000 to match.
    json message = {{"type", "start"},
                    {"sampleRate", 16000},
                    {"audioRecovery", audio_recovery},
                    {"echoCancellation", echo_cancellation}};
    // Without an owner the key is left out altogether, not sent as null.
    if (owner) message["relayOwner"] = *owner;
    return compact(message);
}

std::string build_pause_message(bool paused) { return compact(json{{"type", paused ? "pause" : "resume"}}); }

std::string build_finish_message(std::optional<std::uint64_t> click_to_finish_ms) {
    json message = {{"type", "finish"}};
    if (click_to_finish_ms) message["clickToFinishMs"] = *click_to_finish_ms;
    return compact(message);
}

// Trims from both ends by code point. Text that is all white space is used up by the first loop,
// which leaves `begin` at the end and gives an empty string.
std::string trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t length = 1;
        if (!is_white_space(decode_at(text, begin, length))) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t length = 1;
        char32_t code = decode_at(text, start, length);
        // Happens when stray continuation bytes follow a complete character: for "a" and a lone
        // A0, the step back lands on "a", whose length 1 does not reach `end`. Cutting at `start`
        // would then lose the "a".
        if (start + length != end) {
            // Not a well-formed sequence ending here: keep it.
            break;
        }
        if (!is_white_space(code)) break;
        end = start;
    }
    return std::string(text.substr(begin, end - begin));
}

} // namespace tolva
