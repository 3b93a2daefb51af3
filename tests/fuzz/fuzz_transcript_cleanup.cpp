// Arbitrary bytes as recognised text, with arbitrary options (language, custom words, filler and
// correction overrides, threshold), through the whole clean-up: it never crashes and always hands
// back well-formed UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/utf8.h"
#include "base/text_cleanup.h"
#include "base/unicode.h"

namespace {

// Options come from the settings file, which only holds well-formed strings.
std::string option_text(FuzzedDataProvider &in, std::size_t max_length) {
    // Fixed pieces reach cases random bytes seldom spell: pattern characters such as "\\", "$1"
    // and "[", and letters like "ß" or "İ" whose case forms can differ in length.
    static const char *const kPieces[] = {"uh", "um", "er", "Er", "open ai", "OpenAI", "the", "ß", "Äh", "хм",
                                          "’", ",", ".", " ", "-", "(", "\\", "$1", "[", "İ", "ﬀ"};
    if (in.ConsumeBool()) return kPieces[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kPieces) - 1)];
    // max_length limits the bytes drawn, before the repair.
    return tolva::replace_invalid_utf8(in.ConsumeRandomLengthString(max_length));
}

// The list may be empty, and its items may be empty or repeated.
std::vector<std::string> option_list(FuzzedDataProvider &in, std::size_t max_count) {
    std::vector<std::string> list(in.ConsumeIntegralInRange<std::size_t>(0, max_count));
    for (auto &item : list) item = option_text(in, 24);
    return list;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    tolva::TextOptions options;
    static const char *const kLanguages[] = {"auto", "en", "EN", "en-US", "de", "DE", "ru", "zh", "AUTO_x", ""};
    // Unlike the other options, a random language is not repaired and may be ill-formed UTF-8.
    options.language = in.ConsumeBool() ? kLanguages[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kLanguages) - 1)]
                                        : in.ConsumeRandomLengthString(8);
    options.custom_words = option_list(in, 12);
    // Leaving the option untouched and setting an empty list are separate cases, and both are
    // tried.
    if (in.ConsumeBool()) options.filler_words = option_list(in, 6);
    if (in.ConsumeBool()) {
        // Creates the list before anything is pushed, so a count of 0 still leaves it present but
        // empty.
        options.corrections.emplace();
        for (auto n = in.ConsumeIntegralInRange<int>(0, 4); n > 0; --n)
            options.corrections->push_back({option_text(in, 24), option_text(in, 24)});
    }
    // Drawn from the whole finite range of double, so negative and enormous thresholds occur.
    if (in.ConsumeBool()) options.fuzzy_threshold = in.ConsumeFloatingPoint<double>();
    // Has to be the last draw, because it takes everything the options left over.
    const std::string text = in.ConsumeRemainingBytesAsString();

    const std::string out = tolva::postprocess_transcript(text, options);
    // Only the encoding is checked; the wording of the result is not judged.
    if (!tolva::valid_utf8(out)) {
        std::fprintf(stderr, "ill-formed UTF-8 out of the clean-up\n");
        __builtin_trap();
    }
    return 0;
}
