// Every family's debug dumps, read back by their JSON descriptions: each names a raw file of exactly
// the declared shape, row-major with the last entry fastest, whose data are the tensor it names. The
// worker transcribes one clip of a tiny model of the family with TRANSCRIBE_DUMP_DIR set; the dumps
// are then checked against each other (the same tensor under two names, a tensor and its transpose,
// stages that share an extent) and, where the test can recompute a stage, against that.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/model.h"
#include "core/session.h"
#include "transcribe.h"
#include "transcribe_vad.hpp"
#include "temp_dir.h"
#include "cohere_v2/model_fixture.h"
#include "cohere_v2/run_model.h"
#include "whisper/model_fixture.h"

namespace tolva::test {
namespace {

std::string read_bytes(const std::string &path) { return read_file(path); }

bool write_bytes(const std::string &path, const std::string &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

struct Dump {
    std::string name, stage;
    std::vector<int64_t> shape;
    std::vector<float> v;
    int64_t rows() const { return shape.size() < 2 ? 1 : shape[shape.size() - 2]; }
    int64_t cols() const { return shape.back(); }
    float at(int64_t r, int64_t c) const { return v[static_cast<size_t>(r * cols() + c)]; }
};

// The value of `key` in a dump description (the writer puts one key on a line).
std::string json_field(const std::string &json, const std::string &key) {
    const std::string tag = "\"" + key + "\": ";
    const size_t at = json.find(tag);
    if (at == std::string::npos) return {};
    const size_t from = at + tag.size(), to = json.find('\n', from);
    std::string value = json.substr(from, to - from);
    if (!value.empty() && value.back() == ',') value.pop_back();
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

std::map<std::string, Dump> read_dumps(const std::filesystem::path &dir) {
    std::map<std::string, Dump> out;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".json") continue;
        const std::string json = read_bytes(entry.path().string());
        Dump d;
        d.name = json_field(json, "name");
        d.stage = json_field(json, "stage");
        EXPECT_EQ(d.name, entry.path().stem().string());
        const std::string shape = json_field(json, "shape");
        EXPECT_TRUE(shape.size() >= 2 && shape.front() == '[' && shape.back() == ']') << d.name << ": " << shape;
        int64_t count = 1;
        for (size_t i = 1; i + 1 < shape.size();) {
            const size_t end = shape.find_first_of(",]", i);
            d.shape.push_back(std::stoll(shape.substr(i, end - i)));
            count *= d.shape.back();
            i = end + 2;
        }
        EXPECT_EQ(json_field(json, "layout"), "row-major") << d.name;
        const std::string raw = read_bytes((dir / (entry.path().stem().string() + ".f32")).string());
        EXPECT_EQ(static_cast<int64_t>(raw.size()), count * 4) << d.name << " does not hold its declared shape";
        d.v.resize(raw.size() / 4);
        std::memcpy(d.v.data(), raw.data(), d.v.size() * 4);
        out[d.name] = std::move(d);
    }
    return out;
}

std::vector<float> log_softmax_rows(const Dump &d) {
    std::vector<float> out(d.v.size());
    for (int64_t r = 0; r < d.rows(); ++r) {
        float m = -INFINITY;
        for (int64_t c = 0; c < d.cols(); ++c) m = std::max(m, d.at(r, c));
        double s = 0;
        for (int64_t c = 0; c < d.cols(); ++c) s += std::exp(static_cast<double>(d.at(r, c) - m));
        for (int64_t c = 0; c < d.cols(); ++c) out[static_cast<size_t>(r * d.cols() + c)] = d.at(r, c) - m - static_cast<float>(std::log(s));
    }
    return out;
}

double worst_gap(const std::vector<float> &a, const std::vector<float> &b) {
    EXPECT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, std::fabs(double(a[i]) - b[i]));
    return worst;
}

struct Dumps {
    std::map<std::string, Dump> all;
    std::vector<float> clip;
    const Dump &operator[](const std::string &name) const {
        static const Dump none;
        const auto it = all.find(name);
        EXPECT_NE(it, all.end()) << "no dump \"" << name << "\"";
        return it == all.end() ? none : it->second;
    }
    bool has(const std::string &name) const { return all.count(name) != 0; }

    // Two names of one tensor: same shape, same bytes.
    void same(const std::string &a, const std::string &b) const {
        const Dump &x = (*this)[a], &y = (*this)[b];
        EXPECT_EQ(x.shape, y.shape) << a << " / " << b;
        EXPECT_TRUE(x.v == y.v) << a << " and " << b << " differ";
    }
    // The same stage computed twice (a single run and a batch): same shape, values within `tol`.
    void close(const std::string &a, const std::string &b, double tol) const {
        const Dump &x = (*this)[a], &y = (*this)[b];
        ASSERT_EQ(x.shape, y.shape) << a << " / " << b;
        EXPECT_LT(worst_gap(x.v, y.v), tol) << a << " / " << b;
    }
    // `b` is the matrix `a` transposed.
    void transposed(const std::string &a, const std::string &b) const {
        const Dump &x = (*this)[a], &y = (*this)[b];
        ASSERT_EQ(x.shape.size(), 2u) << a;
        ASSERT_EQ(y.shape, (std::vector<int64_t>{x.shape[1], x.shape[0]})) << a << " / " << b;
        for (int64_t r = 0; r < x.rows(); ++r)
            for (int64_t c = 0; c < x.cols(); ++c) ASSERT_EQ(x.at(r, c), y.at(c, r)) << a << " / " << b << " at " << r << ", " << c;
    }
    // Extent `i` of `a` equals extent `j` of `b`.
    void extent(const std::string &a, size_t i, const std::string &b, size_t j) const {
        const Dump &x = (*this)[a], &y = (*this)[b];
        ASSERT_LT(i, x.shape.size()) << a;
        ASSERT_LT(j, y.shape.size()) << b;
        EXPECT_EQ(x.shape[i], y.shape[j]) << a << "[" << i << "] / " << b << "[" << j << "]";
    }
    // `b` holds the log-softmax of every row of `a`.
    void log_softmax_of(const std::string &a, const std::string &b) const {
        const Dump &x = (*this)[a], &y = (*this)[b];
        EXPECT_EQ(x.shape, y.shape) << a << " / " << b;
        EXPECT_LT(worst_gap(log_softmax_rows(x), y.v), 1e-4) << b << " is not the log-softmax of " << a << " by rows";
    }
};

// How the clip reaches the family: a transcription through the worker, or (for the families the
// worker does not run, and for batch runs and streams) a diarization, a language identification,
// voice-activity scores, turn scores, or a single run followed by a batch of the clip and its first
// half or by a stream fed in quarters, through the engine in a child run of this test.
enum class Runner { kWorker, kDiarize, kLangid, kVad, kTurn, kBatch, kStream };

struct FamilyCase {
    const char *name;
    const char *seed; // the loader fuzz seed: a mode byte, then the model file
    int samples;      // at 16 kHz
    std::vector<std::string> expected;
    std::function<void(const Dumps &)> check;
    Runner runner = Runner::kWorker;
    std::vector<std::pair<std::string, std::string>> env = {}; // the family's own dump switches
    // Writes the model instead of the seed (families without a seed the worker runs whole).
    std::function<bool(const std::string &)> write = nullptr;
};

std::vector<float> clip_of(int n) {
    std::vector<float> x(static_cast<size_t>(n));
    uint32_t seed = 12345;
    for (int i = 0; i < n; ++i) {
        seed = seed * 1664525u + 1013904223u;
        x[static_cast<size_t>(i)] = 0.3f * std::sin(0.01f * i) + 0.1f * (static_cast<float>(seed >> 8) / 16777216.0f - 0.5f);
    }
    return x;
}

// gigaam's transducer models, conformer and zapformer: the front end's matrix is the encoder's input,
// and the encoder's output is handed to the decoder as it is and dumped transposed as "enc.out".
void check_gigaam_rnnt(const Dumps &d) {
    d.same("frontend.mel.out", "enc.mel.in");
    d.same("rnnt.encoded", "dec.enc_out");
    d.transposed("rnnt.encoded", "enc.out");
}

// A single run, then a batch of the clip and its first half: the first utterance's dump `base`.b0
// repeats the single run's `single`; both utterances have rows of one width, and the shorter clip
// has fewer rows unless the batch pads every utterance to the longest.
void check_batch(const Dumps &d, const std::string &single, const std::string &base, bool padded) {
    const std::string b0 = base + ".b0", b1 = base + ".b1";
    d.close(single, b0, 1e-3);
    EXPECT_EQ(d[b0].cols(), d[b1].cols());
    if (!padded) { EXPECT_GT(d[b0].rows(), d[b1].rows()); }
}

const std::vector<FamilyCase> &cases() {
    static const std::vector<FamilyCase> list = {
        {"gigaam", "gigaam_gguf", 16000,
         {"frontend.mel.out", "enc.mel.in", "enc.out", "rnnt.encoded", "dec.enc_out"},
         [](const Dumps &d) {
             check_gigaam_rnnt(d);
             d.extent("dec.enc_out", 0, "enc.block.0.out", 0);
         }},
        {"gigaam_ctc", "gigaam_ctc_gguf", 16000,
         {"frontend.mel.out", "enc.mel.in", "enc.out", "dec.enc_out", "ctc.logits.raw", "ctc.log_probs"},
         [](const Dumps &d) {
             d.same("frontend.mel.out", "enc.mel.in");
             d.transposed("dec.enc_out", "enc.out");
             d.extent("ctc.logits.raw", 0, "dec.enc_out", 0);
             d.log_softmax_of("ctc.logits.raw", "ctc.log_probs");
         }},
        {"gigaam_zapformer", "gigaam_zap_gguf", 16000,
         {"frontend.mel.out", "enc.mel.in", "enc.out", "rnnt.encoded", "dec.enc_out"}, check_gigaam_rnnt},
        {"medasr", "medasr_gguf", 16000,
         {"mel.in", "enc.subsampling.out", "enc.out_norm.out", "enc.ctc_logits", "dec.enc_out"},
         [](const Dumps &d) {
             d.transposed("dec.enc_out", "enc.ctc_logits");
             d.extent("dec.enc_out", 0, "enc.out_norm.out", 0);
         }},
        {"sensevoice", "sensevoice_gguf", 16000,
         {"frontend.in", "frontend.fbank.lfr.cmvn.out", "enc.embed.out", "ctc.logits.raw", "ctc.log_probs"},
         [](const Dumps &d) {
             d.same("frontend.in", "frontend.fbank.lfr.cmvn.out");
             d.log_softmax_of("ctc.logits.raw", "ctc.log_probs");
             d.extent("ctc.logits.raw", 0, "enc.embed.out", 0);
         }},
        {"qwen3_asr", "qwen3_asr_gguf", 16000,
         {"enc.mel.in", "enc.subsample.out", "enc.pos_add.out", "enc.ln_post.out", "enc.proj.out"},
         [](const Dumps &d) {
             // Positions restart in every chunk, so the positional part of the sum is the same in
             // the first and second chunk; it is not zero, so the subsampler's output was not
             // overwritten by the sum.
             const Dump &sub = d["enc.subsample.out"], &sum = d["enc.pos_add.out"];
             ASSERT_EQ(sub.shape.size(), 3u);
             ASSERT_GE(sub.shape[0], 2);
             const int64_t P = sub.shape[1], D = sub.shape[2];
             ASSERT_GT(sum.rows(), P);
             double norm = 0, worst = 0;
             for (int64_t r = 0; r < sum.rows() - P; ++r)
                 for (int64_t c = 0; c < D; ++c) {
                     const double first = sum.at(r, c) - sub.v[static_cast<size_t>(r * D + c)];
                     const double second = sum.at(r + P, c) - sub.v[static_cast<size_t>((r + P) * D + c)];
                     norm += std::fabs(first);
                     worst = std::max(worst, std::fabs(first - second));
                 }
             EXPECT_GT(norm, 1.0);
             EXPECT_LT(worst, 1e-5);
         }},
        {"moonshine", "moonshine_gguf", 16000,
         {"enc.audio.in", "enc.conv1.out", "enc.groupnorm.out", "enc.conv2.out", "enc.conv3.out", "enc.block.0.out",
          "enc.final", "dec.token_emb", "dec.embed_sum", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw",
          "dec.logits"},
         [](const Dumps &d) {
             EXPECT_TRUE(d["enc.audio.in"].v == d.clip) << "enc.audio.in is not the clip";
             d.log_softmax_of("dec.logits_raw", "dec.logits");
         }},
        {"canary", "canary2_gguf", 16000,
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.final", "dec.logits_raw", "dec.logits"},
         [](const Dumps &d) {
             d.log_softmax_of("dec.logits_raw", "dec.logits");
             EXPECT_EQ(d["enc.pos_emb"].rows(), 2 * d["enc.final"].rows() - 1);
         }},
        {"canary_qwen", "canary_qwen_gguf", 16000,
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.final", "dec.audio_injected"},
         [](const Dumps &d) {
             // The state after the (one) block, transposed: a row of T frames per channel; 2T - 1
             // relative positions, a row of the encoder width each.
             d.transposed("enc.block.0.out", "enc.final");
             EXPECT_EQ(d["enc.pos_emb"].rows(), 2 * d["enc.final"].cols() - 1);
             d.extent("enc.pos_emb", 1, "enc.final", 0);
         }},
        {"cohere_asr", "cohere_asr_gguf", 16000,
         {"enc.mel.in", "enc.pos_emb", "enc.final", "dec.logits_raw", "dec.logits"},
         [](const Dumps &d) {
             d.log_softmax_of("dec.logits_raw", "dec.logits");
             EXPECT_EQ(d["enc.pos_emb"].rows(), 2 * d["enc.final"].rows() - 1);
         }},
        {"funasr_nano", "funasr_nano_gguf", 16000,
         {"frontend.fbank.lfr.cmvn.out", "enc.embed.out", "adaptor.out", "dec.token_emb", "dec.logits_raw.prefill",
          "dec.logits_raw.gen8"},
         [](const Dumps &d) {
             d.extent("frontend.fbank.lfr.cmvn.out", 0, "enc.embed.out", 0);
             d.extent("dec.logits_raw.gen8", 0, "dec.logits_raw.prefill", 0);
         }},
        {"granite5_ctc", "granite5_ctc_gguf", 16000, {"mel.in", "enc.ctc_logits", "dec.ctc_logits"},
         [](const Dumps &d) { d.same("enc.ctc_logits", "dec.ctc_logits"); }},
        {"granite_speech", "granite_speech_gguf", 16000, {"enc.mel.in", "enc.input_linear.out", "enc.out", "proj.out"},
         [](const Dumps &d) { d.extent("enc.mel.in", 0, "enc.input_linear.out", 0); }},
        {"granite_speech_nar", "granite_speech_nar_gguf", 16000,
         {"enc.mel.in", "enc.input_linear.out", "enc.ctc_logits", "proj.out"},
         [](const Dumps &d) {
             d.extent("enc.mel.in", 0, "enc.input_linear.out", 0);
             d.extent("enc.mel.in", 0, "enc.ctc_logits", 0);
         }},
        {"moss", "moss_gguf", 16000, {"enc.mel.in", "enc.pos_add.out", "enc.ln_post.out", "enc.merge.out", "dec.logits_raw"},
         [](const Dumps &d) {
             // Band after band; the encoder's stride-2 convolution halves the frames.
             EXPECT_EQ((d["enc.mel.in"].cols() + 1) / 2, d["enc.pos_add.out"].rows());
         }},
        {"moonshine_streaming", "moonshine_streaming_gguf", 4000,
         {"enc.audio.in", "enc.embedder.cmvn.out", "enc.embedder.comp.out", "enc.embedder.linear.out",
          "enc.embedder.conv1.out", "enc.embedder.conv2.out", "enc.block.0.out", "enc.final", "dec.token_emb",
          "dec.embed_sum", "dec.block.0.out", "dec.out_before_head", "dec.logits_raw", "dec.logits",
          "dec.logits_raw.gen20"},
         [](const Dumps &d) {
             EXPECT_TRUE(d["enc.audio.in"].v == d.clip) << "enc.audio.in is not the clip";
             d.log_softmax_of("dec.logits_raw", "dec.logits");
             d.extent("dec.logits_raw.gen20", 0, "dec.logits_raw", 0);
             d.extent("enc.embedder.conv2.out", 0, "enc.final", 0);
         }},
        {"parakeet", "parakeet_gguf", 16000,
         {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.final", "dec.enc_out", "dec.embed.0", "dec.joint.0"},
         [](const Dumps &d) {
             d.same("enc.final", "dec.enc_out");
             EXPECT_EQ(d["enc.pos_emb"].rows(), 2 * d["enc.final"].rows() - 1);
         }},
        {"voxtral", "voxtral_gguf", 4000, {"enc.mel.in", "enc.block.0.out", "enc.out", "proj.out"}, nullptr},
        {"cohere_v2", "", cohere_v2::kRunAudioSamples,
         {"enc.mel.in", "enc.rope.cos", "enc.final", "enc_dec_proj.out", "dec.enc_out", "dec.logits_raw",
          "dec.logits_raw.gen8", "dec.forced.logits_raw", "ctc.logits", "wbh.logits"},
         [](const Dumps &d) {
             d.extent("enc.rope.cos", 0, "enc.final", 0);
             d.extent("dec.enc_out", 1, "enc_dec_proj.out", 1);
             d.extent("dec.logits_raw.gen8", d["dec.logits_raw.gen8"].shape.size() - 1, "dec.forced.logits_raw",
                      d["dec.forced.logits_raw"].shape.size() - 1);
         },
         Runner::kWorker,
         {{"TRANSCRIBE_COHERE_V2_DUMP_LEVEL", "full"}},
         [](const std::string &path) {
             return cohere_v2::write_model(path, cohere_v2::run_model_recipe(cohere_v2::kRunSeed, cohere_v2::kRunEosScale),
                                           nullptr);
         }},
        {"whisper", "", 16000,
         {"enc.mel.in", "enc.conv1.out", "enc.conv2.out", "enc.pos_emb", "enc.embed.out", "enc.final",
          "dec.token_emb", "dec.logits_raw", "dec.logits"},
         [](const Dumps &d) { d.log_softmax_of("dec.logits_raw", "dec.logits"); }, Runner::kWorker, {},
         [](const std::string &path) { return whisper::write_model(path, {}, nullptr); }},
        {"sortformer", "sortformer_gguf", 32000,
         {"enc.mel.in", "enc.fastconformer.out", "diar.preds_offline", "diar.probs", "compress.000.input_preds"},
         [](const Dumps &d) {
             // Band after band into the encoder, a row of speaker probabilities per output frame.
             EXPECT_EQ(d["diar.probs"].shape.size(), 2u);
             d.extent("diar.probs", 1, "compress.000.input_preds", 1);
         },
         Runner::kDiarize,
         {{"TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", ""}, {"TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1"}}},
        {"nemotron3_diar", "nemotron3_diar_gguf", 32000, {"enc.mel.in", "diar.probs"},
         [](const Dumps &d) { EXPECT_EQ(d["diar.probs"].shape.size(), 2u); },
         Runner::kDiarize},
        {"ecapa_tdnn", "ecapa_tdnn_gguf", 16000, {"fe.mel"}, nullptr, Runner::kLangid},
        {"silero_vad", "silero_vad_gguf", 16000, {"fe.stft_mag", "enc.0.out", "dec.lstm_h", "dec.lstm_c", "vad.probs"},
         [](const Dumps &d) {
             // A row (or block) per scored frame in every trace.
             const int64_t frames = d["vad.probs"].shape[0];
             for (const char *name : {"fe.stft_mag", "enc.0.out", "dec.lstm_h", "dec.lstm_c"}) {
                 EXPECT_EQ(d[name].shape[0], frames) << name;
             }
         },
         Runner::kVad},
        {"smart_turn", "smart_turn_gguf", 16000,
         {"fe.window", "enc.mel.in", "enc.conv1.out", "enc.embed.out", "enc.final", "head.pool_weights", "head.prob"},
         [](const Dumps &d) { d.extent("head.pool_weights", 0, "enc.final", 0); }, Runner::kTurn},
        {"zuzu", "zuzu_gguf", 16000,
         {"fe.mel", "fe.log_energy", "trunk.0.out", "trunk.norm_out", "head.turn.hidden", "zuzu.speech", "zuzu.turn"},
         [](const Dumps &d) {
             // Every series holds a row per stepped frame.
             const int64_t frames = d["zuzu.turn"].shape[0];
             for (const auto &[name, dump] : d.all) EXPECT_EQ(dump.shape[0], frames) << name;
         },
         Runner::kTurn},
        // Batches: one dump per utterance, a row per frame.
        {"sensevoice_batch", "sensevoice_gguf", 16000, {"ctc.log_probs.b0", "ctc.log_probs.b1"},
         [](const Dumps &d) { check_batch(d, "ctc.log_probs", "ctc.log_probs", false); }, Runner::kBatch},
        {"medasr_batch", "medasr_gguf", 16000, {"dec.enc_out.b0", "dec.enc_out.b1"},
         [](const Dumps &d) {
             check_batch(d, "dec.enc_out", "dec.enc_out", true);
             d.extent("dec.enc_out.b0", 1, "enc.ctc_logits", 0); // a row of vocabulary logits per frame
         },
         Runner::kBatch},
        {"gigaam_batch", "gigaam_gguf", 16000, {"dec.enc_out.b0", "dec.enc_out.b1"},
         [](const Dumps &d) { check_batch(d, "dec.enc_out", "dec.enc_out", false); }, Runner::kBatch},
        {"granite5_ctc_batch", "granite5_ctc_gguf", 16000, {"dec.ctc_logits.b0", "dec.ctc_logits.b1"},
         [](const Dumps &d) { check_batch(d, "dec.ctc_logits", "dec.ctc_logits", false); }, Runner::kBatch},
        {"voxtral_realtime_stream", "voxtral_realtime_gguf", 16000, {"proj.out", "dec.token_emb"},
         [](const Dumps &d) {
             // The stream's audio embeddings (written over the single run's "proj.out"): a row per
             // audio token, as wide as the decoder's rows.
             EXPECT_EQ(d["proj.out"].cols(), d["dec.token_emb"].cols());
         },
         Runner::kStream},
        {"voxtral_realtime", "voxtral_realtime_gguf", 16000,
         {"enc.mel.in", "enc.embedder.out", "enc.out", "proj.out", "dec.token_emb", "dec.logits_raw"},
         [](const Dumps &d) { d.extent("enc.embedder.out", 0, "enc.out", 0); }},
    };
    return list;
}

class FamilyDumps : public testing::TestWithParam<FamilyCase> {};

void check_family(const FamilyCase &c, Dumps &d, const std::filesystem::path &dumps, const std::string &err);

// The child run of a family the worker does not run: the model and clip length come from the
// parent. Dumps switch on once per process, so each family needs a process of its own.
void run_in_child(const FamilyCase &c, const std::string &model) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    const std::vector<float> clip = clip_of(c.samples);
    if (c.runner == Runner::kBatch || c.runner == Runner::kStream) {
        transcribe_session_params sp;
        transcribe_session_params_init(&sp);
        sp.n_threads = 1;
        transcribe_session *s = nullptr;
        ASSERT_EQ(transcribe_open(model.c_str(), &lp, &sp, &s), TRANSCRIBE_OK);
        // A single run first: its dumps are what the batch's first utterance must repeat, and they
        // give the widths a stream's dumps must have.
        EXPECT_EQ(transcribe_run(s, clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
        if (c.runner == Runner::kBatch) {
            const float *clips[2] = {clip.data(), clip.data()};
            const int counts[2] = {static_cast<int>(clip.size()), static_cast<int>(clip.size() / 2)};
            EXPECT_EQ(transcribe_run_batch(s, clips, counts, 2, nullptr), TRANSCRIBE_OK);
        } else {
            transcribe_stream_params stp;
            transcribe_stream_params_init(&stp);
            transcribe_stream_update u;
            transcribe_stream_update_init(&u);
            EXPECT_EQ(transcribe_stream_begin(s, nullptr, &stp), TRANSCRIBE_OK);
            const size_t quarter = clip.size() / 4;
            for (size_t at = 0; at < clip.size(); at += quarter) {
                EXPECT_EQ(transcribe_stream_feed(s, clip.data() + at, static_cast<int>(quarter), &u), TRANSCRIBE_OK);
            }
            EXPECT_EQ(transcribe_stream_finalize(s, &u), TRANSCRIBE_OK);
        }
        transcribe_session_free(s);
        return;
    }
    transcribe_model *m = nullptr;
    ASSERT_EQ(transcribe_model_load_file(model.c_str(), &lp, &m), TRANSCRIBE_OK);
    if (c.runner == Runner::kDiarize) {
        transcribe_diarize_session_params sp;
        transcribe_diarize_session_params_init(&sp);
        transcribe_diarize_session *s = nullptr;
        ASSERT_EQ(transcribe_diarize_session_init(m, &sp, &s), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe_diarize_run(s, clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
        transcribe_diarize_session_free(s);
    } else if (c.runner == Runner::kVad) {
        transcribe_vad_session *s = nullptr;
        ASSERT_EQ(transcribe::vad::session_new(m, 1, &s), TRANSCRIBE_OK);
        const int64_t F = transcribe::vad::frame_samples(m);
        ASSERT_GT(F, 0);
        std::vector<float> probs(clip.size() / static_cast<size_t>(F));
        EXPECT_EQ(transcribe::vad::score(s, clip.data(), static_cast<int64_t>(probs.size()), probs.data()), TRANSCRIBE_OK);
        transcribe::vad::reset(s); // writes the traces
        transcribe::vad::session_free(s);
    } else if (c.runner == Runner::kTurn) {
        const transcribe::TurnOps *ops = m->arch->turn_ops;
        ASSERT_NE(ops, nullptr);
        transcribe_turn_session *s = ops->new_session();
        ASSERT_NE(s, nullptr);
        s->model = m;
        s->n_threads = 1;
        const transcribe::TurnInfo *info = ops->info(m);
        float p = 0, q = 0;
        if (ops->score_clip != nullptr) {
            const int64_t n = std::min<int64_t>(static_cast<int64_t>(clip.size()), info->max_audio_samples);
            EXPECT_EQ(ops->score_clip(s, clip.data(), n, &p), TRANSCRIBE_OK);
        } else {
            const int64_t frames = static_cast<int64_t>(clip.size()) / std::max(info->step_samples, 1);
            for (int64_t i = 0; i < frames; ++i) {
                ASSERT_EQ(ops->step(s, clip.data() + i * info->step_samples, 1, &p, &q), TRANSCRIBE_OK);
            }
        }
        if (ops->reset != nullptr) ops->reset(s); // writes the traces
        delete s;
    } else {
        transcribe_langid_session_params sp;
        transcribe_langid_session_params_init(&sp);
        transcribe_langid_session *s = nullptr;
        ASSERT_EQ(transcribe_langid_session_init(m, &sp, &s), TRANSCRIBE_OK);
        EXPECT_EQ(transcribe_langid_run(s, clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
        transcribe_langid_session_free(s);
    }
    transcribe_model_free(m);
}

TEST_P(FamilyDumps, HoldAndDeclareWhatTheyName) {
    const FamilyCase &c = GetParam();
    if (const char *child = std::getenv("TOLVA_DUMPS_CHILD_MODEL"); child != nullptr) {
        run_in_child(c, child);
        return;
    }
    TempDir dir;
    const std::string model = dir.file("model.gguf");
    if (c.write) {
        ASSERT_TRUE(c.write(model));
    } else {
        const std::string seed = read_bytes(std::string(TOLVA_TEST_SOURCE_DIR) + "/fuzz/corpus/model_loader/" + c.seed);
        ASSERT_GT(seed.size(), 1u);
        ASSERT_TRUE(write_bytes(model, seed.substr(1)));
    }
    const std::filesystem::path dumps = dir.path() / "dumps";
    std::filesystem::create_directory(dumps);

    Dumps d;
    d.clip = clip_of(c.samples);
    const std::string pcm(reinterpret_cast<const char *>(d.clip.data()), d.clip.size() * sizeof(float));
    const std::string input = "{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n{\"cmd\":\"transcribe\",\"samples\":" +
                              std::to_string(d.clip.size()) + "}\n" + pcm + "{\"cmd\":\"quit\"}\n";
    const std::vector<std::pair<std::string, std::string>> env = {
        {"TRANSCRIBE_DUMP_DIR", dumps.string()}, {"OMP_THREAD_LIMIT", "1"}, {"OPENBLAS_NUM_THREADS", "1"}};
    if (c.runner == Runner::kWorker) {
        auto worker_env = env;
        worker_env.insert(worker_env.end(), c.env.begin(), c.env.end());
        const ProcessResult r = run_process(TOLVA_WORKER_PATH, {}, input, worker_env, 120);
        ASSERT_EQ(r.exit_status, 0) << r.err;
        ASSERT_EQ(r.out.rfind("{\"ok\":true}\n", 0), 0u) << r.out; // loaded
        check_family(c, d, dumps, r.err);
    } else {
        auto child_env = env;
        child_env.insert(child_env.end(), c.env.begin(), c.env.end());
        child_env.emplace_back("TOLVA_DUMPS_CHILD_MODEL", model);
        const std::string filter = std::string("--gtest_filter=") +
                                   testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "." +
                                   testing::UnitTest::GetInstance()->current_test_info()->name();
        const ProcessResult r = run_process("/proc/self/exe", {filter}, "", child_env, 120);
        ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
        ASSERT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
        check_family(c, d, dumps, r.err);
    }
}

void check_family(const FamilyCase &c, Dumps &d, const std::filesystem::path &dumps, const std::string &err) {
    // Every dump problem is a warning on standard error: a dumped tensor that was not kept, a shape
    // that does not match the data, a refused name.
    size_t from = 0;
    for (size_t at; (at = err.find("transcribe-debug: ", from)) != std::string::npos; from = at + 1) {
        const std::string line = err.substr(at, err.find('\n', at) - at);
        EXPECT_NE(line.find("dumping tensors to"), std::string::npos) << line;
    }

    d.all = read_dumps(dumps);
    std::string written;
    for (const auto &[name, dump] : d.all) written += " " + name;
    for (const std::string &name : c.expected) EXPECT_TRUE(d.has(name)) << "no dump \"" << name << "\"; written:" << written;
    // One tensor under two names never declares two different orders of its extents.
    for (auto a = d.all.begin(); a != d.all.end(); ++a) {
        for (auto b = std::next(a); b != d.all.end(); ++b) {
            if (a->second.v != b->second.v || a->second.shape == b->second.shape) continue;
            std::vector<int64_t> x = a->second.shape, y = b->second.shape;
            std::sort(x.begin(), x.end());
            std::sort(y.begin(), y.end());
            EXPECT_NE(x, y) << a->first << " and " << b->first << " hold the same data under transposed shapes";
        }
    }
    if (c.check && !testing::Test::HasFatalFailure()) c.check(d);
}

INSTANTIATE_TEST_SUITE_P(Families, FamilyDumps, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<FamilyCase> &info) { return std::string(info.param.name); });

} // namespace
} // namespace tolva::test
