// What a model's keys add up to: the time and memory its runs and streams cost, derived at load from
// the keys together. Each key may lie within its own bound while a product of several asks for hours
// of work or gigabytes of memory; a family's `check_costs` hook derives its quantities with these
// helpers and refuses such a file before any weight or buffer is placed.
#pragma once

#include <cstdint>

struct gguf_context;

namespace transcribe {

// The memory a run on a short clip, or a stream's state, may be estimated at: many times what a real
// model of any family needs beside its weights, and what a worker on a small machine can still give.
inline constexpr double kMemoryCeiling = double(uint64_t{2} << 30);

// What a model's runs and streams may be estimated at: the ceiling, or as much as the model's weights
// where they are larger (the caches of a model of billions of weights grow with it; a file of made-up
// keys over small tensors gets no more than the ceiling).
struct CostLimits {
    double memory = kMemoryCeiling;
};

// The limits of a file whose tensors hold `weight_bytes`.
CostLimits cost_limits(double weight_bytes);
// The limits of a GGUF file: its tensors' bytes as its directory lists them.
CostLimits cost_limits(const gguf_context *ctx);

// Multiply-adds a front end may spend on one second of audio: some fifteen times the four million of
// a 400- or 512-point transform and a 128-band projection every 10 ms.
inline constexpr double kFrontEndWorkPerSecond = 64e6;

// The rate of the audio every run and stream takes.
inline constexpr double kInputRate = 16000.0;

// Multiply-adds of one transform of n real values as the front ends compute it: radix-2 stages down
// to direct transforms of the odd factor m of n, about n * m + n * log2(n / m); n log2 n for a power
// of two. 0 for n below 1.
double transform_work(int64_t n);

// One front end's framing: a transform of `n_fft` points every `hop_length` input samples, projected
// onto `n_bands` bands (mel bands, or the rows of a filterbank).
struct FrontEndShape {
    int64_t n_fft = 0;
    int64_t hop_length = 0;
    int64_t n_bands = 0;
    // The keys that set the three, as the message names them.
    const char *keys = "stt.frontend.n_fft, stt.frontend.hop_length and stt.frontend.num_mels";
};

// Multiply-adds per second of audio: frames per second times one transform and one projection of
// n_fft / 2 + 1 bins onto the bands.
double front_end_work_per_second(const FrontEndShape &s);

// Bytes a front end holds for `samples` samples of input: the samples, then per frame its power
// spectrum and its bands (the features and the normalised copy).
double front_end_bytes(const FrontEndShape &s, double samples);

// Bytes of a key/value store of `slots` positions: keys and values of every layer and head.
double kv_bytes(double slots, int64_t heads, int64_t head_dim, int64_t layers, double element_bytes);

// 0, or 4 after "<tag>: <keys> (n_fft N, hop H, B bands) cost W multiply-adds a second of audio, above
// the C a front end may spend". A hop below 1 is the family's own check and passes here.
int check_front_end_cost(const char *tag, const FrontEndShape &s);

// 0 when a head of `width` values can be rotated; else 4 after "<tag>: <keys> give heads <width>
// values wide; the rotary embedding turns pairs of values, so a head needs an even width of at least 2".
int check_rotary_width(const char *tag, const char *keys, int64_t width);

// 0 when `bytes` is within the limits; else 4 after "<tag>: <keys> make <what> hold <N> MiB, above the
// <M> MiB this model may ask for".
int check_memory_estimate(const char *tag, const char *what, const char *keys, double bytes, const CostLimits &limits);

// A float key that a run turns into an integer (`value` is the float times what it scales, the
// integer before rounding): 0 when it is finite and within [lo, hi]; else 4 after "<tag>: <keys> give
// <value>, outside [lo, hi]".
int check_float_for_int(const char *tag, const char *keys, double value, double lo, double hi);

} // namespace transcribe
