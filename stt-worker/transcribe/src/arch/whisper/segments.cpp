/*
 * Turns the tokens decoded from one audio window into timed segments and works out how far the
 * next window moves. whisper_retrieve_segment cuts the tokens where two timestamps stand side by
 * side, the first closing a segment and the second opening the next. When texts are wanted, each
 * accepted slice goes through whisper_segment_text, which drops non-text tokens, decodes the rest
 * in one call and trims the result. whisper_decode_raw works apart from this path and writes
 * timestamps out as text.
 */
#include "arch/whisper/segments.h"

#include <cstdio>

#include "arch/whisper/rules.h"
#include "blocks/tokenizer.h"

namespace transcribe::whisper {

std::string whisper_trim(const std::string &s) {
    const char *ws = " \t\n\r";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

std::string whisper_segment_text(const Tokenizer &tokenizer, const int32_t *ids, size_t n, int32_t timestamp_begin,
                                 int64_t vocab) {
    std::vector<int32_t> text;
    for (size_t i = 0; i < n; ++i) {
        if (is_text_token(ids[i], timestamp_begin, vocab)) text.push_back(ids[i]);
    }
    if (text.empty()) return {};
    return whisper_trim(tokenizer.decode(text.data(), static_cast<int64_t>(text.size())));
}

WhisperSegmentResult whisper_retrieve_segment(const std::vector<int32_t> &tokens, const Tokenizer &tokenizer,
                                              int64_t window_start_ms, int32_t window_frames, bool want_ts,
                                              int32_t timestamp_begin, int64_t vocab) {
    WhisperSegmentResult out;
    out.seek_advance = window_frames;
    const size_t n = tokens.size();
    auto ts = [&](int32_t t) { return is_timestamp(t, timestamp_begin, vocab); };
    // One timestamp step is 20 ms, so timestamp_begin + 50 lies 1000 ms after the window start.
    auto ms_of = [&](int32_t t) { return window_start_ms + 20 * (int64_t{t} - timestamp_begin); };

    std::vector<size_t> positions;
    for (size_t i = 0; i + 1 < n; ++i) {
        // Stores the index of the pair's second timestamp, the exclusive end of one slice and the
        // start of the next: T0 a T5 T5 b gives 3.
        if (ts(tokens[i]) && ts(tokens[i + 1])) positions.push_back(i + 1);
    }
    const bool single_ending = n >= 2 && !ts(tokens[n - 2]) && ts(tokens[n - 1]);

    if (positions.empty()) {
        if (n == 0) return out;
        // The fallback end is the whole window: a step is two mel frames, so 3000 frames give 1500
        // steps, or 30000 ms. The search below passes over timestamp_begin itself, which would
        // give a zero length.
        int64_t steps = window_frames / 2;
        for (size_t i = n; i-- > 0;) {
            if (ts(tokens[i]) && tokens[i] != timestamp_begin) {
                steps = int64_t{tokens[i]} - timestamp_begin;
                break;
            }
        }
        if (want_ts) {
            std::string text = whisper_segment_text(tokenizer, tokens.data(), n, timestamp_begin, vocab);
            if (!text.empty()) {
                transcribe_session::SegmentEntry seg;
                seg.text = std::move(text);
                seg.t0_ms = window_start_ms;
                seg.t1_ms = window_start_ms + 20 * steps;
                out.segments.push_back(std::move(seg));
            }
        }
        out.token_lists.push_back(tokens);
        out.kept = n;
        return out;
    }

    // The last slice of an unfinished segment ends with that segment's opening timestamp.
    if (single_ending) {
        positions.push_back(n);
    } else {
        // Takes the opening timestamp into the slice, so T0 a T5 T5 b is cut at 4 and b is left
        // over. The pair's second token exists, so this cannot pass n.
        positions.back() += 1;
    }
    size_t last = 0;
    for (size_t k = 0; k < positions.size(); ++k) {
        const size_t p = positions[k];
        if (last < p) {
            const bool final_open = k + 1 == positions.size() && !single_ending;
            const int32_t start_tok = tokens[last];
            // With the opening timestamp included, the closing one sits one place further back.
            const int32_t end_tok = final_open ? tokens[p - 2] : tokens[p - 1];
            if (ts(start_tok) && ts(end_tok)) {
                out.token_lists.emplace_back(tokens.begin() + static_cast<ptrdiff_t>(last),
                                             tokens.begin() + static_cast<ptrdiff_t>(p));
                out.kept = p;
                if (want_ts) {
                    std::string text = whisper_segment_text(tokenizer, tokens.data() + last, p - last,
                                                            timestamp_begin, vocab);
                    if (!text.empty()) {
                        transcribe_session::SegmentEntry seg;
                        seg.text = std::move(text);
                        seg.t0_ms = ms_of(start_tok);
                        // An end below the start gives a zero-length segment instead of a negative
                        // duration.
                        seg.t1_ms = end_tok < start_tok ? seg.t0_ms : ms_of(end_tok);
                        out.segments.push_back(std::move(seg));
                    }
                }
            }
        }
        // Moves on even when the slice was rejected, so its tokens do not leak into the next one.
        last = p;
    }
    if (single_ending) {
        out.kept = n;
    } else {
        const size_t p = positions.back();
        // The closing timestamp sets the advance at two mel frames a step: T5 gives 10 frames.
        if (p > 1 && ts(tokens[p - 2])) out.seek_advance = (tokens[p - 2] - timestamp_begin) * 2;
    }
    return out;
}

std::string whisper_decode_raw(const Tokenizer &tokenizer, const std::vector<int32_t> &tokens,
                               int32_t timestamp_begin) {
    std::string out;
    std::vector<int32_t> run;
    auto flush = [&] {
        if (!run.empty()) out += tokenizer.decode(run.data(), static_cast<int64_t>(run.size()));
        run.clear();
    };
    for (int32_t id : tokens) {
        if (id < timestamp_begin) {
            run.push_back(id);
            continue;
        }
        // Pending text must come out before the timestamp to keep token order. Ids are gathered
        // into runs because one character's bytes may span several tokens.
        flush();
        char buf[32];
        std::snprintf(buf, sizeof buf, "<|%.2f|>", (id - timestamp_begin) * 0.02);
        out += buf;
    }
    flush();
    return out;
}

} // namespace transcribe::whisper
