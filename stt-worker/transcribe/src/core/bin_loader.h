// The legacy whisper.cpp ".bin" model layout: validated header, vocabulary and tensor directory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace transcribe::bin_loader {

inline constexpr uint32_t kLegacyMagic = 0x67676D6Cu; // "lmgg" on disk

struct WhisperBinHParams {
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t ftype = 0;
};

struct BinTensorEntry {
    std::string name;
    int32_t type = 0; // ggml type id
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0; // absolute file offset of the first data byte
    uint64_t nbytes = 0;
};

struct WhisperBinModel {
    std::string path;
    WhisperBinHParams hparams;
    bool is_multilingual = false;
    int32_t num_languages = 0;
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> mel_filters; // filter_n_mel x 201, mel-major
    std::vector<std::string> vocab; // raw bytes, in token id order
    std::vector<BinTensorEntry> tensors;

    WhisperBinModel() = default;
    WhisperBinModel(WhisperBinModel &&other) noexcept;
    WhisperBinModel &operator=(WhisperBinModel &&other) noexcept;
    WhisperBinModel(const WhisperBinModel &) = delete;
    WhisperBinModel &operator=(const WhisperBinModel &) = delete;
};

struct BinStreamSlot {
    ggml_tensor *dst = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

bool hparams_look_whisper(const WhisperBinHParams &hp);
// Bytes of a tensor of that type and extents; 0 when the extents are not a whole number of blocks.
uint64_t tensor_nbytes(ggml_type type, const int64_t ne[4]);

// 0; 1 null path; 3 missing file; 5 not a Whisper geometry; 4 any other fault (logged, tag "whisper-bin").
int parse_whisper_bin(const char *path, WhisperBinModel &out);

// A file tensor under the name the model binds it by; `flatten` makes its extents one.
struct BinRename {
    std::string legacy, canonical;
    bool flatten = false;
};

// Pairs the file's directory with the model's tensors, one slot each: a file tensor named twice, a
// tensor the file lacks, or a file tensor left unused is refused (4, logged). Without `renames` the
// tensors of `ctx` are matched by name; with them, each file tensor named there becomes, in their
// order, a new tensor of `ctx` of the file's type and extents under its canonical name.
int bind_bin_tensors(const WhisperBinModel &model, ggml_context *ctx, const char *tag, std::vector<BinStreamSlot> &out,
                     const std::vector<BinRename> *renames = nullptr);

// Fills each slot's tensor from the file: 0 or 4.
int stream_tensor_data_from_bin(const std::string &path, const std::vector<BinStreamSlot> &slots, const char *tag);

} // namespace transcribe::bin_loader
