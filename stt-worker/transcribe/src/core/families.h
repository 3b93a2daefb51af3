// The descriptors of every model family, each in its family's namespace, and the two legacy loaders.
#pragma once

#include "core/model.h"

namespace transcribe {

namespace parakeet { extern const Arch arch; }
namespace cohere { extern const Arch arch; }
namespace canary { extern const Arch arch; }
namespace qwen3_asr { extern const Arch arch; }
namespace voxtral { extern const Arch arch; }
namespace voxtral_realtime { extern const Arch arch; }
namespace canary_qwen { extern const Arch arch; }
namespace moonshine { extern const Arch arch; }
namespace moonshine_streaming { extern const Arch arch; }
namespace sensevoice { extern const Arch arch; }
namespace funasr_nano { extern const Arch arch; }
namespace gigaam { extern const Arch arch; }
namespace granite { extern const Arch arch; }
namespace granite_nar { extern const Arch arch; }
namespace medasr { extern const Arch arch; }
namespace moss { extern const Arch arch; }
namespace sortformer { extern const Arch arch; }
namespace granite5_ctc { extern const Arch arch; }
namespace ecapa_tdnn { extern const Arch arch; }
namespace smart_turn { extern const Arch arch; }
namespace sava { extern const Arch arch; }
namespace nemotron3_diar { extern const Arch arch; }
namespace cohere_v2 { extern const Arch arch; }

namespace whisper {
// A const object at namespace scope has internal linkage by default; `extern` is what lets the
// family table take the address of the one defined in the family's own source.
extern const Arch arch;
// Legacy whisper.cpp ".bin" files.
int load_from_bin_header(const char *path, transcribe_model **out);
// Takes the model by plain pointer, so unlike the header step, which hands one back through `out`,
// it cannot replace it.
int load_from_bin_weights(const transcribe_model_load_params *params, transcribe_model *model);
} // namespace whisper

namespace silero_vad {
// This descriptor sits in the family table and is found by name like the others, while the two
// loaders below have to be called directly.
extern const Arch arch;
// Legacy Silero ".bin" files.
int load_from_bin_header(const char *path, transcribe_model **out);
// Same signature as whisper's loader: the namespace alone tells them apart, so calls from outside
// must be qualified.
int load_from_bin_weights(const transcribe_model_load_params *params, transcribe_model *model);
} // namespace silero_vad

} // namespace transcribe
