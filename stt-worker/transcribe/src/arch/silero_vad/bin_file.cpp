// Silero .bin voice-activity files: a fixed header, fixed hyper-parameters and fifteen named tensor
// records. The header pass checks the whole file and records where each tensor lies; the weight pass
// reads the tensors into backend memory. Nothing is read past the file's end: every field first
// checks that enough bytes remain.
#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>

#include "arch/silero_vad/model.h"
#include "core/bin_loader.h"
#include "core/log.h"

namespace transcribe::silero_vad {

namespace {

constexpr char kModelName[] = "silero-16k";
// Counts the characters without the terminating NUL, which the name in the file does not carry.
constexpr uint32_t kModelNameLength = 10;
// Magic 4, name length 4, name 10, version 3 * 4 = 12 and fixed values 19 * 4 = 76 bytes add up to
// 106; a change to one of those fields has to change this sum too.
constexpr int64_t kHeaderBytes = 106;
// read_header compares these one by one in this order and refuses the file on a single difference,
// which is why set_standard_hparams can fill in constants.
constexpr uint32_t kFixedValues[19] = {512, 64, 4, 129, 128, 3, 128, 64, 3, 64, 64, 3, 64, 128, 3, 128, 128, 128, 1};
constexpr uint32_t kMaxNameLength = 128;

// Extents run fastest first, as in ggml, and those beyond n_dims are 1. A record with n_dims 0,
// such as the head bias, stores no extents in the file.
struct Slot {
    const char *record_name;
    const char *tensor_name;
    uint32_t n_dims;
    int64_t ne[3];
};

// The row index ties the two passes together: records[i] in the header pass and tensors[i] in the
// weight pass both belong to row i. The file may hold its records in a different order.
constexpr Slot kSlots[] = {
    {"_model.encoder.0.reparam_conv.weight", "enc.0.conv.weight", 3, {3, 129, 128}},
    {"_model.encoder.0.reparam_conv.bias", "enc.0.conv.bias", 1, {128, 1, 1}},
    {"_model.encoder.1.reparam_conv.weight", "enc.1.conv.weight", 3, {3, 128, 64}},
    {"_model.encoder.1.reparam_conv.bias", "enc.1.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.2.reparam_conv.weight", "enc.2.conv.weight", 3, {3, 64, 64}},
    {"_model.encoder.2.reparam_conv.bias", "enc.2.conv.bias", 1, {64, 1, 1}},
    {"_model.encoder.3.reparam_conv.weight", "enc.3.conv.weight", 3, {3, 64, 128}},
    {"_model.encoder.3.reparam_conv.bias", "enc.3.conv.bias", 1, {128, 1, 1}},
    {"_model.decoder.rnn.weight_ih", "lstm.weight_ih", 2, {128, 512, 1}},
    {"_model.decoder.rnn.weight_hh", "lstm.weight_hh", 2, {128, 512, 1}},
    {"_model.decoder.rnn.bias_ih", "lstm.bias_ih", 1, {512, 1, 1}},
    {"_model.decoder.rnn.bias_hh", "lstm.bias_hh", 1, {512, 1, 1}},
    {"_model.decoder.decoder.2.weight", "head.weight", 1, {128, 1, 1}},
    {"_model.decoder.decoder.2.bias", "head.bias", 0, {1, 1, 1}},
    {"_model.stft.forward_basis_buffer", "frontend.stft_basis", 3, {256, 1, 258}},
};
constexpr size_t kSlotCount = sizeof kSlots / sizeof kSlots[0];

// An input stream with a count of the bytes not yet read (-1 when the file could not be opened).
class BinReader {
public:
    // If the file cannot be opened, both counters stay at -1, so later reads, skips and seeks fail
    // their range checks.
    explicit BinReader(const std::string &path) : in_(path, std::ios::binary) {
        if (!in_) return;
        in_.seekg(0, std::ios::end);
        const std::streamoff size = in_.tellg();
        in_.seekg(0, std::ios::beg);
        if (in_ && size >= 0) size_ = remaining_ = size;
    }

    int64_t remaining() const { return remaining_; }
    int64_t position() { return static_cast<int64_t>(in_.tellg()); }

    // Builds the value from single bytes, lowest first, so the result does not depend on the
    // host's byte order. On failure v keeps its old value.
    bool u32(uint32_t &v) {
        unsigned char b[4];
        if (!bytes(b, 4)) return false;
        v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
        return true;
    }

    // The count is compared with remaining_ before the stream is touched, and remaining_ drops
    // only after the full read succeeded.
    bool bytes(void *dst, int64_t n) {
        if (n < 0 || n > remaining_ || !in_) return false;
        in_.read(static_cast<char *>(dst), static_cast<std::streamsize>(n));
        if (!in_) return false;
        remaining_ -= n;
        return true;
    }

    // The range check is needed because seeking a file stream beyond its end does not fail by
    // itself; a truncated tensor would otherwise go unnoticed.
    bool skip(int64_t n) {
        if (n < 0 || n > remaining_) return false;
        in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
        if (!in_) return false;
        remaining_ -= n;
        return true;
    }

    bool seek(int64_t offset) {
        if (offset < 0 || offset > size_) return false;
        // An earlier failed read leaves error bits that would make seekg fail, so they are dropped
        // first.
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
        if (!in_) return false;
        remaining_ = size_ - offset;
        return true;
    }

private:
    std::ifstream in_;
    int64_t size_ = -1;
    int64_t remaining_ = -1;
};

int invalid_bin() {
    log_msg(TRANSCRIBE_LOG_ERROR, "%s: invalid or unsupported Silero .bin", kTag);
    return TRANSCRIBE_ERR_GGUF;
}

// On success the reader stands on the first byte after the 106-byte header, where read_record
// expects to begin.
bool read_header(BinReader &r, uint32_t version[3]) {
    uint32_t magic = 0;
    uint32_t name_length = 0;
    char name[kModelNameLength];
    if (!r.u32(magic) || magic != bin_loader::kLegacyMagic) return false;
    if (!r.u32(name_length) || name_length != kModelNameLength) return false;
    if (!r.bytes(name, kModelNameLength) || std::memcmp(name, kModelName, kModelNameLength) != 0) return false;
    for (int i = 0; i < 3; ++i) {
        if (!r.u32(version[i])) return false;
    }
    // Only these two exact triples pass, so load_from_bin_header can tell them apart by the first
    // number alone.
    const bool v5 = version[0] == 5 && version[1] == 1 && version[2] == 2;
    const bool v6 = version[0] == 6 && version[1] == 2 && version[2] == 0;
    if (!v5 && !v6) return false;
    for (uint32_t expected : kFixedValues) {
        uint32_t v = 0;
        if (!r.u32(v) || v != expected) return false;
    }
    return true;
}

// One tensor record: checks its head against the slot table and skips its data.
bool read_record(BinReader &r, std::vector<BinRecord> &records) {
    uint32_t n_dims = 0, name_length = 0, type = 0;
    if (!r.u32(n_dims) || !r.u32(name_length) || !r.u32(type)) return false;
    // These limits come before the values are used: n_dims indexes ne[3], name_length fills
    // name[128], and type selects 4 or 2 bytes per element.
    if (n_dims > 3 || name_length < 1 || name_length > kMaxNameLength || type > 1) return false;
    uint32_t ne[3] = {1, 1, 1};
    for (uint32_t d = 0; d < n_dims; ++d) {
        if (!r.u32(ne[d])) return false;
    }
    char name[kMaxNameLength];
    if (!r.bytes(name, name_length)) return false;
    size_t slot = kSlotCount;
    for (size_t i = 0; i < kSlotCount; ++i) {
        // The name from the file has no terminator, so the lengths must agree before the bytes are
        // compared; a mere prefix of a slot name does not match.
        if (std::strlen(kSlots[i].record_name) == name_length &&
            std::memcmp(kSlots[i].record_name, name, name_length) == 0) {
            slot = i;
            break;
        }
    }
    // An unknown name or a second record for the same slot fails the whole file.
    if (slot == kSlotCount || records[slot].present) return false;
    const Slot &s = kSlots[slot];
    if (n_dims != s.n_dims) return false;
    BinRecord rec;
    for (uint32_t d = 0; d < n_dims; ++d) {
        if (ne[d] != s.ne[d]) return false;
        // Multiplied only after the extent matched the slot, so the product stays small: the
        // largest is the basis with 256 * 1 * 258 = 66048 elements.
        rec.n_elements *= ne[d];
    }
    // For the basis this gives 264192 bytes as type 0 and 132096 as type 1.
    const int64_t data_bytes = rec.n_elements * (type == 0 ? 4 : 2);
    if (data_bytes > r.remaining()) return false;
    rec.present = true;
    rec.type = static_cast<int32_t>(type);
    // Must be taken before the skip, as read_values later seeks to this absolute offset.
    rec.data_offset = r.position();
    if (rec.data_offset < 0 || !r.skip(data_bytes)) return false;
    records[slot] = rec;
    return true;
}

float half_to_float(uint16_t h) { return ggml_fp16_to_fp32(h); }

// Reads one record's values as floats; false on a short read or a value that is not finite.
bool read_values(BinReader &r, const BinRecord &rec, std::vector<float> &out) {
    // The caller reuses one vector for tensors of different sizes, so it is resized here; its
    // final size also sets how many bytes are uploaded.
    out.resize(static_cast<size_t>(rec.n_elements));
    if (!r.seek(rec.data_offset)) return false;
    if (rec.type == 0) {
        if (!r.bytes(out.data(), rec.n_elements * 4)) return false;
    } else {
        std::vector<uint16_t> half(static_cast<size_t>(rec.n_elements));
        if (!r.bytes(half.data(), rec.n_elements * 2)) return false;
        for (size_t i = 0; i < half.size(); ++i) out[i] = half_to_float(half[i]);
    }
    // A NaN or infinity in one weight would spread through the matrix products that use it, so the
    // load stops here.
    for (float v : out) {
        if (!std::isfinite(v)) return false;
    }
    return true;
}

// Fills in by hand what check_hparams derives for a GGUF file; the two must agree, as the same
// derived-weight code uses both.
void set_standard_hparams(HParams &hp) {
    hp = HParams{};
    hp.encoder_channels = {129, 128, 64, 64, 128};
    hp.encoder_strides = {1, 2, 2, 1};
    hp.n_bins = 129;
    hp.n_bins_padded = 136;
    hp.window_samples = 576;
    hp.padded_samples = 640;
    hp.n_stft_frames = 4;
    // Follows from 4 STFT frames, last index 3, divided by the strides 1, 2, 2, 1 in turn: 3, 1,
    // 0, 0, and one more for each count gives 4, 2, 1, 1.
    hp.enc_steps = {4, 2, 1, 1};
}

} // namespace

// Sets *out to null first and hands over a model only on success; the caller then owns it. No
// tensor data is read here, only its position is recorded.
int load_from_bin_header(const char *path, transcribe_model **out) {
    if (path == nullptr || out == nullptr) return TRANSCRIBE_ERR_INVALID_ARG;
    *out = nullptr;
    BinReader r(path);
    // Also catches a file that could not be opened, whose count is -1.
    if (r.remaining() < kHeaderBytes) return invalid_bin();
    uint32_t version[3] = {0, 0, 0};
    if (!read_header(r, version)) return invalid_bin();
    std::vector<BinRecord> records(kSlotCount);
    // Records must fill the rest of the file exactly: stray bytes at the end are parsed as another
    // record and refused.
    while (r.remaining() > 0) {
        if (!read_record(r, records)) return invalid_bin();
    }
    // Duplicates and unknown names are already excluded, so what is left to find is a slot that no
    // record filled.
    for (const BinRecord &rec : records) {
        if (!rec.present) return invalid_bin();
    }

    auto m = std::make_unique<Model>();
    const bool v5 = version[0] == 5;
    const char *version_text = v5 ? "5.1.2" : "6.2.0";
    m->variant = v5 ? "silero-vad-v5.1.2" : "silero-vad-v6.2.0";
    m->metadata["general.architecture"] = "silero_vad";
    m->metadata["general.version"] = version_text;
    m->metadata["stt.variant"] = m->variant;
    set_standard_hparams(m->hp);
    apply_family_invariants(*m);
    m->path = path;
    m->bin_records = std::move(records);
    *out = m.release();
    return TRANSCRIBE_OK;
}

// Needs a model from load_from_bin_header. The arch comparison is what makes the downcast valid,
// and the file is opened again by its stored path.
int load_from_bin_weights(const transcribe_model_load_params *params, transcribe_model *model) {
    if (model == nullptr || model->arch != &arch) return TRANSCRIBE_ERR_INVALID_ARG;
    auto &m = static_cast<Model &>(*model);
    BinReader r(m.path);
    // The records are cleared after a successful load, so a second call on the same model ends
    // here.
    if (m.bin_records.size() != kSlotCount) return invalid_bin();

    ggml_init_params ip{};
    ip.mem_size = kSlotCount * ggml_tensor_overhead();
    // The context holds tensor descriptions only, hence one overhead per slot; init_storage
    // provides the memory for the data.
    ip.no_alloc = true;
    if (m.weight_ctx != nullptr) ggml_free(m.weight_ctx);
    m.weight_ctx = ggml_init(ip);
    if (m.weight_ctx == nullptr) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> tensors(kSlotCount);
    for (size_t i = 0; i < kSlotCount; ++i) {
        const Slot &s = kSlots[i];
        // The basis record's middle extent 1 is dropped: the model holds [n_fft, filters].
        const bool basis = std::strcmp(s.tensor_name, "frontend.stft_basis") == 0;
        tensors[i] = basis ? ggml_new_tensor_2d(m.weight_ctx, GGML_TYPE_F32, s.ne[0], s.ne[2])
                           : ggml_new_tensor_3d(m.weight_ctx, GGML_TYPE_F32, s.ne[0], s.ne[1], s.ne[2]);
        // bind_weights finds tensors by name, so the names have to be set before it runs.
        ggml_set_name(tensors[i], s.tensor_name);
    }
    if (int st = bind_weights(m.weight_ctx, m.hp, m.w)) return st;
    if (int st = init_storage(m, params, nullptr)) return st;

    std::vector<float> values;
    for (size_t i = 0; i < kSlotCount; ++i) {
        if (!read_values(r, m.bin_records[i], values)) return invalid_bin();
        ggml_backend_tensor_set(tensors[i], values.data(), 0, values.size() * sizeof(float));
    }
    // Has to follow the upload loop, because it reads the loaded tensors back from the backend.
    if (int st = build_derived_weights(m)) return st;
    m.bin_records.clear();
    return TRANSCRIBE_OK;
}

} // namespace transcribe::silero_vad
