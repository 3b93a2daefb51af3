// The canary family at a realistic size: a Q8_0 model of about 900 M parameters (a 32-layer, 1024-wide
// conformer encoder with 8 heads, d_ff 4096, kernel 9 and 256 subsampling channels over 128 mels; a
// 4-layer, 1024-wide decoder with 8 heads, d_ff 4096, 1024 positions, its own head and no projection;
// 16,384 tokens), written by this program into a temporary folder before the measurements and
// removed afterwards.
//
// Reported per thread count (2 and 8): encoder time per second of audio, decoder time per token (the
// difference between a 30-token and a 1-token decode of a 10 s clip), the whole run of that clip
// decoding 30 tokens (3 tokens per second) with its real-time factor, and the encoder's time against
// its weight-matrix products alone measured in the same run. Peak memory is the process's resident
// high-water mark, reset after the model file was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "arch/canary/model.h"
#include "encdec_bench.h"
#include "transcribe.h"

namespace {

namespace ca = transcribe::canary;
using namespace bench_model;

constexpr int kSubChannels = 256, kSubFactor = 8;
constexpr int kE = 1024, kEncLayers = 32, kEncHeads = 8, kEncFf = 4096, kConvKernel = 9;
constexpr int kD = 1024, kDecLayers = 4, kDecHeads = 8, kDecFf = 4096, kPositions = 1024;
constexpr int kVocab = 16384, kPrompt = 9;
constexpr int kTokens = 30; // 10 s at 3 tokens per second
constexpr double kClipSeconds = 10.0;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    w.str("general.architecture", "canary");
    const EncoderShape enc{kE, kEncLayers, kEncHeads, kEncFf, kConvKernel, kSubChannels, kSubFactor};
    write_encoder_keys(w, "stt.canary.encoder.", enc);
    w.u32("stt.canary.decoder.n_layers", kDecLayers);
    w.u32("stt.canary.decoder.d_model", kD);
    w.u32("stt.canary.decoder.n_heads", kDecHeads);
    w.u32("stt.canary.decoder.d_ff", kDecFf);
    w.u32("stt.canary.decoder.max_position", kPositions);
    w.u32("stt.canary.decoder.vocab_size", kVocab);
    w.str("stt.canary.decoder.activation", "relu");
    w.str("stt.canary.tokenizer.prompt_format", "canary2");
    w.boolean("stt.canary.tokenizer.single_sp", false);
    const std::vector<std::string> specials = {"<unk>", "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>",
                                               "<|emo:undefined|>", "<|en|>", "<|pnc|>", "<|nopnc|>", "<|noitn|>",
                                               "<|notimestamp|>", "<|nodiarize|>", "<pad>"};
    const char *keys[] = {nullptr, "endoftext", "startofcontext", "startoftranscript", nullptr, "lang.en", "pnc",
                          "nopnc", "noitn", "notimestamp", "nodiarize", "pad"};
    for (size_t i = 0; i < specials.size(); ++i) {
        if (keys[i] != nullptr) w.u32(("stt.canary.special." + std::string(keys[i]) + "_id").c_str(), uint32_t(i));
    }
    w.strs("general.languages", {"en"});
    write_frontend(w);
    std::vector<std::string> tokens = specials;
    std::vector<int32_t> types(tokens.size(), 3);
    types[0] = 2;
    write_vocabulary(w, tokens, types, kVocab, 1);

    write_conformer_encoder(w, enc);
    w.tensor("dec.embed.token.weight", {kD, kVocab}, 'm', 0.05f);
    w.tensor("dec.embed.pos_enc", {kD, kPositions}, 'f');
    w.tensor("dec.embed.norm.weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor("dec.embed.norm.bias", {kD}, 'f');
    write_decoder_layers(w, {"dec.layer", {"norm1", "norm2", "norm3"}, "o", "ffn.up", "ffn.down"}, kDecLayers, kD,
                         kDecFf);
    w.tensor("dec.norm.weight", {kD}, 'f', 0.1f, 1.0f);
    w.tensor("dec.norm.bias", {kD}, 'f');
    w.tensor("dec.head.weight", {kD, kVocab}, 'm', 0.05f);
    w.tensor("dec.head.bias", {kVocab}, 'f');
    w.write();
    return w.parameters();
}

BenchState g;

const ClipBench clip_bench = [] {
    ClipBench b;
    b.g = &g;
    b.prompt = kPrompt;
    b.tokens = kTokens;
    b.clip_seconds = kClipSeconds;
    b.subsampling = kSubFactor;
    b.baseline_ms = [](int threads, int64_t T) {
        const auto &m = static_cast<const ca::CanaryModel &>(*g.model);
        return encoder_matmuls_ms(m.w, m.plan.primary, threads, T, kE, kEncFf);
    };
    return b;
}();

} // namespace

int main(int argc, char **argv) {
    // CANARY_BENCH_LOG: every engine message on standard error.
    return run_family_bench(argc, argv, "canary", "CANARY_BENCH_LOG", write_model, g, clip_bench);
}
