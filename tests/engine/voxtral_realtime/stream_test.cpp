// The voxtral_realtime stream through the engine's C stream functions: the streamed text against the
// whole-clip run for several feed patterns, the extension record's rules, pass triggering, bounded
// retention over a long stream, and real speech fed as a microphone would.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "arch/voxtral_realtime/model.h"
#include "arch/voxtral_realtime/run.h"
#include "arch/voxtral_realtime/stream.h"
#include "graph_check.h"
#include "log_capture.h"
#include "reference.h"
#include "speech_clips.h"

namespace tolva::test::voxtral_realtime {
namespace {

namespace vr = transcribe::voxtral_realtime;

// The decoder window is wider than the test clips' positions, so the windowed stream and the whole-clip
// run attend the same past.
ModelRecipe wide_window() {
    ModelRecipe r;
    r.dims.dec_window = 256;
    return r;
}

struct Stream : LoadedFixture<vr::Model, ModelRecipe, ModelPtr> {
    SessionPtr session;
    explicit Stream(const ModelRecipe &recipe = wide_window()) : LoadedFixture(recipe, write_model, load_model) {
        if (model != nullptr) session = new_session(model.get());
    }
    vr::Session &s() { return static_cast<vr::Session &>(*session); }

    int begin(int32_t delay = 30, int32_t interval = -1) {
        transcribe_voxtral_realtime_stream_ext ext;
        transcribe_voxtral_realtime_stream_ext_init(&ext);
        ext.num_delay_tokens = delay;
        ext.process_interval_ms = interval;
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = &ext;
        return transcribe_stream_begin(session.get(), nullptr, &sp);
    }
    transcribe_stream_update feed(const float *x, size_t n) {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        EXPECT_EQ(transcribe_stream_feed(session.get(), x, static_cast<int>(n), &u), TRANSCRIBE_OK);
        return u;
    }
    transcribe_stream_update finalize() {
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        EXPECT_EQ(transcribe_stream_finalize(session.get(), &u), TRANSCRIBE_OK);
        return u;
    }
    std::string text() {
        const char *t = transcribe_full_text(session.get());
        return t != nullptr ? t : "";
    }
    std::string offline(const std::vector<float> &clip) {
        std::string text;
        EXPECT_EQ(vr::forward_buffer(s(), m(), clip.data(), static_cast<int64_t>(clip.size()), 30, false, 0, text),
                  TRANSCRIBE_OK);
        return text;
    }
};

// Piece sizes of a feed pattern over n samples.
std::vector<size_t> pieces(const std::string &pattern, size_t n) {
    std::vector<size_t> out;
    std::mt19937 rng(7);
    std::uniform_int_distribution<size_t> size(1, 4000);
    for (size_t at = 0; at < n;) {
        size_t k = pattern == "one" ? n : pattern == "10ms" ? 160 : size(rng);
        k = std::min(k, n - at);
        out.push_back(k);
        at += k;
    }
    return out;
}

TEST(VoxtralRealtimeStream, StreamedTextEqualsTheWholeClipRunForEveryFeedPattern) {
    Stream f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(24000, 4);
    const std::string want = f.offline(clip);
    ASSERT_FALSE(want.empty());
    for (const char *pattern : {"one", "10ms", "random"}) {
        for (int32_t interval : {0, -1}) {
            SCOPED_TRACE(std::string(pattern) + " interval " + std::to_string(interval));
            ASSERT_EQ(f.begin(30, interval), TRANSCRIBE_OK);
            size_t at = 0;
            for (size_t k : pieces(pattern, clip.size())) {
                f.feed(clip.data() + at, k);
                at += k;
            }
            const transcribe_stream_update u = f.finalize();
            EXPECT_EQ(u.changed, 1);
            EXPECT_EQ(u.audio_ms, 1500);
            EXPECT_EQ(f.text(), want);
        }
    }
}

TEST(VoxtralRealtimeStream, ExtensionRecords) {
    Stream f;
    ASSERT_NE(f.model, nullptr);
    struct Case {
        const char *name;
        int32_t delay, interval;
        uint64_t size;
        uint32_t kind;
        int want;
    } cases[] = {
        {"delay 30", 30, -1, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_OK},
        {"delay 15", 15, -1, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_OK},
        {"delay 1", 1, 0, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_OK},
        {"delay 16", 16, -1, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
        {"delay 29", 29, -1, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
        {"delay 0", 0, -1, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
        {"delay -2", -2, -1, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
        {"interval -2", 30, -2, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_ERR_INVALID_ARG},
        {"interval near 2^31", 30, INT32_MAX, 24, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, TRANSCRIBE_OK},
        {"size 20", 30, -1, 20, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND, 14},
        {"another kind", 30, -1, 24, TRANSCRIBE_EXT_KIND('M', 'S', 'S', 'T'), TRANSCRIBE_ERR_INVALID_ARG},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        transcribe_voxtral_realtime_stream_ext ext;
        ASSERT_EQ(transcribe_voxtral_realtime_stream_ext_init(&ext), &ext);
        ext.num_delay_tokens = c.delay;
        ext.process_interval_ms = c.interval;
        ext.struct_size = c.size;
        ext.kind = c.kind;
        transcribe_stream_params sp;
        transcribe_stream_params_init(&sp);
        sp.ext = &ext;
        transcribe_stream_reset(f.session.get());
        EXPECT_EQ(transcribe_stream_begin(f.session.get(), nullptr, &sp), c.want);
        if (c.want == TRANSCRIBE_OK) {
            EXPECT_EQ(f.s().delay_tokens, c.delay);
            EXPECT_EQ(f.s().process_interval_ms, c.interval == -1 ? 1000 : c.interval);
        }
    }
    // -1 and no record at all take the model's default delay.
    transcribe_stream_reset(f.session.get());
    ASSERT_EQ(f.begin(-1), TRANSCRIBE_OK);
    EXPECT_EQ(f.s().delay_tokens, f.m().hp.default_num_delay_tokens);
    transcribe_stream_reset(f.session.get());
    ASSERT_EQ(transcribe_stream_begin(f.session.get(), nullptr, nullptr), TRANSCRIBE_OK);
    EXPECT_EQ(f.s().delay_tokens, f.m().hp.default_num_delay_tokens);
    EXPECT_EQ(f.s().process_interval_ms, 1000);

    EXPECT_TRUE(vr::accepts_ext_kind(f.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND));
    EXPECT_FALSE(vr::accepts_ext_kind(f.model.get(), static_cast<transcribe_ext_slot>(0),
                                      TRANSCRIBE_VOXTRAL_REALTIME_STREAM_EXT_KIND));
    EXPECT_FALSE(vr::accepts_ext_kind(f.model.get(), TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND('M', 'S', 'S', 'T')));
    transcribe_voxtral_realtime_stream_ext *none = nullptr;
    EXPECT_EQ(transcribe_voxtral_realtime_stream_ext_init(none), nullptr);
}

// An interval near 2^31 ms is a threshold of about 34 billion samples: no pass runs on a feed.
TEST(VoxtralRealtimeStream, PassTriggering) {
    Stream f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(48000, 5);
    ASSERT_EQ(f.begin(30, INT32_MAX), TRANSCRIBE_OK);
    f.feed(clip.data(), clip.size());
    EXPECT_EQ(f.s().mel_consumed, 0);

    // The default interval: a pass once a second of new audio has arrived.
    transcribe_stream_reset(f.session.get());
    ASSERT_EQ(f.begin(30, -1), TRANSCRIBE_OK);
    f.feed(clip.data(), 15999);
    EXPECT_EQ(f.s().mel_consumed, 0);
    f.feed(clip.data() + 15999, 1);
    EXPECT_GT(f.s().mel_consumed, 0);

    // A feed that brings fewer than 2 x downsample usable frames embeds nothing and changes nothing.
    const int32_t before = f.s().emb_count, consumed = f.s().mel_consumed;
    transcribe_stream_reset(f.session.get());
    ASSERT_EQ(f.begin(30, 0), TRANSCRIBE_OK);
    f.feed(clip.data(), 16000);
    ASSERT_EQ(f.s().emb_count, before);
    const std::string text = f.text();
    const transcribe_stream_update u = f.feed(clip.data() + 16000, 160);
    EXPECT_EQ(u.changed, 0);
    EXPECT_EQ(f.s().mel_consumed, consumed);
    EXPECT_EQ(f.text(), text);

    // Delay 1: the prompt waits for 32 + 1 + 1 embeddings.
    transcribe_stream_reset(f.session.get());
    ASSERT_EQ(f.begin(1, 0), TRANSCRIBE_OK);
    for (size_t at = 0; at < clip.size() && !f.s().prefilled; at += 320) {
        const int32_t had = f.s().emb_count;
        f.feed(clip.data() + at, 320);
        if (f.s().prefilled) {
            EXPECT_LT(had, 34);
        } else {
            EXPECT_LT(f.s().emb_count, 34);
        }
    }
    EXPECT_TRUE(f.s().prefilled);
    EXPECT_GE(f.s().emb_count, 34);

    // Finalize right after begin still runs the prompt over the padding.
    transcribe_stream_reset(f.session.get());
    ASSERT_EQ(f.begin(30, -1), TRANSCRIBE_OK);
    const transcribe_stream_update fin = f.finalize();
    EXPECT_EQ(fin.changed, 1);
    EXPECT_TRUE(f.s().prefilled);
    EXPECT_EQ(fin.audio_ms, 0);
}

TEST(VoxtralRealtimeStream, ResetThenFeedWithoutBeginIsRefused) {
    Stream f;
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(3200, 2);
    ASSERT_EQ(f.begin(), TRANSCRIBE_OK);
    f.feed(clip.data(), clip.size());
    transcribe_stream_reset(f.session.get());
    EXPECT_EQ(f.s().enc_ring.k, nullptr);
    EXPECT_NE(f.s().kv_cache.k, nullptr);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_NE(transcribe_stream_feed(f.session.get(), clip.data(), static_cast<int>(clip.size()), &u), TRANSCRIBE_OK);
}

// Past 1536 encoder frames the ring is compacted and the text goes on as the whole-clip run's.
TEST(VoxtralRealtimeStream, RingCompactionKeepsTheWholeClipText) {
    ModelRecipe r;
    r.dims.dec_window = 512;
    Stream f{r};
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(16000 * 32, 6);
    const std::string want = f.offline(clip);
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(f.begin(30, -1), TRANSCRIBE_OK);
    for (size_t at = 0; at < clip.size(); at += 16000) f.feed(clip.data() + at, std::min<size_t>(16000, clip.size() - at));
    f.finalize();
    EXPECT_GT(f.s().enc_ring_base, 0);
    EXPECT_GT(f.s().enc_frames, 1536);
    EXPECT_EQ(f.text(), want);
}

// Past the decoder window the stream is the double-precision decoder that sees only the window (the
// whole-clip run attends the full past, so it is no oracle here): on the session's own cache, larger
// than the positions decoded, and on a cache of exactly the window's slots, a ring that wraps.
TEST(VoxtralRealtimeStream, LongerThanTheDecoderWindowIsTheWindowedReference) {
    Stream f{ModelRecipe{}};
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(16000 * 3, 11);
    const std::vector<int32_t> want = reference_clip_tokens(f.m(), f.values, f.dims, clip, 30, nullptr, f.dims.dec_window);
    ASSERT_GT(want.size() + 63, static_cast<size_t>(f.dims.dec_window) + 8);
    for (const bool ring_of_the_window : {false, true}) {
        SCOPED_TRACE(ring_of_the_window ? "ring of the window's slots" : "session cache");
        if (ring_of_the_window) f.s().kv_cache.free();
        ASSERT_EQ(f.begin(30, 0), TRANSCRIBE_OK);
        const int32_t ring = f.s().kv_cache.capacity;
        EXPECT_EQ(ring == f.dims.dec_window, ring_of_the_window);
        for (size_t at = 0; at < clip.size(); at += 4000) f.feed(clip.data() + at, std::min<size_t>(4000, clip.size() - at));
        f.finalize();
        EXPECT_GT(f.s().dec_pos, f.dims.dec_window);
        EXPECT_EQ(f.s().dec_pos > ring, ring_of_the_window);
        EXPECT_EQ(f.s().generated, want);
        transcribe_stream_reset(f.session.get());
    }
}

// A step reads the ring's slots up to the positions it can have decoded, in whole blocks, never more
// than the ring holds.
TEST(VoxtralRealtimeStream, StepReadsOnlyTheSlotsDecodedSoFar) {
    struct Case {
        int32_t ring, stop, want;
    };
    const int32_t B = vr::k_step_kv_block;
    for (const Case c : {Case{8192, 1, B}, Case{8192, 0, B}, Case{8192, B, B}, Case{8192, B + 1, 2 * B},
                         Case{8192, 823, 4 * B}, Case{8192, 8191, 8192}, Case{8192, 8192, 8192},
                         Case{8192, 9000, 8192}, Case{2048, 2000, 2048}, Case{64, 10, 64}, Case{64, 500, 64},
                         Case{1000, 900, 1000}, Case{INT32_MAX, INT32_MAX, INT32_MAX}}) {
        SCOPED_TRACE(std::to_string(c.ring) + " slots, stop " + std::to_string(c.stop));
        EXPECT_EQ(vr::step_kv_extent(c.ring, c.stop), c.want);
    }
}

// With the end id's embedding twice the first prediction's, the end id wins from the prompt on: the
// first token is kept as it comes, the next step ends decoding for good, and later feeds still run
// the encoder and republish the same text.
TEST(VoxtralRealtimeStream, EndIdEndsDecodingAndLaterFeedsRepublish) {
    const std::vector<float> clip = noisy_sine(16000 * 5, 4);
    int32_t first = 0;
    {
        Stream plain{ModelRecipe{}};
        ASSERT_NE(plain.model, nullptr);
        first = reference_clip_tokens(plain.m(), plain.values, plain.dims, clip, 30).front();
    }
    Stream f{end_id_beats(first)};
    ASSERT_NE(f.model, nullptr);
    ASSERT_EQ(f.begin(30, 0), TRANSCRIBE_OK);
    size_t at = 0;
    for (; at < clip.size() && !f.s().done; at += 8000) f.feed(clip.data() + at, 8000);
    ASSERT_TRUE(f.s().done);
    const std::vector<int32_t> generated = f.s().generated;
    const int32_t dec_pos = f.s().dec_pos, emb_count = f.s().emb_count;
    const std::string text = f.text();
    for (; at < clip.size(); at += 8000) {
        const transcribe_stream_update u = f.feed(clip.data() + at, 8000);
        EXPECT_EQ(u.changed, 0);
        EXPECT_EQ(f.text(), text);
    }
    EXPECT_GT(f.s().emb_count, emb_count);
    // Nothing reads the embeddings after the end id, so none are held.
    EXPECT_TRUE(f.s().audio_embeds.empty());
    EXPECT_EQ(f.s().dec_pos, dec_pos);
    EXPECT_EQ(f.s().generated, generated);
    f.finalize();
    EXPECT_EQ(f.s().generated, generated);
    EXPECT_EQ(f.text(), text);
}

// The timing and retention lines come once, at finalize, only with the switch set.
TEST(VoxtralRealtimeStream, TimingLinesAtFinalizeUnderTheSwitch) {
    Stream f{ModelRecipe{}};
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(16000, 2);
    for (const char *value : {"1", "0", ""}) {
        SCOPED_TRACE(value);
        setenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING", value, 1);
        LogCapture log;
        ASSERT_EQ(f.begin(30, 0), TRANSCRIBE_OK);
        f.feed(clip.data(), clip.size());
        EXPECT_EQ(log.count_containing("[stream-timing]"), 0u);
        f.finalize();
        const size_t want = std::string(value) == "1" ? 1 : 0;
        EXPECT_EQ(log.count_containing("[stream-timing] mel="), want);
        EXPECT_EQ(log.count_containing("[stream-mem] retained PCM="), want);
        transcribe_stream_reset(f.session.get());
    }
    unsetenv("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING");
}

// A long stream on the small decoder window: what is kept stays bounded while the received-audio time
// counts every sample.
TEST(VoxtralRealtimeStream, RetentionStaysBoundedAsTheStreamGrows) {
    Stream f{ModelRecipe{}};
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> piece = noisy_sine(3200, 9);
    ASSERT_EQ(f.begin(30, 0), TRANSCRIBE_OK);
    size_t max_pcm = 0, max_embeds = 0;
    const int feeds = 100;
    for (int i = 0; i < feeds; ++i) {
        const transcribe_stream_update u = f.feed(piece.data(), piece.size());
        EXPECT_EQ(u.audio_ms, int64_t{i + 1} * 200);
        if (i >= feeds / 2) {
            max_pcm = std::max(max_pcm, f.s().pcm.size());
            max_embeds = std::max(max_embeds, f.s().audio_embeds.size());
        }
    }
    EXPECT_GT(f.s().pcm_dropped, 0);
    EXPECT_LE(max_pcm, piece.size() + 4 * 160 + 2 * 1280);
    EXPECT_LE(max_embeds, static_cast<size_t>(f.m().hp.dec_hidden) * 40);
    EXPECT_GT(f.s().dec_pos, f.m().hp.dec_sliding_window);
    EXPECT_EQ(f.finalize().audio_ms, int64_t{feeds} * 200);
}

// A model whose encoder window plus one encoder iteration does not fit the ring fails its pass.
TEST(VoxtralRealtimeStream, EncoderWindowBeyondTheRingGivesStatus4) {
    ModelRecipe r;
    r.dims.enc_window = 1200;
    Stream f{r};
    ASSERT_NE(f.model, nullptr);
    const std::vector<float> clip = noisy_sine(16000 * 40, 3);
    ASSERT_EQ(f.begin(30, -1), TRANSCRIBE_OK);
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    EXPECT_EQ(transcribe_stream_feed(f.session.get(), clip.data(), static_cast<int>(clip.size()), &u), TRANSCRIBE_ERR_GGUF);
}

TEST(VoxtralRealtimeStream, LibriVoxSpeechIn20msPiecesPublishesRevisions) {
    const auto clips = librivox_clips();
    ASSERT_FALSE(clips.empty());
    std::vector<float> speech = read_wav(clips.front());
    speech.resize(std::min<size_t>(speech.size(), 16000 * 4));
    Stream f{ModelRecipe{}};
    ASSERT_NE(f.model, nullptr);
    ASSERT_EQ(f.begin(30, 0), TRANSCRIBE_OK);
    int32_t first_revision = -1, last_revision = -1;
    for (size_t at = 0; at + 320 <= speech.size(); at += 320) {
        const transcribe_stream_update u = f.feed(speech.data() + at, 320);
        if (first_revision < 0) first_revision = u.revision;
        last_revision = u.revision;
    }
    const transcribe_stream_update fin = f.finalize();
    EXPECT_GE(fin.revision, last_revision);
    EXPECT_GT(fin.revision, first_revision);
    EXPECT_TRUE(f.s().prefilled);
    EXPECT_FALSE(f.s().generated.empty());
}

} // namespace
} // namespace tolva::test::voxtral_realtime
