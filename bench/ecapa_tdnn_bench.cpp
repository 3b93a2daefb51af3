// The ecapa_tdnn language identifier at its real size (C 1024, MFA 3072, 60 mels, 107 labels; about
// 21 M parameters), written as F32 and as Q8_0 (widened to F16 at load). Reports the front-end and
// graph time of 3 s, 10 s and 30 s clips on 2 and 8 threads, the load time, and the peak resident
// memory, with the machine's load average (the figures mean little on a busy machine without it).
//
//   ecapa_tdnn_bench --benchmark_counters_tabular=true
#include <map>

#include "bench_model.h"

namespace {

using namespace bench_model;

// The derived widths are Cs = 1024 / 8 = 128 channels per Res2Net group and Cm = 3 * 1024 = 3072
// for the three blocks' outputs taken together.
constexpr int64_t M = 60, C = 1024, Cs = C / 8, Cm = 3 * C, SE = 128, ATT = 128, EMB = 256, HID = 512, L = 107;
// Indexed by block number when the convolution tensors are shaped; the "kernel_sizes" key below
// repeats the same values as literals, so change both together.
constexpr int kKernels[] = {5, 3, 3, 3, 1};

// The name depends on the weight type alone, which keeps the F32 and the Q8_0 model apart in the
// temporary directory.
std::string model_path(ggml_type type) {
    return (std::filesystem::temp_directory_path() / ("ecapa_tdnn_bench_" + std::string(ggml_type_name(type)) + ".gguf"))
        .string();
}

// Writes the model at the first request for a type and answers from the map afterwards. The
// returned reference stays valid when the other type is added, because std::map does not move its
// elements.
const std::string &ensure_model(ggml_type type) {
    static std::map<ggml_type, std::string> written;
    auto it = written.find(type);
    if (it != written.end()) return it->second;
    const std::string path = model_path(type);
    ModelWriter w(path, type);
    w.str("general.architecture", "ecapa_tdnn");
    w.u32("stt.frontend.sample_rate", 16000);
    w.u32("stt.frontend.n_fft", 400);
    w.u32("stt.frontend.hop_length", 160);
    w.u32("stt.frontend.win_length", 400);
    w.u32("stt.frontend.num_mels", M);
    w.str("stt.frontend.window", "hamming_periodic");
    w.str("stt.frontend.pad_mode", "constant");
    w.f32("stt.frontend.log_clamp_min", 1e-10f);
    w.f32("stt.frontend.top_db", 80.0f);
    w.str("stt.frontend.normalize", "sentence_mean");
    // The three lists run in parallel, one entry per stage: the input convolution, the three
    // residual blocks, then the 3072-wide aggregation. They have to agree with the tensor shapes
    // written below.
    w.i32s("stt.ecapa_tdnn.channels", {int32_t(C), int32_t(C), int32_t(C), int32_t(C), int32_t(Cm)});
    w.i32s("stt.ecapa_tdnn.kernel_sizes", {5, 3, 3, 3, 1});
    w.i32s("stt.ecapa_tdnn.dilations", {1, 2, 3, 4, 1});
    w.u32("stt.ecapa_tdnn.res2net_scale", 8);
    w.u32("stt.ecapa_tdnn.se_channels", SE);
    w.u32("stt.ecapa_tdnn.attention_channels", ATT);
    w.f32("stt.ecapa_tdnn.asp_eps", 1e-12f);
    w.u32("stt.ecapa_tdnn.embedding_dim", EMB);
    w.u32("stt.ecapa_tdnn.classifier_hidden", HID);
    w.f32("stt.ecapa_tdnn.classifier_leaky_slope", 0.01f);
    std::vector<std::string> codes, names;
    // One code and one name per class, so both lists have the length L of the classifier's last
    // layer.
    for (int i = 0; i < L; ++i) {
        codes.push_back("l" + std::to_string(i));
        names.push_back("Language " + std::to_string(i));
    }
    w.strs("stt.langid.labels.codes", codes);
    w.strs("stt.langid.labels.names", names);
    // A 400-point transform of a real signal has 400 / 2 + 1 = 201 frequency bins, the
    // filterbank's first dimension.
    w.tensor_values("frontend.mel_filterbank", {201, M}, mel_filterbank(int(M), 400));
    // Writes what follows a weight: its bias, then a scale and a shift per channel. The bias name
    // is passed in because convolutions use ".conv.bias" while plain matrices use ".bias".
    auto bn = [&](const std::string &p, const char *bias, int64_t n) {
        w.tensor(p + bias, {n}, 'f', 0.02f);
        w.tensor(p + ".bn.scale", {n}, 'f', 0.05f, 1.0f);
        w.tensor(p + ".bn.shift", {n}, 'f', 0.02f);
    };
    w.tensor("blk.0.conv.weight", {M, C, kKernels[0]}, 'f', 0.05f);
    bn("blk.0", ".conv.bias", C);
    for (int i = 1; i <= 3; ++i) {
        const std::string p = "blk." + std::to_string(i);
        w.tensor(p + ".tdnn1.weight", {C, C}, 'm', 0.03f);
        bn(p + ".tdnn1", ".bias", C);
        // A scale of 8 splits the 1024 channels into 8 groups of 128; the first group passes
        // through without a convolution, so only seven have weights.
        for (int j = 0; j < 7; ++j) {
            const std::string g = p + ".res2." + std::to_string(j);
            w.tensor(g + ".conv.weight", {Cs, Cs, kKernels[i]}, 'f', 0.05f);
            bn(g, ".conv.bias", Cs);
        }
        w.tensor(p + ".tdnn2.weight", {C, C}, 'm', 0.03f);
        bn(p + ".tdnn2", ".bias", C);
        // Squeeze and excitation narrows 1024 channels to 128 and widens them again, giving one
        // gain per channel.
        w.tensor(p + ".se.c1.weight", {C, SE}, 'm', 0.03f);
        w.tensor(p + ".se.c1.bias", {SE}, 'f', 0.02f);
        w.tensor(p + ".se.c2.weight", {SE, C}, 'm', 0.05f);
        w.tensor(p + ".se.c2.bias", {C}, 'f', 0.02f);
    }
    // Three matrices of input width C stand for one of width 3C: the sum of their products equals
    // a single product over the three concatenated inputs. That is why they share one bias and one
    // normalization.
    for (const char *n : {"mfa.w1.weight", "mfa.w2.weight", "mfa.w3.weight"}) w.tensor(n, {C, Cm}, 'm', 0.02f);
    bn("mfa", ".bias", Cm);
    // The same split for the attention's input, which is the frame, the mean and the standard
    // deviation, each Cm wide.
    for (const char *n : {"asp.tdnn.x.weight", "asp.tdnn.mean.weight", "asp.tdnn.std.weight"})
        w.tensor(n, {Cm, ATT}, 'm', 0.01f);
    bn("asp.tdnn", ".bias", ATT);
    w.tensor("asp.attn.weight", {ATT, Cm}, 'm', 0.05f);
    w.tensor("asp.attn.bias", {Cm}, 'f', 0.02f);
    // Pooling yields a weighted mean and a standard deviation per channel, hence 2 * 3072 = 6144
    // inputs.
    w.tensor("fc.weight", {2 * Cm, EMB}, 'm', 0.01f);
    w.tensor("fc.bias", {EMB}, 'f', 0.02f);
    w.tensor("cls.l1.weight", {EMB, HID}, 'm', 0.05f);
    w.tensor("cls.l1.bias", {HID}, 'f', 0.02f);
    w.tensor("cls.out.weight", {HID, L}, 'm', 0.05f);
    w.tensor("cls.out.bias", {L}, 'f', 0.02f);
    w.write();
    std::fprintf(stderr, "ecapa_tdnn bench model %s: %.1f M parameters\n", ggml_type_name(type),
                 double(w.parameters()) / 1e6);
    // The path is remembered only after the file has been written, so a failure that throws
    // earlier leaves no entry behind.
    return written.emplace(type, path).first->second;
}

// Writes the file first if this process has not done so yet. The caller owns the returned model
// and must release it with transcribe_model_free.
transcribe_model *load(ggml_type type) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    lp.backend = TRANSCRIBE_BACKEND_CPU;
    transcribe_model *m = nullptr;
    if (transcribe_model_load_file(ensure_model(type).c_str(), &lp, &m) != TRANSCRIBE_OK) {
        throw std::runtime_error("load failed");
    }
    return m;
}

// Zero selects F32 and any other argument Q8_0, matching the 0 and 1 registered below.
ggml_type type_of(int64_t arg) { return arg == 0 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0; }

void BM_Load(benchmark::State &state) {
    const ggml_type type = type_of(state.range(0));
    // Writing the model here keeps it out of the timed loop; the lookup inside load then finds the
    // finished file.
    ensure_model(type);
    // Reset after the write, so that the writer's own buffers do not count towards the peak of
    // loading.
    reset_peak_rss();
    // The measured time covers the release as well as the load; freeing in each pass also keeps
    // two models from being resident together.
    for (auto _ : state) transcribe_model_free(load(type));
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetLabel(std::string(ggml_type_name(type)) + (type == GGML_TYPE_Q8_0 ? " widened" : "") + ", load " +
                   load_average());
}

void BM_Identify(benchmark::State &state) {
    const ggml_type type = type_of(state.range(0));
    const int threads = int(state.range(1));
    const double seconds = double(state.range(2));
    // Model, session and audio are prepared once outside the loop, so the iterations time repeated
    // runs on a session that is already set up.
    transcribe_model *m = load(type);
    transcribe_langid_session_params sp;
    transcribe_langid_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_langid_session *s = nullptr;
    if (transcribe_langid_session_init(m, &sp, &s) != TRANSCRIBE_OK) throw std::runtime_error("no session");
    const std::vector<float> audio = clip_audio(seconds);
    // Drops the peak reached while loading. The weights that are still resident count, so the
    // figure is model plus run, without the load's temporary memory.
    reset_peak_rss();
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        if (transcribe_langid_run(s, audio.data(), int(audio.size()), nullptr) != TRANSCRIBE_OK) {
            throw std::runtime_error("run failed");
        }
        const double w = seconds_since(t0);
        transcribe_timings t;
        // The caller states the size of its struct before the library fills it in, so this must
        // precede the call.
        t.struct_size = sizeof(t);
        transcribe_langid_get_timings(s, &t);
        add(state, "frontend_ms", t.mel_ms);
        add(state, "graph_ms", t.encode_ms);
        // Wall time over clip length: 0.5 s for a 10 s clip gives 0.05, and values below 1 are
        // faster than real time.
        add(state, "rtf", w / seconds);
    }
    state.counters["peak_rss_MiB"] = peak_rss_mib();
    state.SetLabel(std::string(ggml_type_name(type)) + ", load " + load_average());
    // The session was created on the model, so it goes first.
    transcribe_langid_session_free(s);
    transcribe_model_free(m);
}

BENCHMARK(BM_Load)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);
// The product gives 2 * 2 * 3 = 12 cases; the order of the lists is the order in which BM_Identify
// reads range(0), range(1) and range(2).
BENCHMARK(BM_Identify)
    ->ArgsProduct({{0, 1}, {2, 8}, {3, 10, 30}})
    ->ArgNames({"q8", "threads", "seconds"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

} // namespace

BENCHMARK_MAIN();
