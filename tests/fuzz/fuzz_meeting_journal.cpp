// Any bytes as a meeting's journal.json: the reader never crashes, and whatever it accepts is written
// back to a text that reads as the same journal and writes the same bytes again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "outbox/meeting_journal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    auto journal = tolva::parse_journal(input);
    if (!journal) return 0;
    auto text = tolva::journal_text(*journal);
    if (!text) __builtin_trap(); // read text is UTF-8, so it always encodes
    auto again = tolva::parse_journal(*text);
    if (!again || !(*again == *journal)) __builtin_trap();
    if (tolva::journal_text(*again) != text) __builtin_trap();

    // What the hand-over pass asks of a journal it found on disk.
    auto parts = tolva::unsettled_parts(journal->ledger, journal->ledger.below, journal->total, 8);
    for (auto n : parts)
        if (tolva::is_part_settled(journal->ledger, n)) __builtin_trap();
    tolva::journal_close_interrupted(*journal, journal->total, journal->created_at);
    if (journal->state == tolva::MeetingState::Recording) __builtin_trap();
    return 0;
}
