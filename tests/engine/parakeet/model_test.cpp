// Loading a parakeet model: every load-time check of a malformed file with its exact message, the
// features, capabilities and geometry a sound file gives, and what the weight preparations and the
// host decoder copies leave behind.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "arch/parakeet/model.h"
#include "core/loader.h"
#include "loader_table.h"
#include "log_capture.h"
#include "model_fixture.h"
#include "temp_dir.h"

namespace tolva::test::parakeet {
namespace {

namespace pk = transcribe::parakeet;

// The cast is unchecked and the pointer is dereferenced at once, so call this only after an ASSERT
// that the load succeeded. The reference lives no longer than the ModelPtr it came from.
pk::ParakeetModel &as_model(ModelPtr &m) { return static_cast<pk::ParakeetModel &>(*m); }

// Q8_0 stores rows in blocks of 32 values: every matrix row of the model must be a multiple of 32.
void q8_sizes(Dims &d) {
    // The default width is 16, half a block, so a recipe with Q8_0 matrices has to call this
    // before it is loaded. With these sizes a row fills one block, or two for the feed-forward
    // width of 64.
    d.d = 32;
    d.d_ff = 64;
    d.pred_hidden = 32;
    d.joint_hidden = 32;
}

// Builds a recipe edit in two steps for the tables below. The first step sets the dimensions that
// decide which kind of model is written, such as its style, its head or a prompt, and the second
// spoils a key or tensor of that model.
auto with_dims(std::function<void(Dims &)> edit_dims, std::function<void(ModelRecipe &)> more = {}) {
    // Both functions are captured by copy because the returned lambda outlives the arguments of
    // this call; a reference capture would dangle by the time the table is run.
    return [edit_dims, more](ModelRecipe &r) {
        edit_dims(r.dims);
        // Calling an empty std::function throws std::bad_function_call, so a row that needs only
        // the dimensions has to skip this step.
        if (more) more(r);
    };
}

// The default recipe loads, as the tests further down show, so a failure here comes from the row's
// own edit. The messages are compared as text, numbers included: rewording a loader message, or
// changing a default size of the fixture that a message quotes, means changing the row as well.
TEST(ParakeetLoad, EveryMalformedFileGivesItsStatusAndMessage) {
    // This style writes three lists of chunk choices with one entry each. Dropping the right-hand
    // list therefore gives the counts 1/1/0 in the expected message.
    const auto rc = [](Dims &d) { d.style = "chunked_limited_with_rc"; };
    const auto rnnt = [](Dims &d) { d.head = "rnnt"; };
    // Two prompts make 0 and 1 the valid ids, so 2 is the first value refused, both as a
    // dictionary index and as the auto id. The dictionary itself has three locales, which is why a
    // list of two indices is reported as 3 vs 2.
    const auto prompt = [](Dims &d) { d.prompts = 2; };
    // The VAD recipe starts from a longest segment of 30 s, a shortest of 1 s, a minimum pause of
    // 0.2 s and a scan block of 120 s. Rows that change one of these still see the others in the
    // message; a scan block of 20 s is refused because it is shorter than the 30 s segment.
    const auto vad = [](Dims &d) { d.vad = true; };
    // Some rows pin down how a bad value is reported. An empty choice list takes the same path as
    // an odd one and gives length 0. The unsigned 0x80000000 is shown as -2147483648 because the
    // value is held as int32 when its sign is checked. A chunk choice of 1 << 20 is 1048576, well
    // above the limit of 65536 frames.
    const std::vector<LoadCase<ModelRecipe>> cases = {
        {"missing required key", drop_key("stt.parakeet.encoder.d_ff"),
         "parakeet: required KV \"stt.parakeet.encoder.d_ff\" missing or wrong type"},
        {"optional flag of the wrong type", set_key("stt.parakeet.encoder.xscaling", uint32_t{1}),
         "parakeet: optional KV \"stt.parakeet.encoder.xscaling\" has wrong type"},
        {"context of the wrong type", set_key("stt.parakeet.encoder.att_context_left", std::string("70")),
         "parakeet: optional KV \"stt.parakeet.encoder.att_context_left\" has wrong type"},
        {"choices of the wrong type", set_key("stt.parakeet.encoder.att_context_size_choices", std::string("x")),
         "parakeet: stt.parakeet.encoder.att_context_size_choices has wrong type (expected int32 array)"},
        {"odd choice list", set_key("stt.parakeet.encoder.att_context_size_choices", std::vector<int32_t>{-1, -1, 4}),
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 3 (expected pairs)"},
        {"empty choice list", set_key("stt.parakeet.encoder.att_context_size_choices", std::vector<int32_t>{}),
         "parakeet: stt.parakeet.encoder.att_context_size_choices has odd length 0 (expected pairs)"},
        {"inconsistent first pair",
         set_key("stt.parakeet.encoder.att_context_size_choices", std::vector<int32_t>{70, 13, -1, -1}),
         "parakeet: att_context_size_choices[0] = (70, 13) but att_context_left/right = (-1, -1); GGUF is "
         "inconsistent"},
        {"chunk choices of the wrong type", set_key("stt.parakeet.encoder.att_chunk_chunk_choices", 1.0f),
         "parakeet: stt.parakeet.encoder.att_chunk_chunk_choices has wrong type (expected int32 array)"},
        {"windowed style without chunk choices", with_dims(rc, drop_key("stt.parakeet.encoder.att_chunk_right_choices")),
         "parakeet: att_context_style=chunked_limited_with_rc requires non-empty att_chunk_{left,chunk,right}_choices "
         "arrays in the GGUF; got 1/1/0 entries"},
        {"unknown style", set_key("stt.parakeet.encoder.att_context_style", std::string("full")),
         "parakeet: unsupported att_context_style \"full\" (allowed: regular, chunked_limited, chunked_limited_with_rc)"},
        {"convolution norm", set_key("stt.parakeet.encoder.conv_norm_type", std::string("group_norm")),
         "parakeet: unsupported conv_norm_type \"group_norm\" (allowed: batch_norm, layer_norm)"},
        {"head kind", set_key("stt.parakeet.head_kind", std::string("attention")),
         "parakeet: unsupported head_kind \"attention\" (allowed: tdt, rnnt, ctc)"},
        {"missing joint width", drop_key("stt.parakeet.joint.hidden"),
         "parakeet: required KV \"stt.parakeet.joint.hidden\" missing or wrong type"},
        {"missing durations", drop_key("stt.parakeet.tdt.durations"),
         "parakeet: required KV \"stt.parakeet.tdt.durations\" missing or wrong type (head_kind=tdt)"},
        {"max_symbols as a string", set_key("stt.parakeet.tdt.max_symbols", std::string("10")),
         "parakeet: optional KV \"stt.parakeet.tdt.max_symbols\" has wrong type"},
        {"front-end float of the wrong type", set_key("stt.frontend.f_max", uint32_t{8000}),
         "parakeet: required KV \"stt.frontend.f_max\" missing or wrong type"},
        {"prompt without locales", with_dims(prompt, drop_key("stt.parakeet.prompt.dictionary.locales")),
         "parakeet: stt.parakeet.prompt.dictionary.locales is required when prompt.num_prompts > 0"},
        {"prompt locales of the wrong type",
         with_dims(prompt, set_key("stt.parakeet.prompt.dictionary.locales", std::vector<int32_t>{0})),
         "parakeet: stt.parakeet.prompt.dictionary.locales has wrong type (expected string array)"},
        {"prompt without indices", with_dims(prompt, drop_key("stt.parakeet.prompt.dictionary.indices")),
         "parakeet: stt.parakeet.prompt.dictionary.indices is required when prompt.num_prompts > 0"},
        {"prompt indices of the wrong type",
         with_dims(prompt, set_key("stt.parakeet.prompt.dictionary.indices", std::vector<std::string>{"0"})),
         "parakeet: stt.parakeet.prompt.dictionary.indices has wrong type (expected int32 array)"},
        {"prompt lists of different lengths",
         with_dims(prompt, set_key("stt.parakeet.prompt.dictionary.indices", std::vector<int32_t>{0, 1})),
         "parakeet: prompt dictionary locales/indices length mismatch (3 vs 2)"},
        {"prompt activation", with_dims(prompt, set_key("stt.parakeet.prompt.activation", std::string("gelu"))),
         "parakeet: unsupported prompt activation \"gelu\" (only \"relu\" is implemented)"},
        {"prompt width zero", with_dims(prompt, set_key("stt.parakeet.prompt.hidden", uint32_t{0})),
         "parakeet: prompt.hidden must be > 0 (got 0)"},
        {"prompt index out of range",
         with_dims(prompt, set_key("stt.parakeet.prompt.dictionary.indices", std::vector<int32_t>{0, 0, 2})),
         "parakeet: prompt dictionary index 2 out of range [0, 2)"},
        {"prompt auto id out of range", with_dims(prompt, set_key("stt.parakeet.prompt.auto_id", uint32_t{2})),
         "parakeet: prompt.auto_id 2 out of range [0, 2)"},
        {"length masking", set_key("stt.parakeet.encoder.length_masking", std::string("all")),
         "parakeet: unsupported encoder.length_masking \"all\""},
        {"symbol budget", set_key("stt.parakeet.tdt.symbol_budget", std::string("per_token")),
         "parakeet: unsupported tdt.symbol_budget \"per_token\""},
        {"even VAD kernel", with_dims(vad, set_key("stt.parakeet.vad.context_kernel", uint32_t{4})),
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 4)"},
        {"VAD scan block below the longest piece",
         with_dims(vad, set_key("stt.parakeet.segmenter.scan_block_seconds", 20.0f)),
         "parakeet: unsupported vad/segmenter config (activation \"silu\", hidden 4, kernel 3)"},
        // Segmenters whose cuts could be of no samples: the long-form loop would never finish.
        {"VAD minimum segment zero", with_dims(vad, set_key("stt.parakeet.segmenter.min_segment_seconds", 0.0f)),
         "parakeet: unusable segmenter (max segment 30 s, min segment 0 s, min pause 0.2 s, scan block 120 s at 16000 "
         "Hz; want 0 < min segment < max segment, min pause > 0 and max segment of at least 320 samples)"},
        {"VAD minimum segment negative", with_dims(vad, set_key("stt.parakeet.segmenter.min_segment_seconds", -1.0f)),
         "parakeet: unusable segmenter (max segment 30 s, min segment -1 s, min pause 0.2 s, scan block 120 s at 16000 "
         "Hz; want 0 < min segment < max segment, min pause > 0 and max segment of at least 320 samples)"},
        {"VAD minimum pause zero", with_dims(vad, set_key("stt.parakeet.segmenter.min_pause_seconds", 0.0f)),
         "parakeet: unusable segmenter (max segment 30 s, min segment 1 s, min pause 0 s, scan block 120 s at 16000 "
         "Hz; want 0 < min segment < max segment, min pause > 0 and max segment of at least 320 samples)"},
        {"VAD maximum segment of a few samples",
         with_dims(vad,
                   [](ModelRecipe &r) {
                       // At 16000 Hz, 0.0195 s is 312 samples, just under the 320 required.
                       set_key("stt.parakeet.segmenter.max_segment_seconds", 0.0195f)(r);
                       // The minimum has to come down too: its default of 1 s would exceed the new
                       // maximum and break a different rule. At 0.01 s, or 160 samples, it stays
                       // below 312, so the 320-sample limit is the only one broken.
                       set_key("stt.parakeet.segmenter.min_segment_seconds", 0.01f)(r);
                   }),
         "parakeet: unusable segmenter (max segment 0.0195 s, min segment 0.01 s, min pause 0.2 s, scan block 120 s at "
         "16000 Hz; want 0 < min segment < max segment, min pause > 0 and max segment of at least 320 samples)"},
        // A segment or scan block of 1e30 s has no count of samples.
        {"VAD segments beyond any count of samples",
         with_dims(vad,
                   [](ModelRecipe &r) {
                       // 1e30 s times 16000 Hz is 1.6e34 samples, far above the limit of about
                       // 9.0e15.
                       set_key("stt.parakeet.segmenter.max_segment_seconds", 1e30f)(r);
                       // The scan block is raised along with the segment because a block shorter
                       // than the longest segment is refused with another message. The segment
                       // length is the one named in the error, so it is converted to samples
                       // before the scan block; the next row reaches the scan block by leaving the
                       // segment at 30 s.
                       set_key("stt.parakeet.segmenter.scan_block_seconds", 1e30f)(r);
                   }),
         "parakeet: stt.parakeet.segmenter.max_segment_seconds and stt.frontend.sample_rate give 1.6e+34, outside "
         "[0, 9.0072e+15]"},
        {"VAD scan block beyond any count of samples",
         with_dims(vad, set_key("stt.parakeet.segmenter.scan_block_seconds", 3e15f)),
         "parakeet: stt.parakeet.segmenter.scan_block_seconds and stt.frontend.sample_rate give 4.8e+19, outside "
         "[0, 9.0072e+15]"},
        {"VAD on a chunked model", with_dims([](Dims &d) {
             // Either setting alone gives a model that loads; only the combination is refused. The
             // length-masking row below expects the same message, since both features depend on
             // regular attention.
             d.vad = true;
             d.style = "chunked_limited";
         }),
         "parakeet: kestrel masking / VAD head require regular attention"},
        {"length masking on a chunked model",
         with_dims([](Dims &d) { d.style = "chunked_limited"; },
                   set_key("stt.parakeet.encoder.length_masking", std::string("kestrel"))),
         "parakeet: kestrel masking / VAD head require regular attention"},
        {"global budget without TDT",
         with_dims(rnnt, set_key("stt.parakeet.tdt.symbol_budget", std::string("global"))),
         "parakeet: tdt.symbol_budget=global requires a TDT head"},
        {"speaker layers of the wrong type", set_key("stt.parakeet.encoder.spk_kernel_layers", std::string("0")),
         "parakeet: stt.parakeet.encoder.spk_kernel_layers has wrong type (expected int32 array)"},
        {"speaker kernel type",
         with_dims([](Dims &d) { d.spk_layers = {0}; }, set_key("stt.parakeet.encoder.spk_kernel_type", std::string("conv"))),
         "parakeet: unsupported spk_kernel_type \"conv\" (only \"ff\" is implemented)"},
        {"speaker kernel at layer 1", with_dims([](Dims &d) { d.spk_layers = {0, 1}; }),
         "parakeet: spk_kernel_layers entry 1 unsupported (only layer-0 injection implemented)"},
        {"encoder size zero", set_key("stt.parakeet.encoder.subsampling_channels", uint32_t{0}),
         "parakeet: encoder hparams must be positive"},
        {"heads do not divide", set_key("stt.parakeet.encoder.n_heads", uint32_t{3}),
         "parakeet: encoder d_model (16) not divisible by n_heads (3)"},
        {"predictor vocabulary of one", set_key("stt.parakeet.predictor.vocab", uint32_t{1}),
         "parakeet: predictor hparams must be positive"},
        {"joint width zero", set_key("stt.parakeet.joint.hidden", uint32_t{0}), "parakeet: joint hparams invalid"},
        {"joint activation", set_key("stt.parakeet.joint.activation", std::string("gelu")),
         "parakeet: unsupported joint activation \"gelu\" (only relu, sigmoid, tanh are implemented)"},
        {"RNN-T with extra outputs", with_dims(rnnt, set_key("stt.parakeet.joint.num_extra_outputs", uint32_t{1})),
         "parakeet: head_kind=rnnt requires joint.num_extra_outputs=0 (got 1)"},
        {"empty durations", set_key("stt.parakeet.tdt.durations", std::vector<int32_t>{}),
         "parakeet: stt.parakeet.tdt.durations must be non-empty (head_kind=tdt)"},
        {"durations count", set_key("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1, 2, 3}),
         "parakeet: stt.parakeet.tdt.durations length (4) must equal joint.num_extra_outputs (5)"},
        {"negative duration", set_key("stt.parakeet.tdt.durations", std::vector<int32_t>{0, 1, -2, 3, 4}),
         "parakeet: stt.parakeet.tdt.durations contains negative value -2"},
        {"max_symbols beyond int32", set_key("stt.parakeet.tdt.max_symbols", uint32_t{0x80000000u}),
         "parakeet: stt.parakeet.tdt.max_symbols must be >= 0 (got -2147483648)"},
        {"front-end size zero", set_key("stt.frontend.hop_length", uint32_t{0}),
         "parakeet: frontend dimensions must be positive"},
        {"win_length 512 before n_fft 400",
         [](ModelRecipe &r) {
             // 400 breaks two rules at once, as it is also not a power of 2. The expected message
             // is about the window, so this row fixes the order of the two checks.
             r.overrides["stt.frontend.n_fft"] = uint32_t{400};
             // The window has to be raised as well: the later row that changes n_fft alone gets
             // past the window check and fails on the power of 2, so the default window fits into
             // 400.
             r.overrides["stt.frontend.win_length"] = uint32_t{512};
         },
         "parakeet: frontend win_length (512) > n_fft (400)"},
        {"mel band", set_key("stt.frontend.f_min", 9000.0f),
         "parakeet: frontend mel band invalid: f_min=9000.000000 f_max=8000.000000"},
        {"negative dither", set_key("stt.frontend.dither", -1.0f), "parakeet: frontend dither must be >= 0 (got -1.000000)"},
        {"front-end type", set_key("stt.frontend.type", std::string("fbank")),
         "parakeet: unsupported frontend type \"fbank\" (only \"mel\")"},
        {"window", set_key("stt.frontend.window", std::string("hamming")),
         "parakeet: unsupported frontend window \"hamming\" (only \"hann\" is implemented)"},
        {"normalisation", set_key("stt.frontend.normalize", std::string("global")),
         "parakeet: unsupported frontend normalize \"global\" (only \"per_feature\" and \"none\" are implemented)"},
        {"n_fft 400", set_key("stt.frontend.n_fft", uint32_t{400}),
         "parakeet: frontend n_fft (400) must be a power of 2 (radix-2 FFT requirement)"},
        // Sizes that feed 32-bit tables and masks.
        {"attention context beyond 65536 frames", set_key("stt.parakeet.encoder.att_context_left", int32_t{65537}),
         "parakeet: att_context_left 65537 exceeds 65536 encoder frames"},
        {"chunk choice beyond 65536 frames",
         with_dims(rc, set_key("stt.parakeet.encoder.att_chunk_chunk_choices", std::vector<int32_t>{1 << 20})),
         "parakeet: att_chunk_chunk_choices entry 1048576 exceeds 65536 encoder frames"},
        // ggml's typed getter would abort on a string here.
        {"embedded diarizer flag of the wrong type", set_key("stt.parakeet.diarizer.embedded", std::string("yes")),
         "parakeet: optional KV \"stt.parakeet.diarizer.embedded\" has wrong type"},
        {"missing tensor", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.1.conv.bn.running_var"}; },
         "parakeet: missing tensor \"enc.blocks.1.conv.bn.running_var\""},
        {"missing bias with use_bias", [](ModelRecipe &r) { r.removed_tensors = {"enc.blocks.0.ff2.linear2.bias"}; },
         "parakeet: missing tensor \"enc.blocks.0.ff2.linear2.bias\""},
        {"missing LSTM layer", [](ModelRecipe &r) { r.removed_tensors = {"pred.lstm.0.Wh"}; },
         "parakeet: missing tensor \"pred.lstm.0.Wh\""},
        {"missing prompt weight", with_dims(prompt, [](ModelRecipe &r) { r.removed_tensors = {"prompt.mlp.2.bias"}; }),
         "parakeet: missing tensor \"prompt.mlp.2.bias\""},
        {"missing background speaker kernel",
         with_dims([](Dims &d) {
             // The background kernel belongs to a speaker kernel, so the recipe asks for an
             // injection at layer 0 as well as for the background weights. The tensor removed
             // below is one that this combination requires.
             d.spk_layers = {0};
             d.bg_spk = true;
         },
                   [](ModelRecipe &r) { r.removed_tensors = {"enc.bg_spk_kernel.0.3.weight"}; }),
         "parakeet: missing tensor \"enc.bg_spk_kernel.0.3.weight\""},
        {"missing VAD tensor", with_dims(vad, [](ModelRecipe &r) { r.removed_tensors = {"vad.ctx.weight"}; }),
         "parakeet: missing tensor \"vad.ctx.weight\""},
        {"missing CTC head", with_dims([](Dims &d) { d.head = "ctc"; },
                                       [](ModelRecipe &r) { r.removed_tensors = {"head.ctc.weight"}; }),
         "parakeet: missing tensor \"head.ctc.weight\""},
        {"CTC head with one class", with_dims([](Dims &d) { d.head = "ctc"; },
                                              [](ModelRecipe &r) {
                                                  // The recipe's own head has to go before a smaller
                                                  // one can be added under the same names.
                                                  r.removed_tensors = {"head.ctc.weight", "head.ctc.bias"};
                                                  // The extra hook adds tensors to the file directly,
                                                  // which allows shapes the dimensions would not
                                                  // produce.
                                                  r.extra = [](GgufFixture &g) {
                                                      // The 16 is the encoder width and the last 1 the
                                                      // number of classes. One class leaves room for the
                                                      // blank and no token, so the loader wants more than
                                                      // 1.
                                                      g.tensor_f32("head.ctc.weight", {1, 16, 1}, 3u);
                                                      g.tensor_f32("head.ctc.bias", {1}, 4u);
                                                  };
                                              }),
         "parakeet: head.ctc.weight vocab+1 (=1) must be > 1"},
        // 128 mels leave 17 bins after a chunked front, 16 after a regular one.
        {"regular front width on a chunked model",
         with_dims([](Dims &d) { d.style = "chunked_limited"; },
                   [](ModelRecipe &r) {
                       // The projection a chunked model would get is replaced by the one of a
                       // regular model, so that the name is present and only its shape is wrong.
                       r.removed_tensors = {"enc.pre_encode.out.weight"};
                       // The front has 2 channels, so the input width is bins times 2: 16 * 2 = 32
                       // here, where a chunked front needs 17 * 2 = 34. Accepting this tensor
                       // would pair the encoder with a front of another width.
                       r.extra = [](GgufFixture &g) { g.tensor_f32("enc.pre_encode.out.weight", {32, 16}, 5u); };
                   }),
         "parakeet: tensor \"enc.pre_encode.out.weight\"", true},
        {"Q8_0 depth-wise convolution", [](ModelRecipe &r) {
             // A Q8_0 row must fill whole blocks of 32 values, and a row of this tensor is one
             // kernel. With 32 taps the file can hold the tensor, and the load gets as far as the
             // check of its type.
             r.dims.kernel = 32;
             r.tensor_types["enc.blocks.0.conv.depthwise.weight"] = GGML_TYPE_Q8_0;
         }, "parakeet: tensor \"enc.blocks.0.conv.depthwise.weight\" type mismatch: expected one of {f32,f16}, got q8_0"},
    };
    // The loader callback makes a new model for each call, so nothing left by one failed load can
    // reach the next. Only the status is returned; the model is dropped with the callback's scope.
    expect_each_load_fails(cases, [](const ModelRecipe &recipe) {
        ModelPtr model;
        return load_recipe(recipe, model);
    });
}

// Both functions are called directly, without the loader in between. The hparams and weights are
// default objects, so the null context is the only argument at fault and has to be caught before
// it is used.
TEST(ParakeetLoad, NullContextsAreInvalidArguments) {
    pk::ParakeetHParams hp;
    pk::ParakeetWeights w;
    EXPECT_EQ(pk::read_parakeet_hparams(nullptr, hp), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(pk::build_parakeet_weights(nullptr, hp, w), TRANSCRIBE_ERR_INVALID_ARG);
}

// A regular checkpoint without contexts and without length masking runs local attention 256/256;
// with length masking it keeps full attention.
TEST(ParakeetLoad, FullAttentionCheckpointRunsLocalAttention) {
    {
        // The inner scope ends this capture and its model before the second load begins, so the
        // count of zero messages at the end of the test belongs to the kestrel load alone.
        LogCapture log;
        ModelPtr model;
        ASSERT_EQ(load_recipe(ModelRecipe{}, model, nullptr, true), TRANSCRIBE_OK);
        const pk::ParakeetHParams &hp = as_model(model).hparams;
        // The file holds -1/-1, meaning no limit, and the loader replaces both sides with 256.
        EXPECT_EQ(hp.att_context_left, 256);
        EXPECT_EQ(hp.att_context_right, 256);
        // The list of choices is rewritten together with the two sides. This keeps the rule,
        // enforced on files above, that the first pair equals att_context_left/right.
        EXPECT_EQ(hp.att_context_size_choices, (std::vector<std::pair<int32_t, int32_t>>{{256, 256}}));
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "parakeet: full-attention checkpoint; using local attention "
                                                      "[256, 256]"));
    }
    ModelRecipe kestrel;
    kestrel.overrides["stt.parakeet.encoder.length_masking"] = std::string("kestrel");
    LogCapture log;
    ModelPtr model;
    ASSERT_EQ(load_recipe(kestrel, model, nullptr, true), TRANSCRIBE_OK);
    const pk::ParakeetHParams &hp = as_model(model).hparams;
    // The pair read from the file survives. Limiting it here would change the attention of a model
    // that relies on length masking instead.
    EXPECT_EQ(hp.att_context_left, -1);
    EXPECT_EQ(hp.att_context_right, -1);
    EXPECT_TRUE(hp.length_masking);
    // The value "kestrel" turns on masking as such but not the transformers flavour, which has a
    // flag of its own; a change that sets both flags together fails here.
    EXPECT_FALSE(hp.length_masking_transformers);
    EXPECT_EQ(log.count_containing("full-attention checkpoint"), 0u);
}

// Checks each head kind twice, in the hparams read from the file and in the host decoder's copy,
// because decoding works from that copy and the two must agree.
TEST(ParakeetLoad, HeadsSetTheirDefaultsAndFeatures) {
    // The constant is a bit position, not a mask, so it is shifted before it is tested against the
    // feature word.
    const uint64_t vocabulary = uint64_t{1} << TRANSCRIBE_FEATURE_VOCABULARY;
    struct Row {
        const char *name;
        std::function<void(ModelRecipe &)> edit;
        int32_t head;
        int32_t max_symbols;
        bool vocabulary;
    };
    // An absent max_symbols becomes 10 for both transducer heads, while a value in the file wins.
    // For CTC it stays 0, since no joint network emits several symbols per frame, and the
    // vocabulary feature is not offered.
    const std::vector<Row> rows = {
        {"tdt, max_symbols absent", [](ModelRecipe &) {}, pk::HEAD_TDT, 10, true},
        {"tdt, max_symbols 3", set_key("stt.parakeet.tdt.max_symbols", uint32_t{3}), pk::HEAD_TDT, 3, true},
        {"rnnt", [](ModelRecipe &r) { r.dims.head = "rnnt"; }, pk::HEAD_RNNT, 10, true},
        // A CTC model needs none of the transducer keys.
        {"ctc", [](ModelRecipe &r) { r.dims.head = "ctc"; }, pk::HEAD_CTC, 0, false},
    };
    for (const Row &row : rows) {
        ModelRecipe recipe;
        row.edit(recipe);
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK) << row.name;
        const pk::ParakeetModel &m = as_model(model);
        EXPECT_EQ(m.hparams.head_kind, row.head) << row.name;
        EXPECT_EQ(m.hparams.tdt_max_symbols, row.max_symbols) << row.name;
        EXPECT_EQ((m.features & vocabulary) != 0, row.vocabulary) << row.name;
        EXPECT_NE(m.features & 8u, 0u) << row.name;
        EXPECT_EQ(m.caps.sample_rate, 16000) << row.name;
        EXPECT_EQ(m.caps.timestamps, TRANSCRIBE_TIMESTAMPS_TOKEN) << row.name;
        // The variant stays the same for the rnnt and ctc rows too, so it is not derived from the
        // head kind.
        EXPECT_EQ(m.variant, "tdt-0.6b-v2") << row.name;
        // The host copy keeps the head kind unsigned while the row holds a signed value; the cast
        // avoids a comparison of mixed signs.
        EXPECT_EQ(m.host_decoder.head_kind, static_cast<uint32_t>(row.head)) << row.name;
        EXPECT_EQ(m.host_decoder.max_symbols, row.max_symbols) << row.name;
        EXPECT_EQ(m.host_decoder.blank_id, blank_id()) << row.name;
    }
}

// Shows that streaming depends on the style and on the context together. A chunked model can
// stream with the limited context 70/13, but not with -1/-1, where a frame may look at the whole
// recording.
TEST(ParakeetLoad, StylesSetStreamingAndTheWindowedHyperParameters) {
    struct Row {
        const char *name;
        std::function<void(ModelRecipe &)> edit;
        bool streaming;
        bool windowed;
    };
    const std::vector<Row> rows = {
        {"regular", [](ModelRecipe &) {}, false, false},
        {"chunked 70/13", [](ModelRecipe &r) { r.dims.style = "chunked_limited"; }, true, false},
        {"chunked -1/-1",
         [](ModelRecipe &r) {
             r.dims.style = "chunked_limited";
             // Without these two keys both sides fall back to -1, which turns the chunked style
             // into one without limits.
             r.removed = {"stt.parakeet.encoder.att_context_left", "stt.parakeet.encoder.att_context_right"};
         },
         false, false},
        {"chunked with right context", [](ModelRecipe &r) { r.dims.style = "chunked_limited_with_rc"; }, true, true},
    };
    for (const Row &row : rows) {
        ModelRecipe recipe;
        row.edit(recipe);
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK) << row.name;
        const pk::ParakeetModel &m = as_model(model);
        // The capability is compared with zero first, so that the test does not depend on which
        // non-zero value means yes.
        EXPECT_EQ(m.caps.streaming != 0, row.streaming) << row.name;
        // This has to be an ASSERT: the optional is dereferenced below, and reading an empty one
        // is undefined behaviour.
        ASSERT_EQ(m.offline_windowed_hparams.has_value(), row.windowed) << row.name;
        if (row.windowed) {
            // A chunked model with right context carries a second set of hparams for offline use,
            // with regular attention limited to 256 frames on either side. Style, sides and
            // choices have to change together for that set to be consistent.
            const pk::ParakeetHParams &w = *m.offline_windowed_hparams;
            EXPECT_EQ(w.att_context_style, pk::STYLE_REGULAR);
            EXPECT_EQ(w.att_context_left, 256);
            EXPECT_EQ(w.att_context_right, 256);
            EXPECT_EQ(w.att_context_size_choices, (std::vector<std::pair<int32_t, int32_t>>{{256, 256}}));
            // The model's own hparams keep the 70 from the file; the windowed set is a separate
            // copy, and writing through to the original would change streaming.
            EXPECT_EQ(m.hparams.att_context_left, 70);
        }
    }
}

// Compares the computed number of mel bins with the tensor that was really bound, so the formula
// and the file's projection cannot drift apart.
TEST(ParakeetLoad, FrontWidthFollowsTheStyle) {
    struct Row {
        const char *style;
        int64_t bins;
    };
    // Only chunked_limited gets the extra bin. The style with right context keeps the regular
    // front at 16, so a test for "any chunked style" would give the wrong width.
    for (const Row &row : {Row{"regular", 16}, Row{"chunked_limited", 17}, Row{"chunked_limited_with_rc", 16}}) {
        ModelRecipe recipe;
        recipe.dims.style = row.style;
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK) << row.style;
        const pk::ParakeetModel &m = as_model(model);
        EXPECT_EQ(pk::subsampled_mel_bins(m.hparams), row.bins) << row.style;
        // ne[0] is the input width of the projection, which is bins times 2 channels: 32 for 16
        // bins and 34 for 17.
        EXPECT_EQ(m.weights.pre_out_w->ne[0], row.bins * 2) << row.style;
    }
}

TEST(ParakeetLoad, VariantsBindTheirTensors) {
    {
        // Several variants are combined in one file: no biases, layer norm in the convolution, and
        // two-dimensional pointwise weights. Optional tensors that the file lacks must end up as
        // null pointers, because these are what tells the variants apart afterwards.
        ModelRecipe recipe;
        recipe.dims.use_bias = false;
        recipe.dims.layer_norm_conv = true;
        // A pointwise kernel stored kernel-first has rows of a single value, which cannot hold a
        // Q8_0 block. The flat form has rows as long as the channel count, so it can stay
        // quantised.
        recipe.dims.flat_pointwise = true;
        recipe.matrix_type = GGML_TYPE_Q8_0;
        q8_sizes(recipe.dims);
        ModelPtr model;
        ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
        const pk::ParakeetBlock &b = as_model(model).weights.blocks[1];
        EXPECT_EQ(b.q_b, nullptr);
        EXPECT_EQ(b.pw1_b, nullptr);
        EXPECT_EQ(b.bn_mean, nullptr);
        EXPECT_EQ(b.bn_scale, nullptr); // no fusion for layer-norm convolutions
        // Quantised pointwise weights keep their type, unlike the F16 ones in the widening test
        // below.
        EXPECT_EQ(b.pw1_w->type, GGML_TYPE_Q8_0);
        EXPECT_EQ(ggml_n_dims(b.pw1_w), 2);
    }
    ModelRecipe recipe;
    // Layer 0 is listed twice on purpose: repeats are accepted and give two kernels, whereas an
    // entry of 1 is refused in the table above.
    recipe.dims.spk_layers = {0, 0};
    recipe.dims.bg_spk = true;
    recipe.dims.vad = true;
    recipe.dims.prompts = 2;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model), TRANSCRIBE_OK);
    const pk::ParakeetModel &m = as_model(model);
    ASSERT_EQ(m.weights.spk_kernels.size(), 2u);
    // Both entries point to the same tensor, as the file holds one set of weights for layer 0. The
    // repeat adds an injection and no second copy.
    EXPECT_EQ(m.weights.spk_kernels[0].w0, m.weights.spk_kernels[1].w0);
    EXPECT_TRUE(m.weights.spk_kernels[1].has_bg);
    EXPECT_NE(m.weights.spk_kernels[1].bg_b3, nullptr);
    EXPECT_NE(m.weights.vad_out_b, nullptr);
    EXPECT_NE(m.weights.prompt_mlp0_w, nullptr);
    EXPECT_NE(m.features & 4u, 0u); // long recordings are segmented
}

// The unsupported activation and the missing locale list would each fail a load with prompts, as
// the table above shows. Loading successfully therefore proves that a count of 0 stops the reading
// of prompt keys.
TEST(ParakeetLoad, ZeroPromptsTurnThePromptOffWithoutReadingTheRest) {
    ModelRecipe recipe;
    // The dimensions ask for two prompts so that the prompt keys are part of the recipe; the count
    // alone is then overridden with 0.
    recipe.dims.prompts = 2;
    recipe.overrides["stt.parakeet.prompt.num_prompts"] = uint32_t{0};
    recipe.overrides["stt.parakeet.prompt.activation"] = std::string("gelu");
    recipe.removed = {"stt.parakeet.prompt.dictionary.locales"};
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, nullptr, true), TRANSCRIBE_OK);
    EXPECT_FALSE(as_model(model).hparams.has_prompt);
    // With the prompt off there is no id to give, so even a well-formed locale resolves to -1.
    EXPECT_EQ(pk::resolve_prompt_id(as_model(model).hparams, "en-US"), -1);
}

// en-GB selects the prompt of the declared en-US and becomes an accepted language; matching is exact.
TEST(ParakeetPrompt, LocalesResolveExactlyAndAliasDeclaredLanguages) {
    ModelRecipe recipe;
    recipe.dims.prompts = 2;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, nullptr, true), TRANSCRIBE_OK);
    const pk::ParakeetModel &m = as_model(model);
    // Only en-GB is listed. It shares prompt 0 with the declared en-US, and languages that are
    // already declared are not repeated as aliases.
    EXPECT_EQ(m.language_aliases, (std::vector<std::string>{"en-GB"}));
    EXPECT_TRUE(m.accepts_language("en-GB"));
    EXPECT_FALSE(m.accepts_language("en-us"));
    struct Row {
        const char *language;
        int32_t id;
    };
    // A null or empty language means that none was chosen and selects the auto id, 1. An unknown
    // one such as en-us gives -1 instead of falling back, so the caller can tell a wrong name from
    // a missing one.
    for (const Row &row : {Row{"en-GB", 0}, Row{"en-US", 0}, Row{"de-DE", 1}, Row{"en-us", -1}, Row{nullptr, 1},
                           Row{"", 1}}) {
        EXPECT_EQ(pk::resolve_prompt_id(m.hparams, row.language), row.id) << (row.language ? row.language : "null");
    }
    // The edits are made on a copy, so the loaded model stays as it was.
    pk::ParakeetHParams no_auto = m.hparams;
    no_auto.prompt_auto_id = -1;
    // Without an auto id the choice falls back to the dictionary, here to prompt 0. Once both
    // lists are empty there is nothing to fall back to, and the result is -1.
    EXPECT_EQ(pk::resolve_prompt_id(no_auto, nullptr), 0);
    // The two lists are parallel, with equal lengths checked at load time, so they are cleared
    // together.
    no_auto.prompt_indices.clear();
    no_auto.prompt_locales.clear();
    EXPECT_EQ(pk::resolve_prompt_id(no_auto, nullptr), -1);
}

TEST(ParakeetPrompt, OneHotRowsPerBatchItemAndFrame) {
    std::vector<float> out;
    // The arguments after the output are prompts, frames and batch size, then one id per batch
    // item.
    ASSERT_TRUE(pk::fill_prompt_one_hot(out, 3, 2, 2, {2, 0}));
    // The order is batch item, then frame, then prompt, giving 2 * 2 * 3 = 12 values. Id 2 fills
    // the two frames of the first item with 0 0 1, and id 0 fills those of the second with 1 0 0.
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0}));
    // A shorter id list repeats its first id.
    ASSERT_TRUE(pk::fill_prompt_one_hot(out, 2, 1, 3, {1}));
    // Three items with one frame each all take id 1, so the row 0 1 appears three times.
    EXPECT_EQ(out, (std::vector<float>{0, 1, 0, 1, 0, 1}));
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 2, 1, 1, {}));
    // An empty id list is a failure, yet the buffer has already been resized to 2 values and
    // zeroed. It does not keep the six values of the previous call.
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
    // The first id is valid and the second is not, so ids after the first are checked too. With
    // two prompts the valid range is [0, 2), and -1 is refused as well.
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 2, 1, 2, {0, 2}));
    EXPECT_FALSE(pk::fill_prompt_one_hot(out, 2, 1, 1, {-1}));
}

// Inference-time batch norm, g * (x - mu) / sqrt(var + eps) + beta, is linear in x. It can be
// written as scale * x + shift with scale = g / sqrt(var + eps) and shift = beta - mu * scale. For
// g = 2, var = 4, mu = 1 and beta = 0.5 the scale is about 1 and the shift about -0.5.
TEST(ParakeetLoad, BatchNormIsFoldedIntoScaleAndShift) {
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model, &values), TRANSCRIBE_OK);
    const pk::ParakeetBlock &b = as_model(model).weights.blocks[1];
    const std::vector<float> scale = read_back(b.bn_scale), shift = read_back(b.bn_shift);
    // operator[] would insert an empty entry for a misspelt name and the loop would then read past
    // its end, so the names must match the file's exactly. References to map entries stay valid
    // while others are looked up.
    const auto &g = values["enc.blocks.1.conv.bn.weight"].values, &beta = values["enc.blocks.1.conv.bn.bias"].values;
    const auto &mu = values["enc.blocks.1.conv.bn.running_mean"].values;
    const auto &var = values["enc.blocks.1.conv.bn.running_var"].values;
    ASSERT_EQ(scale.size(), 16u);
    for (size_t c = 0; c < scale.size(); ++c) {
        // The reference value is computed in double, so the tolerance of 1e-5 covers the loader's
        // rounding and not the test's. The 1e-5 inside the root is the epsilon and must be the
        // same as the loader's.
        const double s = g[c] / std::sqrt(double(var[c]) + 1e-5);
        EXPECT_NEAR(scale[c], s, 1e-5) << c;
        EXPECT_NEAR(shift[c], beta[c] - mu[c] * s, 1e-5) << c;
    }
}

// Separates the two kinds of convolution in an F16 file: pointwise weights become F32 when loaded
// on the CPU, while the depth-wise weight keeps the file's type.
TEST(ParakeetLoad, HalfPrecisionPointwiseIsWidenedOnTheCpu) {
    ModelRecipe recipe;
    recipe.matrix_type = GGML_TYPE_F16;
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, &values), TRANSCRIBE_OK);
    const pk::ParakeetBlock &b = as_model(model).weights.blocks[0];
    ASSERT_EQ(b.pw2_w->type, GGML_TYPE_F32);
    // F16 converts to F32 without loss, so the values must match exactly and no tolerance is
    // needed.
    EXPECT_EQ(read_back(b.pw2_w), values["enc.blocks.0.conv.pointwise2.weight"].values);
    EXPECT_EQ(b.dw_w->type, GGML_TYPE_F16);
}

// Every decoder weight is F32 on the host side, whatever the file stores.
TEST(ParakeetHostDecoder, TransducerWeightsAreDequantisedOnce) {
    ModelRecipe recipe;
    recipe.matrix_type = GGML_TYPE_Q8_0;
    // The sizes must be changed along with the matrix type, because rows of the default width 16
    // cannot be stored as Q8_0.
    q8_sizes(recipe.dims);
    // Two layers make the checks on layers[1] possible and show that the second LSTM layer is read
    // from its own tensors.
    recipe.dims.pred_layers = 2;
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, &values), TRANSCRIBE_OK);
    const pk::HostDecoderWeights &h = as_model(model).host_decoder;
    ASSERT_TRUE(h.predictor.ready);
    ASSERT_TRUE(h.joint.ready);
    // The comparison is exact although Q8_0 is lossy, so the recorded values have to be those the
    // stored blocks decode to, not the numbers before quantisation.
    EXPECT_EQ(h.predictor.embed, values["pred.embed.weight"].values);
    ASSERT_EQ(h.predictor.layers.size(), 2u);
    // The host vector is emptied once its values are in a tensor, so later code must read the
    // tensors and not wx.
    EXPECT_TRUE(h.predictor.layers[1].wx.empty()); // uploaded, then dropped
    EXPECT_EQ(read_back(h.predictor.layers[1].wh_t), values["pred.lstm.1.Wh"].values);
    EXPECT_EQ(read_back(h.predictor.layers[1].bias_t), values["pred.lstm.1.bias"].values);
    EXPECT_EQ(h.joint.out_w->type, GGML_TYPE_F32);
    EXPECT_EQ(read_back(h.joint.out_w), values["joint.out.weight"].values);
    EXPECT_EQ(read_back(h.joint.enc_w), values["joint.enc.weight"].values);
    // The joint has one output per token, one for the blank and five for the durations 0 to 4. A
    // decoder splits its output at blank_id() + 1.
    EXPECT_EQ(h.joint.n_out, blank_id() + 1 + 5);
    EXPECT_EQ(h.durations, (std::vector<int32_t>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(h.budget_global);
}

// A CTC model fills only the CTC part of the host decoder. Its weights are plain float vectors
// even though the file stores F16, and the predictor, the joint and the durations stay unset.
TEST(ParakeetHostDecoder, CtcHeadIsHostFloatsWithTheLastClassAsBlank) {
    ModelRecipe recipe;
    recipe.dims.head = "ctc";
    recipe.matrix_type = GGML_TYPE_F16;
    std::map<std::string, TensorValues> values;
    ModelPtr model;
    ASSERT_EQ(load_recipe(recipe, model, &values), TRANSCRIBE_OK);
    const pk::ParakeetModel &m = as_model(model);
    const pk::HostDecoderWeights &h = m.host_decoder;
    EXPECT_EQ(m.hparams.ctc_classes, blank_id() + 1);
    EXPECT_EQ(h.ctc_classes, static_cast<uint32_t>(blank_id() + 1));
    // Classes are numbered from 0, so with blank_id() + 1 classes the last index is blank_id()
    // itself.
    EXPECT_EQ(h.ctc_blank, blank_id());
    EXPECT_EQ(h.enc_dim, 16u);
    EXPECT_EQ(h.ctc_weight, values["head.ctc.weight"].values);
    EXPECT_EQ(h.ctc_bias, values["head.ctc.bias"].values);
    EXPECT_FALSE(h.predictor.ready);
    EXPECT_FALSE(h.joint.ready);
    EXPECT_TRUE(h.durations.empty());
}

// A null tensor gives false and a logged error instead of a crash, so callers have to check the
// result before they use the output vector.
TEST(ParakeetHostDecoder, UnreadableTensorsAreRefused) {
    std::vector<float> out;
    LogCapture log;
    EXPECT_FALSE(pk::read_tensor_to_f32(nullptr, out));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor"));
}

TEST(ParakeetSession, OpensOnlyForItsOwnFamilyAndForgetsScratchHandles) {
    ModelPtr model;
    ASSERT_EQ(load_recipe(ModelRecipe{}, model), TRANSCRIBE_OK);
    // The session is made from a plain pointer to the model. Being declared later, it is destroyed
    // first, so the model outlives it.
    SessionPtr session = new_session(model.get(), 1);
    ASSERT_NE(session, nullptr);
    auto &s = static_cast<pk::ParakeetSession &>(*session);
    EXPECT_EQ(s.n_threads, 1);
    // Only the address of this local matters. It stands in for an encoder output, so that
    // release_scratch has a handle to forget.
    ggml_tensor marker{};
    s.last_encoder_out = &marker;
    s.release_scratch();
    // The handle refers to scratch memory, so keeping it after the release would leave a pointer
    // to storage that may be gone or reused.
    EXPECT_EQ(s.last_encoder_out, nullptr);

    // A plain base model is not a parakeet one. It must be refused before any cast to the derived
    // type, and the output pointer must stay null so that the caller has nothing to free.
    transcribe_model other;
    transcribe_session *out = nullptr;
    transcribe_session_params params{sizeof(params), 1, 0, 0};
    EXPECT_EQ(pk::init_context(&other, &params, &out), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(out, nullptr);
}

} // namespace
} // namespace tolva::test::parakeet
