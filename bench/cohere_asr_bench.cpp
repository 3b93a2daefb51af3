// The cohere_asr family at a realistic size: a Q8_0 model of about 575 M parameters (an 18-layer,
// 1024-wide conformer encoder with 8 heads, d_ff 4096, kernel 9 and 256 subsampling channels over 128
// mels; a 6-layer, 1024-wide decoder with 8 heads, inner size 4096 and 1024 positions; 16,384 tokens),
// written by this program into a temporary folder before the measurements and removed afterwards.
//
// Reported per thread count (2 and 8): encoder time per second of audio, decoder time per token (the
// difference between a 30-token and a 1-token decode of a 10 s clip), the whole run of that clip
// decoding 30 tokens (3 tokens per second) with its real-time factor, and the encoder's time against a
// baseline measured in the same run: the encoder's weight-matrix products alone, on inputs of the
// encoder's shapes. Peak memory is the process's resident high-water mark, reset after the model file
// was written; the load average is printed with the results.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "arch/cohere_asr/model.h"
#include "encdec_bench.h"
#include "ggml.h"
#include "transcribe.h"

namespace {

namespace co = transcribe::cohere;
using namespace bench_model;

constexpr int kSubChannels = 256, kSubFactor = 8;
constexpr int kE = 1024, kEncLayers = 18, kEncHeads = 8, kEncFf = 4096, kConvKernel = 9;
constexpr int kH = 1024, kDecLayers = 6, kDecHeads = 8, kDecInner = 4096, kPositions = 1024;
constexpr int kVocab = 16384, kPrompt = 10;
constexpr int kTokens = 30; // 10 s at 3 tokens per second
constexpr double kClipSeconds = 10.0;

int64_t write_model(const std::string &path) {
    ModelWriter w(path);
    w.str("general.architecture", "cohere_asr");
    const EncoderShape enc{kE, kEncLayers, kEncHeads, kEncFf, kConvKernel, kSubChannels, kSubFactor};
    write_encoder_keys(w, "stt.cohere.encoder.", enc);
    w.u32("stt.cohere.decoder.n_layers", kDecLayers);
    w.u32("stt.cohere.decoder.hidden_size", kH);
    w.u32("stt.cohere.decoder.n_heads", kDecHeads);
    w.u32("stt.cohere.decoder.inner_size", kDecInner);
    w.u32("stt.cohere.decoder.max_seq_len", kPositions);
    w.str("stt.cohere.decoder.activation", "relu");
    w.u32("stt.cohere.decoder_start_token_id", 4);
    write_frontend(w);

    std::vector<std::string> tokens = {"<unk>", "<|endoftext|>", "\xE2\x96\x81", "<|startofcontext|>",
                                       "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>", "<|pnc|>",
                                       "<|noitn|>", "<|notimestamp|>", "<|nodiarize|>"};
    std::vector<int32_t> types(tokens.size(), 3);
    types[0] = 2;
    types[2] = 1;
    write_vocabulary(w, tokens, types, kVocab, 1);

    write_conformer_encoder(w, enc);
    w.tensor("enc_dec_proj.weight", {kE, kH}, 'm');
    w.tensor("enc_dec_proj.bias", {kH}, 'f');
    w.tensor("dec.embed.token.weight", {kH, kVocab}, 'm', 0.05f);
    w.tensor("dec.embed.pos_enc", {kH, kPositions}, 'f');
    w.tensor("dec.embed.norm.weight", {kH}, 'f', 0.1f, 1.0f);
    w.tensor("dec.embed.norm.bias", {kH}, 'f');
    write_decoder_layers(w, {"dec.blocks", {"norm_self", "norm_cross", "norm_ff"}, "out", "ff.dense_in", "ff.dense_out"},
                         kDecLayers, kH, kDecInner);
    w.tensor("dec.final_norm.weight", {kH}, 'f', 0.1f, 1.0f);
    w.tensor("dec.final_norm.bias", {kH}, 'f');
    w.tensor("head.bias", {kVocab}, 'f');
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
        const auto &m = static_cast<const co::CohereModel &>(*g.model);
        return encoder_matmuls_ms(m.w, m.plan.primary, threads, T, kE, kEncFf);
    };
    return b;
}();

} // namespace

int main(int argc, char **argv) {
    // COHERE_ASR_BENCH_LOG: every engine message on standard error.
    // COHERE_ASR_BENCH_BACKEND: a backend request (0 automatic, 1 CPU only, 4 CPU with accelerators) to compare.
    return run_family_bench(argc, argv, "cohere_asr", "COHERE_ASR_BENCH_LOG", write_model, g, clip_bench,
                            "COHERE_ASR_BENCH_BACKEND");
}
