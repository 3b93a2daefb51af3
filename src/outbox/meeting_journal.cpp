/*
 * Turns a meeting's journal and transcript into JSON text and back, and holds the rules by which a
 * journal changes as parts are settled and the meeting ends. The ledger keeps one number, `below`,
 * under which parts count as settled, and sets for those settled out of order; settling a part and
 * marking one lost both end in advance_below, which takes numbers out of the sets as gaps close. A
 * stop moves a journal out of Recording once, and later stops leave it alone. Transcript markers
 * and words are handled one by one, as long transcripts hold very many.
 */
#include "outbox/meeting_journal.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/compact_json.h"
#include "base/json_text.h"
#include "base/object_reader.h"

namespace tolva {

namespace {

using ordered = nlohmann::ordered_json;
using json = nlohmann::json;

// Paired by index with kStates below: a state added, removed or moved in one array needs the same
// change in the other, or names and states no longer match.
constexpr std::array<std::string_view, 8> kStateNames = {"recording", "stopped",     "handedOver", "gone",
                                                         "refused",   "unsupported", "abandoned",  "empty"};
constexpr std::array<MeetingState, 8> kStates = {MeetingState::Recording,   MeetingState::Stopped,
                                                 MeetingState::HandedOver,  MeetingState::Gone,
                                                 MeetingState::Refused,     MeetingState::Unsupported,
                                                 MeetingState::Abandoned,   MeetingState::Empty};

// An absent value is written as null, so its key still appears in the journal.
template <class Value> ordered journal_or_null(const std::optional<Value> &value) {
    return value ? ordered(*value) : ordered(nullptr);
}

ordered number_array(const std::set<std::uint32_t> &numbers) {
    // Starting from an array makes an empty set print as [] and not as null; the set's own order
    // makes the numbers ascend.
    ordered list = ordered::array();
    for (auto n : numbers) list.push_back(n);
    return list;
}

std::optional<std::string> compact_json_text(const ordered &value, std::string *error) {
    try {
        // dump() throws on a string that is not valid UTF-8; the caller then gets none and, if it
        // asked for it, the message.
        return value.dump();
    } catch (const nlohmann::json::exception &failure) {
        if (error) *error = failure.what();
        return std::nullopt;
    }
}

constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

// Any order, duplicates collapse.
std::optional<std::set<std::uint32_t>> number_set(const ReadMember<std::vector<std::uint64_t>> &list) {
    if (!list.value) return std::nullopt;
    std::set<std::uint32_t> numbers;
    for (auto n : *list.value) {
        // One number past 32 bits refuses the whole list. Without this check the cast below would
        // turn 4294967296 into part 0.
        if (n > kU32) return std::nullopt;
        numbers.insert(static_cast<std::uint32_t>(n));
    }
    return numbers;
}

std::optional<PartLedger> read_ledger(const ReadMember<std::uint64_t> &below,
                                      const ReadMember<std::vector<std::uint64_t>> &ahead,
                                      const ReadMember<std::vector<std::uint64_t>> &lost_ahead,
                                      const ReadMember<std::vector<std::uint64_t>> &lost) {
    // The four members are checked for presence and range alone; how the sets relate to `below` is
    // taken as written.
    auto ahead_set = number_set(ahead), lost_ahead_set = number_set(lost_ahead), lost_set = number_set(lost);
    if (!below.value || *below.value > kU32 || !ahead_set || !lost_ahead_set || !lost_set) return std::nullopt;
    PartLedger ledger;
    ledger.below = static_cast<std::uint32_t>(*below.value);
    ledger.ahead = std::move(*ahead_set);
    ledger.lost_ahead = std::move(*lost_ahead_set);
    ledger.lost = std::move(*lost_set);
    return ledger;
}

// U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000
bool trims_as_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point at `i` and its length; a byte that starts no valid sequence counts as one character.
std::pair<char32_t, std::size_t> utf8_code_point_at(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    // The leading one bits of the first byte give the length: 0xxxxxxx is 1, 110xxxxx is 2,
    // 1110xxxx is 3 and 11110xxx is 4. A continuation byte gives 0.
    std::size_t length = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    // U+FFFD is not a space to trims_as_space, so a broken byte makes a word non-blank. The length
    // of 1 keeps the caller's loop moving forward.
    if (length == 0 || i + length > s.size()) return {0xFFFD, 1};
    // The mask strips the length bits, and each further byte adds six bits. E2 80 83 starts with
    // 2, becomes 0x80 and then 0x2003, which counts as a space.
    char32_t c = length == 1 ? b0 : (b0 & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
        c = (c << 6) | (b & 0x3F);
    }
    return {c, length};
}

// The file keeps the members in declared order; the service gets them byte-sorted.
enum class KeyOrder { Declared, Sorted };

void write_marker(JsonTextWriter &out, const TranscriptMarker &m, KeyOrder order) {
    out.raw("{");
    // "label" sorts before "t_ms", so here it comes first with a comma after it; in declared order
    // it follows "t_ms" with a comma before it. Without a label both orders give the same text.
    if (m.label && order == KeyOrder::Sorted) {
        out.raw("\"label\":");
        out.string(*m.label);
        out.raw(",");
    }
    out.raw("\"t_ms\":");
    out.number(m.t_ms);
    if (m.label && order == KeyOrder::Declared) {
        out.raw(",\"label\":");
        out.string(*m.label);
    }
    out.raw("}");
}

void write_word(JsonTextWriter &out, const TranscriptWord &w, KeyOrder order) {
    // Both branches write the same five members, so a new one has to be added twice, here at its
    // place in byte order.
    if (order == KeyOrder::Sorted) {
        out.raw("{\"channel\":");
        out.number(w.channel);
        out.raw(",\"speaker\":");
        out.string(w.speaker);
        out.raw(",\"t0_ms\":");
        out.number(w.t0_ms);
        out.raw(",\"t1_ms\":");
        out.number(w.t1_ms);
        out.raw(",\"text\":");
        out.string(w.text);
    } else {
        out.raw("{\"t0_ms\":");
        out.number(w.t0_ms);
        out.raw(",\"t1_ms\":");
        out.number(w.t1_ms);
        out.raw(",\"text\":");
        out.string(w.text);
        out.raw(",\"channel\":");
        out.number(w.channel);
        out.raw(",\"speaker\":");
        out.string(w.speaker);
    }
    out.raw("}");
}

// The transcript with absent values and an empty marker list left out. Written as text straight from
// the record: a tree of JSON values would cost some ten times the text for a transcript of many
// short words.
void write_transcript(JsonTextWriter &out, const MeetingTranscript &t, KeyOrder order) {
    out.raw("{");
    // Each optional member brings its own trailing comma. That is valid because "words" is written
    // last and unconditionally, even as an empty list.
    if (t.duration_ms) {
        out.raw("\"duration_ms\":");
        out.number(*t.duration_ms);
        out.raw(",");
    }
    auto notes = [&] {
        if (!t.notes) return;
        out.raw("\"notes\":");
        out.string(*t.notes);
        out.raw(",");
    };
    auto markers = [&] {
        if (t.markers.empty()) return;
        out.raw("\"markers\":[");
        for (std::size_t i = 0; i < t.markers.size(); ++i) {
            if (i > 0) out.raw(",");
            write_marker(out, t.markers[i], order);
        }
        out.raw("],");
    };
    // In byte order the members are duration_ms, markers, notes, words, so the two forms differ at
    // this level just in the places of notes and markers.
    if (order == KeyOrder::Sorted) {
        markers();
        notes();
    } else {
        notes();
        markers();
    }
    out.raw("\"words\":[");
    for (std::size_t i = 0; i < t.words.size(); ++i) {
        if (i > 0) out.raw(",");
        write_word(out, t.words[i], order);
    }
    out.raw("]}");
}

std::optional<std::string> transcript_text(const MeetingTranscript &t, KeyOrder order, std::string *error) {
    return measured_json_text([&](JsonTextWriter &out) { write_transcript(out, t, order); }, error);
}

// {"t0_ms":0,"t1_ms":0,"text":"","channel":0,"speaker":""} and {"t_ms":0}, each with the comma after
// it: no word and no marker is shorter.
constexpr std::size_t kShortestWordText = 56;
constexpr std::size_t kShortestMarkerText = 11;

// Appends to a list read from `text`, where each element takes at least `shortest` bytes. Past 65,536
// elements (hours of talk), room for the most the text can hold is taken at once, so that a long list
// never moves to a larger place on the way (which would briefly need both); room never used is never
// touched and costs no memory.
template <class Item>
void append_within(std::vector<Item> &list, Item &&item, std::string_view text, std::size_t shortest) {
    // Acts only when the next push would reallocate anyway. A text of 56,000,000 bytes with a
    // shortest word of 56 reserves room for 1,000,001 words. The second bound asks for at least
    // one more place should the estimate fall below the present size.
    if (list.size() == list.capacity() && list.size() >= 65'536)
        list.reserve(std::max(text.size() / shortest + 1, list.size() + 1));
    list.push_back(std::move(item));
}

// Who takes each marker and word of a transcript as soon as it has been read.
struct TranscriptTakers {
    std::function<void(TranscriptMarker &&)> marker;
    std::function<void(TranscriptWord &&)> word;
};

// Reads transcript.json by its rules, the markers and words going to the takers one by one, so the
// reader holds none of them. The result carries the other members, its lists empty.
std::optional<MeetingTranscript> read_transcript(std::string_view text, const TranscriptTakers &takers) {
    // The callbacks return false for a malformed element, which then never reaches its taker. The
    // reader is asked once, after the members have been read, whether they were all in order.
    auto take_marker = [&takers](const json &item) {
        ObjectReader m(item);
        TranscriptMarker marker;
        marker.t_ms = m.u64("t_ms");
        marker.label = m.optional_text("label");
        if (!m.ok()) return false;
        takers.marker(std::move(marker));
        return true;
    };
    auto take_word = [&takers](const json &item) {
        ObjectReader w(item);
        TranscriptWord word;
        word.t0_ms = w.u64("t0_ms");
        word.t1_ms = w.u64("t1_ms");
        word.text = w.text("text");
        const std::uint64_t channel = w.u64("channel");
        word.speaker = w.text("speaker");
        // The channel is read as 64 bits and bounded before the cast; otherwise 256 would be
        // stored as channel 0.
        if (!w.ok() || channel > 255) return false;
        word.channel = static_cast<std::uint8_t>(channel);
        takers.word(std::move(word));
        return true;
    };
    const JsonShape marker_shape = JsonShape::object({{"t_ms", JsonShape::value()}, {"label", JsonShape::value()}});
    const JsonShape word_shape = JsonShape::object({{"t0_ms", JsonShape::value()},
                                                    {"t1_ms", JsonShape::value()},
                                                    {"text", JsonShape::value()},
                                                    {"channel", JsonShape::value()},
                                                    {"speaker", JsonShape::value()}});
    const JsonShape shape = JsonShape::object({{"duration_ms", JsonShape::value()},
                                               {"notes", JsonShape::value()},
                                               {"markers", JsonShape::each(marker_shape, take_marker)},
                                               {"words", JsonShape::each(word_shape, take_word)}});
    auto document = parse_json_once_per_key(text, shape);
    if (!document) return std::nullopt;
    ObjectReader reader(*document);
    MeetingTranscript t;
    t.duration_ms = reader.optional_u64("duration_ms");
    t.notes = reader.optional_text("notes");
    const json *markers = reader.member("markers");
    const json *words = reader.member("words", true);
    // "words" has to be there as a list, while "markers" may be missing. The takers can have
    // received elements before this refusal, so a caller may use what it gathered only when a
    // transcript is returned.
    if (!reader.ok() || !words || !words->is_array() || (markers && !markers->is_array())) return std::nullopt;
    return t;
}

} // namespace

// ---- states ----

std::string_view meeting_state_name(MeetingState state) {
    for (std::size_t i = 0; i < kStates.size(); ++i)
        if (kStates[i] == state) return kStateNames[i];
    // Reached only for a value outside the table.
    return "recording";
}

std::optional<MeetingState> parse_meeting_state(std::string_view name) {
    for (std::size_t i = 0; i < kStates.size(); ++i)
        if (kStateNames[i] == name) return kStates[i];
    // An unknown name makes parse_journal refuse the whole journal instead of assuming a state.
    return std::nullopt;
}

bool is_open_state(MeetingState state) { return state == MeetingState::Recording || state == MeetingState::Stopped; }

// ---- ledger ----

void advance_below(PartLedger &ledger) {
    // The last number has no successor to move on to.
    while (ledger.below != std::numeric_limits<std::uint32_t>::max()) {
        // A number leaves its set as `below` passes it. With below 3, ahead {3, 5} and lost_ahead
        // {4}, below ends at 6 and both sets are empty. `lost` is not touched, so part 4 stays
        // recorded as lost.
        if (ledger.ahead.erase(ledger.below) == 0 && ledger.lost_ahead.erase(ledger.below) == 0) return;
        ++ledger.below;
    }
}

void settle_part(PartLedger &ledger, std::uint32_t n) {
    // Already settled, and that includes a lost part that `below` has passed: its entry in `lost`
    // stays.
    if (n < ledger.below) return;
    // A part marked lost that is still at or above `below` can yet be settled; both marks go, so
    // that it is in `ahead` alone.
    ledger.lost.erase(n);
    ledger.lost_ahead.erase(n);
    ledger.ahead.insert(n);
    advance_below(ledger);
}

void mark_lost(PartLedger &ledger, std::uint32_t n) {
    // A part settled without being lost cannot become lost, neither here nor, in the next line,
    // when it waits in `ahead`. Marking a lost part again changes nothing.
    if (n < ledger.below && !ledger.lost.contains(n)) return;
    if (ledger.ahead.contains(n)) return;
    ledger.lost.insert(n);
    // A lost part counts as settled too: `lost_ahead` lets `below` move past it, while `lost`
    // keeps the lasting record.
    if (n >= ledger.below) ledger.lost_ahead.insert(n);
    advance_below(ledger);
}

void reopen_part(PartLedger &ledger, std::uint32_t n) {
    // A lost part is not reopened and keeps its mark.
    if (ledger.lost.contains(n)) return;
    if (n >= ledger.below) {
        ledger.ahead.erase(n);
        return;
    }
    // Lowering `below` to n would also unsettle the parts after it, so these go into the sets
    // first. With below 5 and lost {3}, reopening 1 gives ahead {2, 4}, lost_ahead {3} and below
    // 1; settling 1 later brings below straight back to 5. As n is less than `below`, n + 1 cannot
    // overflow.
    for (std::uint32_t m = n + 1; m < ledger.below; ++m) {
        if (ledger.lost.contains(m))
            ledger.lost_ahead.insert(m);
        else
            ledger.ahead.insert(m);
    }
    ledger.below = n;
}

bool is_part_settled(const PartLedger &ledger, std::uint32_t n) {
    // Lost parts count as settled, so unsettled_parts does not list them.
    return n < ledger.below || ledger.ahead.contains(n) || ledger.lost_ahead.contains(n);
}

std::vector<std::uint32_t> unsettled_parts(const PartLedger &ledger, std::uint32_t from, std::uint32_t to,
                                           std::size_t limit) {
    std::vector<std::uint32_t> parts;
    // Ascending, without `to` itself. With below 2 and ahead {3}, the range 0 to 6 and a limit of
    // 2 give parts 2 and 4.
    for (std::uint32_t n = from; n < to && parts.size() < limit; ++n)
        if (!is_part_settled(ledger, n)) parts.push_back(n);
    return parts;
}

// ---- journal text ----

std::optional<std::string> journal_text(const Journal &j, std::string *error) {
    // The ordered JSON type keeps members in the order they are added, so the order of these
    // assignments is the order in the file.
    ordered ledger;
    ledger["below"] = j.ledger.below;
    ledger["ahead"] = number_array(j.ledger.ahead);
    ledger["lost_ahead"] = number_array(j.ledger.lost_ahead);
    ledger["lost"] = number_array(j.ledger.lost);
    ordered marks = ordered::array();
    for (auto m : j.marks) marks.push_back(m);

    // The gaps go straight into the text, between the members before and after them.
    ordered before;
    before["version"] = j.version;
    before["local"] = j.local;
    before["id"] = journal_or_null(j.id);
    before["server"] = j.server;
    before["lease"] = journal_or_null(j.lease);
    before["capMs"] = j.cap_ms;
    before["createdAt"] = j.created_at;
    before["total"] = j.total;
    before["durationMs"] = j.duration_ms;
    before["state"] = meeting_state_name(j.state);
    before["reason"] = journal_or_null(j.reason);
    before["ledger"] = std::move(ledger);
    ordered after;
    after["aacDropped"] = j.aac_dropped;
    after["inputDevice"] = journal_or_null(j.input_device);
    after["systemHeard"] = j.system_heard;
    after["endedAt"] = journal_or_null(j.ended_at);
    after["handedOverAt"] = journal_or_null(j.handed_over_at);
    after["marks"] = std::move(marks);
    auto before_text = compact_json_text(before, error);
    // The second half is encoded only if the first succeeded, so `error` keeps the message of the
    // first failure, and a half-encoded journal is never returned.
    auto after_text = before_text ? compact_json_text(after, error) : std::nullopt;
    if (!after_text) return std::nullopt;
    std::string gaps;
    append_number_pairs(gaps, j.gaps);
    return object_text_around(std::move(*before_text), "gaps", gaps, *after_text);
}

std::optional<Journal> parse_journal(std::string_view text) {
    // Members are first collected as read, then checked together, and moved into a Journal only
    // when the required ones hold. A refusal therefore yields no partly filled journal.
    ReadMember<std::string> local, id, server, lease, state, reason, input_device;
    ReadMember<std::uint64_t> version, cap_ms, created_at, total, duration_ms, aac_dropped, ended_at, handed_over_at;
    ReadMember<bool> ledger_read, system_heard;
    ReadMember<NumberPairs> gaps;
    ReadMember<std::vector<std::uint64_t>> marks;
    ReadMember<std::uint64_t> below; // the ledger's members
    ReadMember<std::vector<std::uint64_t>> ahead, lost_ahead, lost;
    ObjectMembers ledger;
    ledger.number("below", below).numbers("ahead", ahead).numbers("lost_ahead", lost_ahead).numbers("lost", lost);
    ObjectMembers members;
    members.number("version", version)
        .text("local", local)
        .text("id", id)
        .text("server", server)
        .text("lease", lease)
        .number("capMs", cap_ms)
        .number("createdAt", created_at)
        .number("total", total)
        .number("durationMs", duration_ms)
        .text("state", state)
        .text("reason", reason)
        .object("ledger", ledger_read, ledger)
        .pairs("gaps", gaps)
        .number("aacDropped", aac_dropped)
        .text("inputDevice", input_device)
        .boolean("systemHeard", system_heard)
        .number("endedAt", ended_at)
        .number("handedOverAt", handed_over_at)
        .numbers("marks", marks);
    // A key that occurs twice refuses the journal, so neither of two values has to be preferred.
    if (!read_object_members(text, members, RepeatedKey::Refused)) return std::nullopt;

    // version, total and aacDropped are narrowed to 32 bits further down; a larger value is
    // refused here and not cut off there.
    const auto u32 = [](const ReadMember<std::uint64_t> &n) { return n.value && *n.value <= kU32; };
    const auto state_value = state.value ? parse_meeting_state(*state.value) : std::nullopt;
    // Present marks must be a list; missing ones read as none.
    if (!u32(version) || !local.value || !server.value || !cap_ms.value || !created_at.value || !u32(total) ||
        !duration_ms.value || !state_value || !ledger_read.value || !gaps.value || !u32(aac_dropped) ||
        !system_heard.value || (marks.present && !marks.value))
        return std::nullopt;
    auto ledger_value = read_ledger(below, ahead, lost_ahead, lost);
    if (!ledger_value) return std::nullopt;

    Journal j;
    j.version = static_cast<std::uint32_t>(*version.value);
    j.local = std::move(*local.value);
    // The id is not among the required members, and neither are lease, reason, inputDevice,
    // endedAt and handedOverAt: without a value they read as none.
    j.id = std::move(id.value);
    j.server = std::move(*server.value);
    j.lease = std::move(lease.value);
    j.cap_ms = *cap_ms.value;
    j.created_at = *created_at.value;
    j.total = static_cast<std::uint32_t>(*total.value);
    j.duration_ms = *duration_ms.value;
    j.state = *state_value;
    j.reason = std::move(reason.value);
    j.ledger = std::move(*ledger_value);
    j.gaps = std::move(*gaps.value);
    j.aac_dropped = static_cast<std::uint32_t>(*aac_dropped.value);
    j.input_device = std::move(input_device.value);
    j.system_heard = *system_heard.value;
    j.ended_at = ended_at.value;
    j.handed_over_at = handed_over_at.value;
    if (marks.value) j.marks = std::move(*marks.value);
    return j;
}

// ---- lifecycle ----

bool is_pending_meeting_id(std::string_view text) {
    constexpr std::string_view prefix = "pending-";
    // Eight characters of prefix and eight digits, as new_pending_meeting_id makes them.
    // "pending-0012ab9f" passes; capital letters or a shorter number do not.
    if (text.size() != 16 || !text.starts_with(prefix)) return false;
    for (char c : text.substr(prefix.size()))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

Journal new_journal(std::string name, std::optional<std::string> id, std::string server,
                    std::optional<std::string> lease, std::uint64_t cap_ms, std::uint64_t created_at) {
    // Members not assigned here, the state and the ledger among them, keep the defaults of
    // Journal.
    Journal j;
    j.local = std::move(name);
    j.id = std::move(id);
    j.server = std::move(server);
    j.lease = std::move(lease);
    j.cap_ms = cap_ms;
    j.created_at = created_at;
    return j;
}

std::string_view canonical_stop_reason(std::string_view reason) {
    // The view returned here is the caller's own and lives no longer than that text; journal_stop
    // copies it into a string at once.
    if (reason == "cap" || reason == "user" || reason == "disk_low") return reason;
    return "track_ended";
}

void journal_stop(Journal &j, std::string_view reason, std::uint32_t parts, std::uint64_t duration_ms,
                  std::uint64_t ended_at) {
    // The first stop wins: a second one changes neither the reason nor the end time.
    if (j.state != MeetingState::Recording) return;
    // Total and duration never shrink: a journal that already counts 12 parts keeps 12 when 9 are
    // reported.
    j.total = std::max(j.total, parts);
    j.duration_ms = std::max(j.duration_ms, duration_ms);
    j.reason = std::string(canonical_stop_reason(reason));
    j.ended_at = ended_at;
    // One part alone makes an empty meeting; journal_close_interrupted likewise leaves one part
    // out when it counts media.
    j.state = j.total < 2 ? MeetingState::Empty : MeetingState::Stopped;
}

void journal_close_interrupted(Journal &j, std::uint32_t parts, std::uint64_t ended_at) {
    if (j.state != MeetingState::Recording) return;
    // One second is reckoned for each part after the first, so 61 parts give 60,000 ms, and a
    // longer duration already in the journal wins. With no parts the plain subtraction would wrap
    // around.
    const std::uint64_t media_parts = parts > 0 ? parts - 1 : 0;
    journal_stop(j, "track_ended", parts, std::max(media_parts * 1000, j.duration_ms), ended_at);
}

bool journal_is_orphan(const Journal &j, const std::optional<std::string> &active_name, bool starting) {
    // While a start is under way no journal counts as an orphan. Otherwise one still in Recording
    // is an orphan unless it carries the active name.
    if (starting || j.state != MeetingState::Recording) return false;
    return !active_name || *active_name != j.local;
}

// ---- transcript ----

bool word_is_non_blank(const TranscriptWord &word) {
    const std::string_view text = word.text;
    for (std::size_t i = 0; i < text.size();) {
        auto [c, length] = utf8_code_point_at(text, i);
        // The first character that is not a space decides; an empty text has none and is blank.
        if (!trims_as_space(c)) return true;
        i += length;
    }
    return false;
}

bool transcript_is_non_empty(const MeetingTranscript &transcript) {
    for (const auto &word : transcript.words)
        if (word_is_non_blank(word)) return true;
    return false;
}

std::optional<std::string> transcript_file_text(const MeetingTranscript &t, std::string *error) {
    return transcript_text(t, KeyOrder::Declared, error);
}

std::optional<MeetingTranscript> parse_transcript(std::string_view text) {
    std::vector<TranscriptMarker> markers;
    std::vector<TranscriptWord> words;
    // The lists are filled outside the result and moved in after a successful read, so a refused
    // text drops what was gathered.
    auto t = read_transcript(text, {[&](TranscriptMarker &&m) { append_within(markers, std::move(m), text, kShortestMarkerText); },
                                    [&](TranscriptWord &&w) { append_within(words, std::move(w), text, kShortestWordText); }});
    if (!t) return std::nullopt;
    t->markers = std::move(markers);
    t->words = std::move(words);
    return t;
}

bool transcript_text_has_words(std::string_view text) {
    bool non_blank = false;
    // Words are tested and dropped one by one, so no list is built. The text is still read to its
    // end, since a malformed transcript answers false even if a word was found.
    auto t = read_transcript(text, {[](TranscriptMarker &&) {},
                                    [&non_blank](TranscriptWord &&w) { non_blank = non_blank || word_is_non_blank(w); }});
    return t && non_blank;
}

std::optional<std::string> transcript_to_json(const MeetingTranscript &t, std::string *error) {
    return transcript_text(t, KeyOrder::Sorted, error);
}

} // namespace tolva
