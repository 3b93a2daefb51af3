// The extension rule shared by batch runs, streams and diarization: a given extension must be at
// least a full header and of a kind the model's family takes in that slot.
#pragma once

#include <cstring>

#include "core/model.h"
#include "core/struct_layout.h"

namespace transcribe {

// 0 without an extension (or without a family to ask); 14 for a short header; 1 for a kind the
// family does not accept in `slot`.
inline int check_ext_kind(const transcribe_model *m, const void *ext, transcribe_ext_slot slot) {
    if (ext == nullptr || m == nullptr || m->arch == nullptr) return TRANSCRIBE_OK;
    transcribe_ext_header h{};
    std::memcpy(&h.struct_size, ext, sizeof h.struct_size);
    if (h.struct_size < layout::kMinExtHeader) return TRANSCRIBE_ERR_STRUCT_SIZE;
    std::memcpy(&h, ext, sizeof h);
    if (m->arch->accepts_ext_kind == nullptr || !m->arch->accepts_ext_kind(m, slot, h.kind))
        return TRANSCRIBE_ERR_INVALID_ARG;
    return TRANSCRIBE_OK;
}

} // namespace transcribe
