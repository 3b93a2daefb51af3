// Padded feature packing and the two batch masks.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/backend.h"
#include "core/batch_buffers.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

namespace {

// The input is packed by real length, the output by padded width: channel 1 of the first utterance
// starts at index 2 in its vector but at index 4 in the result.
TEST(PackPadChannelMajor, CopiesEachChannelIntoItsPaddedRow) {
    // Two utterances, two channels: lengths 2 and 3, padded to 4 frames.
    const std::vector<std::vector<float>> feats = {
        {1, 2, /* channel 1 */ 3, 4},
        {5, 6, 7, /* channel 1 */ 8, 9, 10},
    };
    // Stale content that must be replaced, not appended to.
    std::vector<float> out = {42};
    transcribe::pack_pad_channel_major(out, feats, {2, 3}, 2, 4);
    const std::vector<float> want = {
        1, 2, 0, 0, 3, 4, 0, 0, // utterance 0
        5, 6, 7, 0, 8, 9, 10, 0, // utterance 1
    };
    EXPECT_EQ(out, want);
}

TEST(PackPadChannelMajor, NoUtterancesOrChannelsCopyNothing) {
    std::vector<float> out = {1, 2};
    transcribe::pack_pad_channel_major(out, {}, {}, 3, 4);
    EXPECT_TRUE(out.empty());
    transcribe::pack_pad_channel_major(out, {{1, 2}}, {2}, 0, 4);
    EXPECT_TRUE(out.empty());
}

TEST(PackPadChannelMajor, NeverReadsOrWritesOutsideTheBuffers) {
    std::vector<float> out;
    // A length beyond the padded width is cut to the width; a feature vector too short for its
    // length is left as zeros instead of being over-read.
    transcribe::pack_pad_channel_major(out, {{1, 2, 3, 4, 5, 6}, {1}}, {3, 4}, 2, 2);
    // Channel 1 of the first utterance is found by its real length 3, giving 4 and 5; stepping by
    // the cut width 2 would give 3 and 4.
    EXPECT_EQ(out, (std::vector<float>{1, 2, 4, 5, 0, 0, 0, 0}));
}

class MaskTest : public ::testing::Test {
protected:
    void SetUp() override {
        backend_ = transcribe::new_cpu_backend();
        ASSERT_NE(backend_, nullptr);
        // The context holds tensor descriptions without data; the values live in the backend
        // buffer allocated below, once both tensors exist.
        ggml_init_params ip{ggml_tensor_overhead() * 4, nullptr, true};
        ctx_ = ggml_init(ip);
        // Five frames by two utterances, with frames contiguous, so reading it back gives one
        // utterance's row after the other.
        mask_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 5, 2);
        wrong_ = ggml_new_tensor_2d(ctx_, GGML_TYPE_F32, 4, 2);
        buffer_ = ggml_backend_alloc_ctx_tensors(ctx_, backend_);
        ASSERT_NE(buffer_, nullptr);
    }
    // The buffer goes before the backend it was allocated from.
    void TearDown() override {
        ggml_backend_buffer_free(buffer_);
        ggml_free(ctx_);
        ggml_backend_free(backend_);
    }
    std::vector<float> read(ggml_tensor *t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    }
    ggml_backend_t backend_ = nullptr;
    ggml_context *ctx_ = nullptr;
    ggml_tensor *mask_ = nullptr;
    ggml_tensor *wrong_ = nullptr;
    ggml_backend_buffer_t buffer_ = nullptr;
};

TEST_F(MaskTest, KeyPaddingMaskUsesTheExactMaskedValue) {
    ASSERT_TRUE(transcribe::fill_keypad_mask(mask_, {3, 5}, 5, 2));
    const float m = transcribe::kKeyPadMasked;
    // Zero keeps a frame and the masked value hides it: length 3 of 5 masks the last two, and a
    // full-length row masks none.
    EXPECT_EQ(read(mask_), (std::vector<float>{0, 0, 0, m, m, 0, 0, 0, 0, 0}));
    uint32_t bits = 0;
    std::memcpy(&bits, &m, 4);
    // Compares the bit pattern, so even a last-digit change in the constant is caught.
    EXPECT_EQ(bits, 0xF149F2CAu);
}

TEST_F(MaskTest, ValidFrameMask) {
    ASSERT_TRUE(transcribe::fill_valid_frame_mask(mask_, {0, 4}, 5, 2));
    // The opposite sense to the padding mask: 1 marks a real frame. Length 0 gives a row of zeros.
    EXPECT_EQ(read(mask_), (std::vector<float>{0, 0, 0, 0, 0, 1, 1, 1, 1, 0}));
}

TEST_F(MaskTest, NullTensorIsIgnoredAndWrongShapeIsRefused) {
    // A null mask counts as success, so a caller can pass one for a graph that has no such input.
    EXPECT_TRUE(transcribe::fill_keypad_mask(nullptr, {1}, 5, 2));
    // A known non-zero pattern, so that a partial write before the refusal would show in the byte
    // comparison.
    ggml_backend_tensor_memset(wrong_, 0x11, 0, ggml_nbytes(wrong_));
    const std::vector<float> before = read(wrong_);
    EXPECT_FALSE(transcribe::fill_keypad_mask(wrong_, {3, 5}, 5, 2));
    EXPECT_FALSE(transcribe::fill_valid_frame_mask(wrong_, {3, 5}, 5, 2));
    EXPECT_EQ(std::memcmp(before.data(), read(wrong_).data(), before.size() * 4), 0);
}

} // namespace
