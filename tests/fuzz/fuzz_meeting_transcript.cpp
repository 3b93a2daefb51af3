// Any bytes as a meeting's transcript.json: the reader never crashes; an accepted transcript writes
// back to the same transcript and always makes a service body. Both texts are exactly what the JSON
// library writes for them (the file's keys as they stand, the body's byte-sorted). Raw bytes as a
// word's text never break the blank-word test.
#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "outbox/meeting_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    (void)tolva::word_is_non_blank(tolva::TranscriptWord{0, 0, input, 0, ""});

    auto transcript = tolva::parse_transcript(input);
    if (!transcript) return 0;
    auto text = tolva::transcript_file_text(*transcript);
    if (!text) __builtin_trap();
    auto again = tolva::parse_transcript(*text);
    if (!again || !(*again == *transcript)) __builtin_trap();
    if (nlohmann::ordered_json::parse(*text).dump() != *text) __builtin_trap();
    auto body = tolva::transcript_to_json(*transcript);
    if (!body) __builtin_trap();
    const auto tree = nlohmann::json::parse(*body);
    if (tree.dump() != *body || tree["words"].size() != transcript->words.size()) __builtin_trap();
    (void)tolva::transcript_is_non_empty(*transcript);
    return 0;
}
