// silero_vad model files made at test time: GGUF files of any shape and Silero .bin files of the one
// shape that form allows, with seeded weights. A GGUF file and a .bin file written with the same
// seed hold the same values, so both load paths can be compared bit for bit.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ggml.h"

namespace tolva::test {

struct SileroShape {
    uint32_t sample_rate = 16000;
    uint32_t n_fft = 256;
    uint32_t hop_length = 128;
    uint32_t frame_samples = 512;
    uint32_t context_samples = 64;
    uint32_t reflect_pad = 64;
    uint32_t lstm_hidden = 128;
    std::vector<int32_t> encoder_channels = {129, 128, 64, 64, 128};
    std::vector<int32_t> encoder_strides = {1, 2, 2, 1};

    // The shape of the real models (the defaults above).
    static SileroShape standard() { return {}; }
    // A tiny shape whose padded bins, strides and step counts differ from the standard ones:
    // n_fft 16 (9 bins, 16 padded), 5 STFT frames, steps 5, 3, 2, 1, hidden 8.
    static SileroShape small();
};

// A tensor of the model: name and extents (fastest first).
struct SileroTensor {
    std::string name;
    std::vector<int64_t> ne;
};

// The fifteen tensors for a shape, in the order of the .bin file's slots.
std::vector<SileroTensor> silero_tensors(const SileroShape &shape);

// Seeded values of one tensor, scaled so that the activations of a random model stay moderate.
std::vector<float> silero_values(const SileroTensor &tensor, uint32_t seed);

struct SileroGgufOptions {
    std::set<std::string> omit;                        // keys or tensor names left out
    std::map<std::string, ggml_type> tensor_types;     // F16 or Q8_0 instead of F32
    std::map<std::string, std::vector<int64_t>> tensor_ne; // other extents (seeded values)
    std::set<std::string> round_to_half;               // F32 tensors holding half-precision values
    bool with_variant = true;
    std::string variant = "silero-vad-test";
};

// Every key (general.architecture "silero_vad", the hyper-parameters, stt.variant unless left out)
// and the fifteen tensors. False when the file could not be written.
bool write_silero_gguf(const std::string &path, const SileroShape &shape, uint32_t seed,
                       const SileroGgufOptions &options = {});

// A Silero .bin file as a list of parts, so a test can reorder, repeat or damage them.
struct SileroBinRecord {
    std::string name;        // the record name ("_model. ..."), raw bytes
    std::vector<uint32_t> ne; // n_dims values
    uint32_t type = 0;        // 0 F32, 1 F16
    std::vector<uint8_t> data;
};

struct SileroBinFile {
    uint32_t version[3] = {6, 2, 0};
    std::vector<uint32_t> fixed; // the nineteen fixed values
    std::vector<SileroBinRecord> records;
    std::vector<uint8_t> trailing; // bytes after the last record
};

// The standard model's records with the values write_silero_gguf writes for the same seed; the
// records of the named tensors are stored as half floats (a GGUF file with the same values is
// written with `round_to_half` naming the same tensors).
SileroBinFile silero_bin(uint32_t seed, const std::set<std::string> &half_records = {});
bool write_silero_bin(const std::string &path, const SileroBinFile &file);

// The record name of a model tensor ("head.bias" -> "_model.decoder.decoder.2.bias").
std::string silero_record_name(const std::string &tensor_name);

} // namespace tolva::test
