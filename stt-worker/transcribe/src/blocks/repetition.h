// Guards every decoding family applies to its token lists against a model that loops on itself.
// Both are off for the whole process when TRANSCRIBE_NO_REPETITION_GUARD is on.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe {

// After each appended token: when the list ends in a repeating block, cuts the repeats (one copy
// stays), logs under `tag` at `level`, and answers true.
bool stop_on_repetition(std::vector<int32_t> &tokens, const char *tag, int level);

// For a list whose decoding stopped at its budget: cuts a trailing repeated block, logging the cut.
void trim_repetition_at_budget_stop(std::vector<int32_t> &tokens, const char *tag, int level);

} // namespace transcribe
