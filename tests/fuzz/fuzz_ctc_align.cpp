// Arbitrary piece lengths, label lists, class counts, parameters and logits (not-a-number and
// infinities included) through the word aligner: it either reports an error or gives words that keep
// every placement rule, and nothing is read out of bounds.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "arch/cohere_v2/align.h"

namespace {

namespace cv2 = transcribe::cohere_v2;

// Traps so that the fuzzer records a failed rule as a crash, after printing the condition. Unlike
// assert, it stays active when NDEBUG is defined.
#define check(ok)                                                                                       \
    do {                                                                                                \
        if (!(ok)) {                                                                                    \
            std::fprintf(stderr, "broken: %s\n", #ok);                                                \
            __builtin_trap();                                                                           \
        }                                                                                               \
    } while (0)

// Hands out the input byte by byte and gives zeros once it runs out, so even an empty input drives
// a complete run.
struct Reader {
    const uint8_t *data;
    size_t size;
    size_t pos = 0;
    uint8_t byte() { return pos < size ? data[pos++] : 0; }
    // Mostly small values, sometimes a raw bit pattern (not-a-number and infinities included).
    float value() {
        const uint8_t kind = byte();
        // Kinds 0 to 239 map to -15 up to 14.875 in steps of 1/8, with 120 giving zero.
        if (kind < 240) return (static_cast<float>(kind) - 120.0f) / 8.0f;
        uint32_t bits = 0;
        // The first byte becomes the highest, so 7F 80 00 00 reads as positive infinity.
        for (int i = 0; i < 4; ++i) bits = (bits << 8) | byte();
        float f;
        std::memcpy(&f, &bits, 4);
        return f;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Reader in{data, size};
    // Ranges from -8 to 247.
    const int32_t N = static_cast<int32_t>(in.byte()) - 8;  // negative lengths too
    cv2::AlignParams params;
    params.subsampling_factor = static_cast<int32_t>(in.byte() % 10) - 1;
    params.window_frames = static_cast<int32_t>(in.byte() % 20) - 1;
    params.penalty = static_cast<double>(in.byte()) / 16.0;
    params.min_duration_frames = static_cast<int32_t>(in.byte() % 6) - 1;
    const int32_t C = static_cast<int32_t>(in.byte() % 9);
    // Blank runs from -1 to 9 while C is at most 8, so it can fall outside the classes on either
    // side.
    const int32_t blank = static_cast<int32_t>(in.byte() % 11) - 1;
    const int32_t T = static_cast<int32_t>(in.byte() % 80);
    const bool oov = in.byte() == 0xFF;

    std::vector<cv2::CtcWord> words(in.byte() % 7);
    for (cv2::CtcWord &w : words) {
        w.word_text = "w";
        const int n = in.byte() % 5;
        // Labels run from -1 to 10, so they too can miss the class range, and a word may have
        // none.
        for (int i = 0; i < n; ++i) w.label_ids.push_back(static_cast<int32_t>(in.byte() % 12) - 1);
    }
    const bool drop_ctc = in.byte() == 0xFE;
    std::vector<float> ctc(static_cast<size_t>(T) * static_cast<size_t>(C));
    for (float &v : ctc) v = in.value();
    // A negative N is clamped for the allocation only, since the cast would turn it into a huge
    // size; the aligner still receives N itself.
    std::vector<float> bnd(2 * static_cast<size_t>(N > 0 ? N : 0));
    for (float &v : bnd) v = in.value();

    const cv2::AlignOutput out = cv2::align_row(words, oov, drop_ctc ? nullptr : ctc.data(), T, C, blank, bnd.data(),
                                                N, params);
    if (!out.error.empty()) {
        // An error must come with no words, so a caller can't pick up a partial result.
        check(out.words.empty());
        return 0;
    }
    // Words without labels get no output entry, so the results are counted against the labelled
    // words alone.
    size_t labelled = 0;
    for (const cv2::CtcWord &w : words) labelled += !w.label_ids.empty();
    if (labelled == 0) {
        check(out.words.empty());
        return 0;
    }
    check(out.words.size() == labelled);
    check(out.anchors.size() == labelled);
    check(out.path_scores.size() == out.label_path.size());
    check(static_cast<int64_t>(out.label_path.size()) <= T);
    for (size_t i = 0; i < out.words.size(); ++i) {
        const cv2::AlignedWord &w = out.words[i];
        check(w.start >= 0 && w.end <= N);
        check(w.end - w.start >= params.min_duration_frames);
        // Words may touch but not overlap: one ending at 9 allows the next to start at 9.
        if (i > 0) check(out.words[i - 1].end <= w.start);
        // Each edge may move at most window_frames from its anchor, so an anchor start of 10 with
        // a window of 3 allows starts from 7 to 13.
        check(std::abs(w.start - out.anchors[i].first) <= params.window_frames);
        check(std::abs(w.end - out.anchors[i].second) <= params.window_frames);
    }
    return 0;
}
