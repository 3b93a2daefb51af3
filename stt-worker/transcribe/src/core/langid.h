// Language identification: label tables and the conversion of logits into ranked candidates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/session.h"

namespace transcribe {

// Builds a label table from codes, names and "alias=code" entries (all taken over). 0, or 4 after
// logging what is wrong under `tag`.
int build_langid_labels(std::vector<std::string> codes, std::vector<std::string> names,
                        std::vector<std::string> aliases, const char *tag, LangidLabels &out);

// The label index of a code or alias (exact, case-sensitive), or -1.
int32_t label_index(const LangidLabels &labels, const char *text);

// Softmax over the admitted labels (mask null: all; else mask[i] != 0), computed in double from the
// largest admitted logit; labels outside the mask get 0.
void masked_softmax(const std::vector<float> &logits, const std::vector<uint8_t> *mask, std::vector<double> &out);

} // namespace transcribe
