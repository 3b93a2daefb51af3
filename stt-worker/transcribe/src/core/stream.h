// The stream text policy: which part of a streaming session's text is committed (no longer changes)
// and which is still tentative.
#pragma once

#include <cstddef>
#include <string>

#include "core/session.h"

namespace transcribe {

// How a family's stable prefix is found: 0 by agreement of consecutive hypotheses, 1 and 2 by the
// family's committed counts.
int stream_stable_prefix_impl_for_arch(const char *arch_name);

// Cuts a byte length back to the start of a UTF-8 character of `text` (and to its length).
size_t utf8_floor(const std::string &text, size_t length);

struct StreamPolicyChange {
    bool committed = false;
    bool tentative = false;
};

// Updates the committed and tentative texts after a successful feed (final false) or finalize.
StreamPolicyChange apply_stream_text_policy(transcribe_session &s, bool final);

} // namespace transcribe
