// Model loading: the legacy-file probe, the GGUF path through the family's load phases, role checks,
// and the model queries of the C interface.
#include "core/model.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/backend.h"
#include "core/entry.h"
#include "core/families.h"
#include "core/key_limits.h"
#include "ggml.h"
#include "core/loader.h"
#include "core/struct_layout.h"

// The sample rate is set before any family code runs, so a family whose loader leaves it alone
// reports 16000.
transcribe_model::transcribe_model() { caps.sample_rate = 16000; }

transcribe_model::~transcribe_model() = default;

namespace {

// The pointers borrow each string's own buffer and copy nothing. Any change to the storage vector
// can leave them dangling, so this must run again after every change, before anyone reads the
// pointers.
void rebuild_ptrs(const std::vector<std::string> &storage, std::vector<const char *> &ptrs) {
    ptrs.clear();
    ptrs.reserve(storage.size());
    for (const std::string &s : storage) ptrs.push_back(s.c_str());
}

} // namespace

// The order matters: the strings move into the model first, then the pointers are taken from their
// final place, then caps publishes them. Passing {"en", "de"} gives n_languages 2 and an array of
// two C strings owned by the model. A second call replaces the first list and invalidates pointers
// read from caps earlier.
void transcribe_model::set_languages(std::vector<std::string> list) {
    language_storage = std::move(list);
    rebuild_ptrs(language_storage, language_ptrs);
    caps.n_languages = static_cast<int32_t>(language_ptrs.size());
    // data() of an empty vector need not be null, so the empty case is spelled out: a count of 0
    // comes with a null array.
    caps.languages = language_ptrs.empty() ? nullptr : language_ptrs.data();
}

// Follows the same three steps as set_languages, with the same lifetime rule for the pointers in
// caps.
void transcribe_model::set_translate_target_languages(std::vector<std::string> list) {
    target_storage = std::move(list);
    rebuild_ptrs(target_storage, target_ptrs);
    caps.n_translate_targets = static_cast<int32_t>(target_ptrs.size());
    caps.translate_targets = target_ptrs.empty() ? nullptr : target_ptrs.data();
}

// Entries are stored as given. They must already have the form "en>de", because
// allows_translation_pair compares whole strings.
void transcribe_model::set_translation_pairs(std::vector<std::string> list) { translation_pairs = std::move(list); }

// Aliases widen what accepts_language takes but are not added to caps, so callers that list the
// languages do not see them.
void transcribe_model::set_language_aliases(std::vector<std::string> list) { language_aliases = std::move(list); }

// The empty-list test comes before the null test, so a model without a language list accepts even
// a null code. Aliases count only beside a non-empty language list; on their own they restrict
// nothing.
bool transcribe_model::accepts_language(const char *code) const {
    if (language_storage.empty()) return true;
    if (code == nullptr) return false;
    for (const std::string &l : language_storage) {
        if (l == code) return true;
    }
    for (const std::string &a : language_aliases) {
        if (a == code) return true;
    }
    return false;
}

// Source "en" and target "de" build "en>de", which must equal a listed entry exactly; "de>en"
// needs its own entry. Null or empty codes are refused only once the model lists pairs.
bool transcribe_model::allows_translation_pair(const char *source, const char *target) const {
    if (translation_pairs.empty()) return true;
    if (source == nullptr || target == nullptr || *source == '\0' || *target == '\0') return false;
    std::string pair = source;
    pair += '>';
    pair += target;
    for (const std::string &p : translation_pairs) {
        if (p == pair) return true;
    }
    return false;
}

namespace transcribe {
namespace {

// Returns null when the table fits what the model reports, otherwise a phrase that resolve_roles
// puts after the family name in its log line.
const char *turn_ops_mismatch(const transcribe_model *model, const TurnOps *ops) {
    if (ops->info == nullptr || ops->new_session == nullptr) {
        return "sets the TURN role with a turn ops table missing info / new_session";
    }
    const TurnInfo *info = ops->info(model);
    if (info == nullptr) return "sets the TURN role with a turn ops table missing info / new_session";
    if (info->step_samples < 0 || info->max_audio_samples < 0 || info->lookahead_frames < 0) return "reports negative turn sizes";
    // step_samples decides the kind of model. At 0 it scores whole clips and needs score_clip; at
    // 512, say, it streams, needs both step and reset, and must report max_audio_samples as 0.
    if (info->step_samples == 0) {
        if (ops->score_clip == nullptr) return "is a clip TURN model without score_clip";
        return nullptr;
    }
    if (ops->step == nullptr || ops->reset == nullptr) return "is a streaming TURN model without step / reset";
    if (info->max_audio_samples != 0) return "is a streaming TURN model with max_audio_samples > 0";
    return nullptr;
}

} // namespace

// Tests run in a fixed order and stop at the first problem, so one load logs at most one reason.
// The role pointers are only compared with null here, except the turn table, whose info hook is
// called.
int resolve_roles(transcribe_model *model) {
    if (model == nullptr || model->arch == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    const Arch *a = model->arch;
    const bool asr_hooks = a->init_context != nullptr && a->run != nullptr;
    // A family that sets no role but has both ASR hooks is taken as an ASR model. This writes to
    // the model, so it has to come before roles is read into r.
    if (model->roles == 0 && asr_hooks) model->roles = TRANSCRIBE_ROLE_ASR;
    const uint32_t r = model->roles;
    const char *problem = nullptr;
    if (r == 0) {
        problem = "serves no role";
    } else if (r > 31) {
        // 31 is binary 11111, the low five bits; 32 or more means that some higher bit is set.
        problem = "sets an unknown role bit";
    } else if ((r & TRANSCRIBE_ROLE_ASR) && !asr_hooks) {
        problem = "sets the ASR role without init_context / run hooks";
    } else if ((r & TRANSCRIBE_ROLE_DIARIZE) && a->diarize_ops == nullptr) {
        problem = "sets the DIARIZE role without a diarize ops table";
    } else if ((r & TRANSCRIBE_ROLE_LANGID) && a->langid_ops == nullptr) {
        problem = "sets the LANGID role without a langid ops table";
    } else if ((r & TRANSCRIBE_ROLE_VAD) && a->vad_ops == nullptr) {
        problem = "sets the VAD role without a vad ops table";
    } else if ((r & TRANSCRIBE_ROLE_TURN) && a->turn_ops == nullptr) {
        problem = "sets the TURN role without a turn ops table";
    } else if (r & TRANSCRIBE_ROLE_TURN) {
        // The branch before this one has already ruled out a null turn table, which
        // turn_ops_mismatch reads without checking.
        problem = turn_ops_mismatch(model, a->turn_ops);
    }
    if (problem == nullptr) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: arch '%s' %s (roles 0x%x)",
            a->name != nullptr ? a->name : "(unknown)", problem, r);
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
}

// Null fails in the same way as a metadata-only model, so callers need no null check of their own
// before this one.
int reject_metadata_only(const transcribe_model *model, const char *caller) {
    if (model != nullptr && !model->metadata_only) return TRANSCRIBE_OK;
    log_msg(TRANSCRIBE_LOG_ERROR,
            "%s: the model was loaded with metadata_only (no weights); load it again without it to run", caller);
    return TRANSCRIBE_ERR_INVALID_ARG;
}

namespace {

std::once_flag g_time_init;

// Runs ahead of the ggml_time_us calls that time a load. With call_once, loads starting together
// on several threads initialise the clock once, and the others wait for it.
void ensure_time_init() { std::call_once(g_time_init, [] { ggml_time_init(); }); }

struct ModelDeleter {
    void operator()(transcribe_model *m) const { delete m; }
};
using ModelPtr = std::unique_ptr<transcribe_model, ModelDeleter>;

enum class FileKind { gguf, whisper_bin, silero_bin };

// Bytes 6C 6D 67 67 give 0x67676D6C whatever the host's byte order. Each byte is widened before
// its shift, since a byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t le32(const unsigned char *b) { return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24; }

// Reads exactly n bytes unless the file ends first.
bool read_exactly(int fd, void *out, size_t n) {
    auto *p = static_cast<unsigned char *>(out);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        // An interrupted read has consumed nothing, so it is simply repeated. A return of 0 is the
        // end of the file and fails below, while a short read only moves p and n on.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads the first bytes: 0 and the kind, or 4 when the file is shorter than 4 bytes, unreadable or not
// a regular file. The open never blocks: a FIFO or a device named as a model is refused, not waited on.
int probe(const char *path, FileKind &kind) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return TRANSCRIBE_ERR_GGUF;
    // Closes the descriptor on every return path below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: %s is not a regular file", path);
        return TRANSCRIBE_ERR_GGUF;
    }
    unsigned char b[4];
    if (!read_exactly(fd, b, 4)) return TRANSCRIBE_ERR_GGUF;
    // GGUF is the fallback, not a finding: any other first four bytes also go to the GGUF loader,
    // which has to judge them.
    kind = FileKind::gguf;
    if (le32(b) == 0x67676D6Cu) {
        kind = FileKind::whisper_bin;
        unsigned char lb[4];
        char name[10];
        // The length is compared with 10 before the name is read, so the read always fits the
        // buffer. The name has no terminating zero, hence memcmp. A file that ends early here is
        // no error for the probe; it stays whisper_bin.
        if (read_exactly(fd, lb, 4) && le32(lb) == 10 && read_exactly(fd, name, 10) &&
            std::memcmp(name, "silero-16k", 10) == 0) {
            kind = FileKind::silero_bin;
        }
    }
    return TRANSCRIBE_OK;
}

// What the keys add up to, once each holds its own bound and before any weight is placed.
int check_costs(const transcribe_model &model, const CostLimits &limits) {
    // A family without the hook has no combined costs to check and passes.
    if (model.arch == nullptr || model.arch->check_costs == nullptr) return TRANSCRIBE_OK;
    return model.arch->check_costs(&model, limits);
}

// A legacy file holds its header and its tensors: all of it counts as weights.
double legacy_weight_bytes(const char *path) {
    struct stat st {};
    return ::stat(path, &st) == 0 ? static_cast<double>(st.st_size) : 0.0;
}

// Header, cost check, weights, in that order, so a file over its limits is refused before the
// weight loader runs. Metadata-only loads pass the same cost check.
int load_legacy(const char *path, FileKind kind, const transcribe_model_load_params &params, ModelPtr &model) {
    const int64_t t0 = ggml_time_us();
    transcribe_model *raw = nullptr;
    const bool silero = kind == FileKind::silero_bin;
    int st = silero ? silero_vad::load_from_bin_header(path, &raw) : whisper::load_from_bin_header(path, &raw);
    // Ownership is taken before the status is looked at, so a model left behind by a failed header
    // load is still destroyed.
    model.reset(raw);
    if (st != TRANSCRIBE_OK) return st;
    if (!model) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    if ((st = check_costs(*model, cost_limits(legacy_weight_bytes(path)))) != TRANSCRIBE_OK) return st;
    if (params.metadata_only) {
        model->metadata_only = true;
    } else {
        st = silero ? silero_vad::load_from_bin_weights(&params, model.get())
                    : whisper::load_from_bin_weights(&params, model.get());
        if (st != TRANSCRIBE_OK) return st;
    }
    model->load_time_us = ggml_time_us() - t0;
    return TRANSCRIBE_OK;
}

int load_gguf(const char *path, const transcribe_model_load_params &params, ModelPtr &model) {
    Loader loader;
    if (int st = loader.open(path)) return st;
    const Arch *arch = find_arch(loader.architecture.c_str());
    // An unknown family name and a known family without load hooks give different codes, so
    // callers can tell them apart.
    if (arch == nullptr) return TRANSCRIBE_ERR_UNSUPPORTED_ARCH;
    if (arch->load_header == nullptr || arch->load_weights == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;

    // Timing starts after the file is opened and its family found, so load_time_us leaves those
    // steps out.
    const int64_t t0 = ggml_time_us();
    transcribe_model *raw = nullptr;
    int st = arch->load_header(loader, &params, &raw);
    model.reset(raw);
    if (st != TRANSCRIBE_OK) return st;
    if (!model) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    // The family's own checks and messages come first; the shared bounds then hold what they leave,
    // before any weight is placed or any run sized.
    if ((st = check_key_limits(loader.gguf, arch->name, arch->key_limits)) != TRANSCRIBE_OK) return st;
    if ((st = check_costs(*model, cost_limits(loader.gguf))) != TRANSCRIBE_OK) return st;
    if (params.metadata_only) {
        // load_weights is skipped and the flag records it; reject_metadata_only reads the flag
        // later to refuse running such a model.
        model->metadata_only = true;
    } else if ((st = arch->load_weights(loader, &params, model.get())) != TRANSCRIBE_OK) {
        return st;
    }
    model->load_time_us = ggml_time_us() - t0;
    // The family may have filled its own entries; the file's string keys complete the map.
    for (auto &kv : loader.metadata) model->metadata.emplace(kv.first, kv.second);
    return TRANSCRIBE_OK;
}

int load_file(const char *path, const transcribe_model_load_params *in, transcribe_model **out) {
    ensure_time_init();
    if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;

    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    if (int st = read_input_struct(in, layout::kMinModelLoadParams, params)) return st;
    // Any non-zero flag becomes 1, so a caller's 7 reaches the family code as 1. Only the local
    // copy changes.
    params.no_mmap = params.no_mmap ? 1 : 0;
    params.metadata_only = params.metadata_only ? 1 : 0;
    if (params.backend < 0 || params.backend > 6) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request %d", params.backend);
        return TRANSCRIBE_ERR_INVALID_ARG;
    }

    struct stat st {};
    // A path that cannot be examined is reported as not found; one that exists but fails to open
    // gets the GGUF error from probe.
    if (::stat(path, &st) != 0) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    // Checked before any open, so that no device is opened at all; probe checks the file it opened.
    if (!S_ISREG(st.st_mode)) {
        log_msg(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: %s is not a regular file", path);
        return TRANSCRIBE_ERR_GGUF;
    }
    FileKind kind = FileKind::gguf;
    if (int s = probe(path, kind)) return s;

    ModelPtr model;
    int status = kind == FileKind::gguf ? load_gguf(path, params, model) : load_legacy(path, kind, params, model);
    // Roles are checked after loading, when the family code has had its chance to set them. Legacy
    // and metadata-only models are checked too.
    if (status == TRANSCRIBE_OK) status = resolve_roles(model.get());
    if (status != TRANSCRIBE_OK) return status; // a model created on the way is destroyed here
    *out = model.release();
    return TRANSCRIBE_OK;
}

} // namespace
} // namespace transcribe

extern "C" {

// On success the caller owns the model and gives it back through transcribe_model_free.
int transcribe_model_load_file(const char *path, const transcribe_model_load_params *params, transcribe_model **out) {
    const int st = transcribe::guarded("transcribe_model_load_file",
                                       [&] { return transcribe::load_file(path, params, out); });
    if (st != TRANSCRIBE_OK && out != nullptr && *out != nullptr) {
        delete *out;
        *out = nullptr;
    }
    return st;
}

void transcribe_model_free(transcribe_model *model) {
    if (model == nullptr) return;
    transcribe::guarded_teardown("transcribe_model_free", [&] { delete model; });
}

const char *transcribe_model_arch_string(const transcribe_model *model) {
    if (model == nullptr || model->arch == nullptr || model->arch->name == nullptr) return "";
    return model->arch->name;
}

// The string belongs to the model and must not be used after the model is freed.
const char *transcribe_model_variant_string(const transcribe_model *model) {
    return model == nullptr ? "" : model->variant.c_str();
}

// A missing key and a key with an empty value both give "", so callers cannot tell them apart.
const char *transcribe_model_meta_val_str(const transcribe_model *model, const char *key) {
    if (model == nullptr || key == nullptr) return "";
    const auto it = model->metadata.find(key);
    return it == model->metadata.end() ? "" : it->second.c_str();
}

// 0 means a null model here, since resolve_roles refuses to load one that serves no role.
uint32_t transcribe_model_roles(const transcribe_model *model) { return model == nullptr ? 0 : model->roles; }

const char *transcribe_model_backend(const transcribe_model *model) {
    return model == nullptr ? "" : model->backend_name.c_str();
}

transcribe_device *transcribe_model_device(const transcribe_model *model) {
    if (model == nullptr || model->primary_backend == nullptr) return nullptr;
    transcribe_device *found = nullptr;
    // The status is dropped on purpose: found stays null unless the lookup reaches its end with a
    // registered device. The handle is the ggml device pointer under another type.
    transcribe::guarded("transcribe_model_device", [&] {
        ggml_backend_dev_t dev = ggml_backend_get_device(model->primary_backend);
        if (dev != nullptr && transcribe::is_registered_device(dev)) found = reinterpret_cast<transcribe_device *>(dev);
        return 0;
    });
    return found;
}

bool transcribe_model_supports(const transcribe_model *model, int feature) {
    // features has 64 bits, and a shift by a negative number or by 64 and more is undefined, so
    // the range is checked first. With features 0x5, feature 2 gives true and feature 1 gives
    // false.
    if (model == nullptr || feature < 0 || feature > 63) return false;
    return (model->features >> feature) & 1u;
}

bool transcribe_model_accepts_ext_kind(const transcribe_model *model, transcribe_ext_slot slot, uint32_t kind) {
    if (model == nullptr || model->arch == nullptr || model->arch->accepts_ext_kind == nullptr) return false;
    return model->arch->accepts_ext_kind(model, slot, kind);
}

int transcribe_model_get_capabilities(const transcribe_model *model, transcribe_capabilities *out) {
    if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    if (int st = transcribe::check_output_struct(out, transcribe::layout::kMinCapabilities)) return st;
    // The output struct is checked before the role, so a bad struct is reported first even for a
    // model without ASR.
    if ((model->roles & TRANSCRIBE_ROLE_ASR) == 0) return TRANSCRIBE_ERR_ROLE_UNSUPPORTED;
    // The language and target arrays that caps points to live in the model, so they must not be
    // read after it is freed.
    transcribe::write_output_struct(out, model->caps);
    return TRANSCRIBE_OK;
}

} // extern "C"
