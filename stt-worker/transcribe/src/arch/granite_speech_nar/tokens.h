// The token lists around the language model's single pass: the BPE head's window hypothesis, the
// sequence with insertion slots the model reads, and the collapsed predictions it writes back.
#pragma once

#include <cstdint>
#include <vector>

namespace transcribe::granite_nar {

// One class per window (the blank where the window carries no mass), repeats and blanks dropped;
// with blank 0 the classes are shifted down by one to token ids. False when the lists differ in length.
bool collapse_bpe_window_ids(const std::vector<int32_t> &window_ids, const std::vector<float> &window_masses,
                             int32_t blank, std::vector<int32_t> &out);

// The tokens at the odd positions between end ids, padded with end ids to at least eight entries.
void add_insertion_slots(const std::vector<int32_t> &tokens, int32_t end_id, std::vector<int32_t> &out);

// End ids dropped, and repeats of the previous kept id unless an end id separates them.
void collapse_drop_eos(const std::vector<int32_t> &ids, int32_t end_id, std::vector<int32_t> &out);

// The first largest logit of each of `positions` rows of `vocab` values, then the rule above.
void argmax_collapse_drop_eos(const float *logits, int64_t vocab, int64_t positions, int32_t end_id,
                              std::vector<int32_t> &out);

} // namespace transcribe::granite_nar
