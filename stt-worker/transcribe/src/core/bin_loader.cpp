// The legacy whisper.cpp ".bin" parser. It never loads tensor data: it checks every field and records
// where each tensor's bytes lie. Every size read from the file is checked before it is used.
#include "core/bin_loader.h"

#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <unordered_map>

#include "ggml-backend.h"
#include "core/log.h"
#include "transcribe.h"

namespace transcribe::bin_loader {

namespace {

// Prefix for the parser's own messages; the binding and streaming functions take theirs from the
// caller.
constexpr const char *kTag = "whisper-bin";
constexpr int32_t kFilterBins = 201;
// Tensor types a legacy file may hold, as a bit set over ggml type ids 0..30.
constexpr uint32_t kAcceptedTypes = 0x4000FDCFu;

// Lets the many early returns in the parser and the streamer close the file without their own
// cleanup.
struct FileCloser {
    void operator()(FILE *f) const {
        if (f != nullptr) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Logs the message and hands the status back, so a failed check is a single return statement. The
// attribute makes the compiler check arguments against the format; it sits on a separate
// declaration because it cannot follow the declarator of a definition.
int fail(int status, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int fail(int status, const char *fmt, ...) {
    // A longer message, for instance one with a very long path, is cut to fit and still
    // terminated.
    char buf[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    log_msg(TRANSCRIBE_LOG_ERROR, "%s", buf);
    return status;
}

bool read_i32(FILE *f, int32_t &v) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, f) != 4) return false;
    // Builds the value from little-endian bytes, so the host's byte order does not matter. Bytes
    // 6C 6D 67 67 give 0x67676D6C, the legacy magic. The casts to unsigned keep the shift by 24
    // out of the sign bit of an int.
    v = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    return true;
}

bool read_u32(FILE *f, uint32_t &v) {
    int32_t i = 0;
    if (!read_i32(f, i)) return false;
    v = static_cast<uint32_t>(i);
    return true;
}

// The range test must come first, because shifting a 32-bit value by a negative count or by 32 and
// more is undefined. For t = 4 the shifted mask ends in a 0 bit and the type is refused; for t =
// 30 it is 1 and the type is accepted.
bool type_accepted(int32_t t) { return t >= 0 && t <= 30 && ((kAcceptedTypes >> t) & 1u); }

} // namespace

// The member initialisers have already put this object into its empty state, so the assignment can
// do the whole move.
WhisperBinModel::WhisperBinModel(WhisperBinModel &&o) noexcept { *this = std::move(o); }

WhisperBinModel &WhisperBinModel::operator=(WhisperBinModel &&o) noexcept {
    if (this == &o) return *this;
    path = std::move(o.path);
    hparams = o.hparams;
    is_multilingual = o.is_multilingual;
    num_languages = o.num_languages;
    filter_n_mel = o.filter_n_mel;
    filter_n_fft = o.filter_n_fft;
    mel_filters = std::move(o.mel_filters);
    vocab = std::move(o.vocab);
    tensors = std::move(o.tensors);
    // The source returns to the default state. Scalars are merely copied by a move, so without
    // this it would keep a geometry that no longer matches its emptied lists.
    o.path.clear();
    o.hparams = {};
    o.is_multilingual = false;
    o.num_languages = 0;
    o.filter_n_mel = o.filter_n_fft = 0;
    o.mel_filters.clear();
    o.vocab.clear();
    o.tensors.clear();
    return *this;
}

// Also protects the parser's later arithmetic, since the vocabulary size and mel count are bounded
// from here on. The head counts are tested for at least 1 before they divide. The separate sign
// test on ftype is needed because -1000 % 1000 is 0 and would pass the range; 1001 reduces to 1.
bool hparams_look_whisper(const WhisperBinHParams &h) {
    auto in = [](int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; };
    return in(h.n_audio_layer, 1, 64) && in(h.n_text_layer, 1, 64) && (h.n_mels == 80 || h.n_mels == 128) &&
           in(h.n_vocab, 51864, 51866) && h.n_audio_state > 0 && h.n_audio_head >= 1 &&
           h.n_audio_state % h.n_audio_head == 0 && h.n_text_state > 0 && h.n_text_head >= 1 &&
           h.n_text_state % h.n_text_head == 0 && in(h.n_audio_ctx, 1, 4096) && in(h.n_text_ctx, 1, 4096) &&
           h.ftype >= 0 && in(h.ftype % 1000, 0, 30);
}

// Multiplies the extents into an element count and converts that to whole blocks. With blocks of
// 32 elements and 18 bytes, extents 64 x 2 give 128 elements, 4 blocks and 72 bytes. Invalid
// types, bad extents and overflow also give 0, so callers need just one test.
uint64_t tensor_nbytes(ggml_type type, const int64_t ne[4]) {
    // Checked before the ggml size lookups, which expect a valid type id.
    if (static_cast<int>(type) < 0 || static_cast<int>(type) >= GGML_TYPE_COUNT) return 0;
    const int64_t block = ggml_blck_size(type);
    const size_t type_size = ggml_type_size(type);
    if (block <= 0 || type_size == 0) return 0;
    uint64_t n = 1;
    for (int i = 0; i < 4; ++i) {
        // Only the first extent must be positive; a higher one below 2 counts as 1, so unused
        // dimensions do not turn the product into 0.
        const int64_t e = i == 0 ? ne[0] : (ne[i] < 2 ? 1 : ne[i]);
        if (e < 1) return 0;
        if (__builtin_mul_overflow(n, static_cast<uint64_t>(e), &n)) return 0;
    }
    if (n % static_cast<uint64_t>(block) != 0) return 0;
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(n / static_cast<uint64_t>(block), static_cast<uint64_t>(type_size), &bytes)) return 0;
    return bytes;
}

// Reads the file strictly in order: magic, hyperparameters, mel filters, vocabulary, then tensor
// records until the end. The output is reset first, so no older model survives a failure, but
// after an error it may hold the fields read so far. Use it only when the result is 0.
int parse_whisper_bin(const char *path, WhisperBinModel &out) {
    out = WhisperBinModel();
    if (path == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    struct stat st {};
    // A separate test, so that a missing path gets its own status while a file that exists but
    // cannot be opened is reported as a load fault.
    if (::stat(path, &st) != 0) return TRANSCRIBE_ERR_FILE_NOT_FOUND;
    out.path = path;

    FilePtr f(std::fopen(path, "rb"));
    if (!f || fseeko(f.get(), 0, SEEK_END) != 0) return fail(TRANSCRIBE_ERR_GGUF, "%s: failed to open %s", kTag, path);
    const off_t end = ftello(f.get());
    if (end < 0 || fseeko(f.get(), 0, SEEK_SET) != 0) return fail(TRANSCRIBE_ERR_GGUF, "%s: failed to open %s", kTag, path);
    // The file size is taken once up front; each tensor's payload is checked against it below.
    const uint64_t S = static_cast<uint64_t>(end);

    uint32_t magic = 0;
    if (!read_u32(f.get(), magic)) return fail(TRANSCRIBE_ERR_GGUF, "%s: short read on magic", kTag);
    if (magic != kLegacyMagic) {
        return fail(TRANSCRIBE_ERR_GGUF, "%s: bad magic 0x%08x (expected 0x%08x for legacy whisper.cpp .bin)", kTag,
                    magic, kLegacyMagic);
    }

    WhisperBinHParams &h = out.hparams;
    // This is the order of the values on disk, so rearranging the list would assign them to the
    // wrong fields.
    int32_t *fields[] = {&h.n_vocab,      &h.n_audio_ctx,  &h.n_audio_state, &h.n_audio_head,
                         &h.n_audio_layer, &h.n_text_ctx,  &h.n_text_state,  &h.n_text_head,
                         &h.n_text_layer, &h.n_mels,       &h.ftype};
    for (int32_t *field : fields) {
        if (!read_i32(f.get(), *field)) return fail(TRANSCRIBE_ERR_GGUF, "%s: short read on hparams", kTag);
    }
    // Comes before the first allocation, since the sizes that follow are judged against these
    // values.
    if (!hparams_look_whisper(h)) {
        return fail(TRANSCRIBE_ERR_UNSUPPORTED_ARCH,
                    "%s: hparams do not match a known Whisper geometry (n_audio_layer=%d n_text_layer=%d n_mels=%d "
                    "n_vocab=%d) — refusing to load as Whisper",
                    kTag, h.n_audio_layer, h.n_text_layer, h.n_mels, h.n_vocab);
    }
    out.is_multilingual = h.n_vocab >= 51865;
    // Takes the fixed part of the vocabulary away, plus one more for a multilingual model. 51864
    // gives 99 and is not multilingual, 51865 gives 100 - 1 = 99, and 51866 gives 100.
    out.num_languages = h.n_vocab - 51765 - (out.is_multilingual ? 1 : 0);

    int32_t n_mel = 0, n_fft = 0;
    if (!read_i32(f.get(), n_mel) || !read_i32(f.get(), n_fft)) {
        return fail(TRANSCRIBE_ERR_GGUF, "%s: short read on mel filter dims", kTag);
    }
    // The mel count is stored twice in the file. Requiring both to agree limits the filter buffer
    // to the two counts accepted above.
    if (n_mel != h.n_mels) {
        return fail(TRANSCRIBE_ERR_GGUF, "%s: mel filter n_mel=%d disagrees with hparams n_mels=%d", kTag, n_mel,
                    h.n_mels);
    }
    if (n_mel < 1 || n_fft < 1) {
        return fail(TRANSCRIBE_ERR_GGUF, "%s: invalid mel filter dims n_mel=%d n_fft=%d", kTag, n_mel, n_fft);
    }
    if (n_fft != kFilterBins) {
        return fail(TRANSCRIBE_ERR_GGUF,
                    "%s: mel filter n_fft=%d is not 201 (whisper canonical n_fft=400 → n_fft/2+1=201); refusing to load",
                    kTag, n_fft);
    }
    out.filter_n_mel = n_mel;
    out.filter_n_fft = n_fft;
    const size_t n_filters = static_cast<size_t>(n_mel) * kFilterBins; // n_mel is 80 or 128 here
    out.mel_filters.resize(n_filters);
    // Unlike the integers, the floats are read as raw bytes and so are taken in the host's own
    // byte order.
    if (std::fread(out.mel_filters.data(), sizeof(float), n_filters, f.get()) != n_filters) {
        return fail(TRANSCRIBE_ERR_GGUF, "%s: short read on mel filterbank (%zu floats)", kTag, n_filters);
    }

    int32_t n_tokens = 0;
    if (!read_i32(f.get(), n_tokens)) return fail(TRANSCRIBE_ERR_GGUF, "%s: short read on vocab count", kTag);
    // The list may be shorter than n_vocab or up to 64 entries longer. The bound keeps a corrupt
    // count from driving the reserve, and the sum cannot overflow because n_vocab is at most
    // 51866.
    if (n_tokens < 1 || n_tokens > h.n_vocab + 64) {
        return fail(TRANSCRIBE_ERR_GGUF, "%s: implausible vocab count %d (hparams n_vocab=%d)", kTag, n_tokens, h.n_vocab);
    }
    out.vocab.reserve(static_cast<size_t>(n_tokens));
    for (int32_t i = 0; i < n_tokens; ++i) {
        uint32_t len = 0;
        if (!read_u32(f.get(), len)) return fail(TRANSCRIBE_ERR_GGUF, "%s: short read on vocab token %d length", kTag, i);
        // Checked before the string is allocated, as a corrupt length could ask for up to 4 GiB. A
        // length of 0 is accepted and still stored, so that positions in the list keep matching
        // token ids.
        if (len > 1024) return fail(TRANSCRIBE_ERR_GGUF, "%s: vocab token %d claims absurd length %u", kTag, i, len);
        std::string tok(len, '\0');
        if (len > 0 && std::fread(tok.data(), 1, len, f.get()) != len) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: short read on vocab token %d body", kTag, i);
        }
        out.vocab.push_back(std::move(tok));
    }

    for (;;) {
        // Read by hand instead of through read_i32, which cannot tell a clean end from a cut
        // record. Zero bytes at end of file finish the loop; 1 to 3 bytes are a truncated header.
        unsigned char first[4];
        const size_t got = std::fread(first, 1, 4, f.get());
        if (got == 0 && std::feof(f.get())) break; // the file ends cleanly between records
        if (got != 4) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
        }
        const int32_t n_dims =
            static_cast<int32_t>(uint32_t(first[0]) | uint32_t(first[1]) << 8 | uint32_t(first[2]) << 16 |
                                 uint32_t(first[3]) << 24);
        int32_t name_len = 0, ttype = 0;
        if (!read_i32(f.get(), name_len) || !read_i32(f.get(), ttype)) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: truncated tensor header (after %zu tensors)", kTag, out.tensors.size());
        }
        if (n_dims < 1 || n_dims > 4) return fail(TRANSCRIBE_ERR_GGUF, "%s: tensor n_dims=%d out of range", kTag, n_dims);
        if (name_len < 1 || name_len > 256) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: tensor name_len=%d out of range", kTag, name_len);
        }
        if (!type_accepted(ttype)) return fail(TRANSCRIBE_ERR_GGUF, "%s: unknown ttype %d", kTag, ttype);

        BinTensorEntry e;
        e.type = ttype;
        e.n_dims = n_dims;
        for (int32_t d = 0; d < n_dims; ++d) {
            int32_t v = 0;
            if (!read_i32(f.get(), v)) return fail(TRANSCRIBE_ERR_GGUF, "%s: truncated tensor dims", kTag);
            if (v < 1) return fail(TRANSCRIBE_ERR_GGUF, "%s: tensor dim ne[%d]=%d non-positive", kTag, d, v);
            // Dimensions beyond n_dims keep their initial 1, so the later code can use four
            // extents.
            e.ne[d] = v;
        }
        e.name.assign(static_cast<size_t>(name_len), '\0');
        if (std::fread(e.name.data(), 1, e.name.size(), f.get()) != e.name.size()) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: truncated tensor name", kTag);
        }
        e.nbytes = tensor_nbytes(static_cast<ggml_type>(ttype), e.ne);
        if (e.nbytes == 0) {
            return fail(TRANSCRIBE_ERR_GGUF,
                        "%s: tensor \"%s\" has 0 nbytes (type=%s, ne=[%lld,%lld,%lld,%lld] not a multiple of block size)",
                        kTag, e.name.c_str(), ggml_type_name(static_cast<ggml_type>(ttype)),
                        static_cast<long long>(e.ne[0]), static_cast<long long>(e.ne[1]),
                        static_cast<long long>(e.ne[2]), static_cast<long long>(e.ne[3]));
        }
        // The payload starts directly after the name, without alignment padding, so the current
        // position is the tensor's offset.
        const off_t here = ftello(f.get());
        e.offset = here < 0 ? 0 : static_cast<uint64_t>(here);
        // The order of the tests avoids unsigned wrap-around: nbytes is known to fit in S before
        // it is subtracted. With S = 1000 and nbytes = 300, offset 700 passes and 701 is refused.
        // The comparison is needed because seeking past the end of a file opened for reading can
        // succeed.
        if (here < 0 || e.nbytes > S || S - e.nbytes < e.offset ||
            fseeko(f.get(), static_cast<off_t>(e.offset + e.nbytes), SEEK_SET) != 0) {
            return fail(TRANSCRIBE_ERR_GGUF,
                        "%s: tensor \"%s\" payload runs past end of file (offset=%llu nbytes=%llu) — file is truncated",
                        kTag, e.name.c_str(), static_cast<unsigned long long>(e.offset),
                        static_cast<unsigned long long>(e.nbytes));
        }
        out.tensors.push_back(std::move(e));
    }
    if (out.tensors.empty()) return fail(TRANSCRIBE_ERR_GGUF, "%s: file declares no tensors", kTag);
    return TRANSCRIBE_OK;
}

namespace {

ggml_tensor *new_bin_tensor(ggml_context *ctx, const BinTensorEntry &e, const BinRename &r) {
    int64_t ne[4] = {e.ne[0], e.ne[1], e.ne[2], e.ne[3]};
    int n_dims = e.n_dims;
    if (r.flatten) {
        // Folds the higher extents into the first, so 1 x 512 becomes 512 in one dimension. The
        // element count is unchanged, and with it the byte size that the streamer compares later.
        for (int d = 1; d < n_dims; ++d) ne[0] *= ne[d];
        n_dims = 1;
    }
    ggml_tensor *t = ggml_new_tensor(ctx, static_cast<ggml_type>(e.type), n_dims, ne);
    if (t != nullptr) ggml_set_name(t, r.canonical.c_str());
    return t;
}

} // namespace

int bind_bin_tensors(const WhisperBinModel &model, ggml_context *ctx, const char *tag, std::vector<BinStreamSlot> &out,
                     const std::vector<BinRename> *renames) {
    out.clear();
    // Points into model.tensors, which must not change during the call. The slots get copies of
    // offset and size, so they do not depend on the model afterwards, though their tensors still
    // belong to ctx.
    std::unordered_map<std::string, const BinTensorEntry *> by_name;
    for (const BinTensorEntry &e : model.tensors) {
        if (!by_name.emplace(e.name, &e).second) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: duplicate tensor \"%s\" in .bin", tag, e.name.c_str());
        }
    }
    std::set<std::string> used;
    // Handles one pairing for both modes: given a tensor it only looks up the file entry, given
    // null it first creates the tensor in ctx. A failure leaves the slots made so far in out, so
    // the list is complete only when the whole call returns 0.
    auto pair = [&](const BinRename &r, ggml_tensor *t) {
        const auto it = by_name.find(r.legacy);
        if (it == by_name.end()) {
            return fail(TRANSCRIBE_ERR_GGUF,
                        "%s: missing tensor \"%s\" (canonical \"%s\") — .bin is incomplete or not a whisper model", tag,
                        r.legacy.c_str(), r.canonical.c_str());
        }
        if (t == nullptr) t = new_bin_tensor(ctx, *it->second, r);
        if (t == nullptr) return fail(TRANSCRIBE_ERR_GGUF, "%s: ggml_new_tensor failed for \"%s\"", tag, r.canonical.c_str());
        // Marks the file name as consumed for the leftover check below. Since this is a set, two
        // renames may draw on the same file tensor, each getting its own slot.
        used.insert(it->first);
        out.push_back({t, it->second->offset, it->second->nbytes});
        return static_cast<int>(TRANSCRIBE_OK);
    };
    if (renames != nullptr) {
        for (const BinRename &r : *renames) {
            if (int st = pair(r, nullptr)) return st;
        }
    } else {
        // The tensor itself is passed on, so nothing is added to ctx while its list is being
        // walked.
        for (ggml_tensor *t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
            if (int st = pair({ggml_get_name(t), ggml_get_name(t)}, t)) return st;
        }
    }
    // The loop goes on after the first leftover, so that one failed load names them all in the
    // log.
    bool unconsumed = false;
    for (const BinTensorEntry &e : model.tensors) {
        if (used.count(e.name)) continue;
        log_msg(TRANSCRIBE_LOG_INFO, "%s: unconsumed .bin tensor \"%s\" — this loader does not yet support it", tag,
                e.name.c_str());
        unconsumed = true;
    }
    return unconsumed ? TRANSCRIBE_ERR_GGUF : TRANSCRIBE_OK;
}

// Opens the file anew, because the parser closed its handle and kept only offsets. A failure part
// way leaves earlier tensors filled and later ones untouched.
int stream_tensor_data_from_bin(const std::string &path, const std::vector<BinStreamSlot> &slots, const char *tag) {
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return fail(TRANSCRIBE_ERR_GGUF, "%s: failed to reopen %s for tensor data", tag, path.c_str());
    std::vector<uint8_t> host;
    for (const BinStreamSlot &s : slots) {
        if (s.dst == nullptr) return fail(TRANSCRIBE_ERR_GGUF, "%s: stream slot has null dst tensor", tag);
        const char *name = ggml_get_name(s.dst);
        const size_t want = ggml_nbytes(s.dst);
        // In the mode without renames the tensors were created elsewhere and matched by name
        // alone, so this is where a differing type or shape shows up as a size mismatch. It must
        // precede the read, which uses the tensor's size.
        if (want != s.nbytes) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: tensor \"%s\" byte-size mismatch (.bin says %llu, ggml expects %zu)",
                        tag, name, static_cast<unsigned long long>(s.nbytes), want);
        }
        // The offset is unsigned but seeking takes a signed type, so a value above INT64_MAX would
        // turn negative in the cast.
        if (s.offset > static_cast<uint64_t>(INT64_MAX) || fseeko(f.get(), static_cast<off_t>(s.offset), SEEK_SET) != 0) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: seek failed for tensor \"%s\"", tag, name);
        }
        // The buffer only grows and is reused, so host memory is bounded by the largest tensor,
        // not the sum. Sizes 10, 4 and 12 allocate twice, with the middle one using the first 4
        // bytes.
        if (host.size() < want) host.resize(want);
        if (std::fread(host.data(), 1, want, f.get()) != want) {
            return fail(TRANSCRIBE_ERR_GGUF, "%s: short read for tensor \"%s\"", tag, name);
        }
        // Goes through the backend call instead of a plain copy, because the tensor's memory may
        // be on a device.
        if (want > 0) ggml_backend_tensor_set(s.dst, host.data(), 0, want);
    }
    return TRANSCRIBE_OK;
}

} // namespace transcribe::bin_loader
