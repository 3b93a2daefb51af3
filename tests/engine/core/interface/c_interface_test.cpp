// The C interface's shared rules: struct sizes, initialisers, struct_size handling, statuses, logging.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/log.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace {

using tolva::test::LogCapture;

// Calls the public C functions directly and compares their results with literal values, so a
// changed text, size, default or check order shows up here. The load tests need no real model:
// they pass a path that does not exist, and a file-not-found answer proves that the parameters got
// through their checks. Pointers meant for results start out non-null, to show that a failed call
// clears them. The log sink belongs to the whole process, so tests that set one by hand also take
// it away again.
TEST(StatusString, FixedTexts) {
    // 22 and -1 lie just outside the known codes 0 to 21, one on each side, and must both give the
    // fallback text.
    const std::pair<int, const char *> cases[] = {
        {0, "ok"},
        {1, "invalid argument"},
        {3, "file not found"},
        {13, "aborted by callback"},
        {14, "caller-owned struct missing or has bad struct_size"},
        {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
        {19, "output repetition: decode stopped when the output began repeating itself"},
        {20, "model does not serve the requested role"},
        {21, "input audio too short"},
        {22, "unknown status"},
        {-1, "unknown status"},
    };
    for (const auto &[status, text] : cases) EXPECT_STREQ(transcribe_status_string(status), text) << status;
    // Codes missing from the table, such as 2 or 15, are only required to have some text of their
    // own. A new status code means raising this bound and moving the 22 case above.
    for (int s = 0; s <= 21; ++s) EXPECT_STRNE(transcribe_status_string(s), "unknown status") << s;
}

TEST(Version, NumberAndCommit) {
    EXPECT_STREQ(transcribe_version(), "0.6.0");
    const std::string commit = transcribe_version_commit();
    ASSERT_EQ(commit.size(), 7u);
    // Only lowercase hex digits pass. The size check alone would let a seven-letter word such as
    // "unknown" through.
    for (char c : commit) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << commit;
}

TEST(AbiTables, SizesAndAlignment) {
    // The position in this list is the id passed to the functions below, ids 0 to 33. Inserting an
    // entry in the middle would shift every later id, which breaks callers that use the old
    // numbers.
    const size_t sizes[] = {32, 24, 112, 24, 56, 24, 56, 48, 48, 48, 64, 32, 16, 72, 32, 24, 24,
                            16, 16, 24, 16, 24, 16, 40, 16, 16, 40, 32, 24, 32, 16, 16, 48, 24};
    for (int i = 0; i < 34; ++i) {
        EXPECT_EQ(transcribe_abi_struct_size(i), sizes[i]) << i;
        EXPECT_EQ(transcribe_abi_struct_align(i), 8u) << i;
    }
    // 34 is the first id past the end and -1 lies before the start. Both give 0, which no real
    // struct has, so a caller can tell an unknown id from a known one.
    EXPECT_EQ(transcribe_abi_struct_size(34), 0u);
    EXPECT_EQ(transcribe_abi_struct_align(34), 0u);
    EXPECT_EQ(transcribe_abi_struct_size(-1), 0u);
}

TEST(Initialisers, SizesAndDefaults) {
    transcribe_model_load_params load;
    // The fill pattern makes a field that the initialiser forgets show up as garbage; without it,
    // stack memory that happens to be zero could hide the omission.
    std::memset(&load, 0xAB, sizeof load);
    transcribe_model_load_params_init(&load);
    EXPECT_EQ(load.struct_size, 32u);
    EXPECT_EQ(load.backend, 0);
    EXPECT_EQ(load.device, nullptr);
    EXPECT_EQ(load.no_mmap, 0);
    EXPECT_EQ(load.metadata_only, 0);

    transcribe_run_params run;
    std::memset(&run, 0xAB, sizeof run);
    transcribe_run_params_init(&run);
    EXPECT_EQ(run.struct_size, 112u);
    EXPECT_EQ(run.task, TRANSCRIBE_TASK_TRANSCRIBE);
    EXPECT_EQ(run.timestamps, TRANSCRIBE_TIMESTAMPS_AUTO);
    // The default is -1, not 0, so a caller who clears the struct with memset asks for something
    // different from one who calls the initialiser.
    EXPECT_EQ(run.n_speculative, -1);
    EXPECT_EQ(run.language, nullptr);
    EXPECT_EQ(run.vocabulary, nullptr);
    EXPECT_EQ(run.n_vocabulary, 0);
    EXPECT_EQ(run.transcript_style, 0);
    EXPECT_EQ(run.ext, nullptr);

    transcribe_backend_init_params backends;
    transcribe_backend_init_params_init(&backends);
    EXPECT_EQ(backends.struct_size, 24u);
    EXPECT_EQ(backends.backend_dir, nullptr);
    // All bits set is the same mask that the backend name "all" parses to, so the default
    // restricts nothing.
    EXPECT_EQ(backends.allowed_backends, 0xFFFFFFFFu);

    // Every other initialiser zeroes the struct and stores its size.
#define ZEROED(T)                                                                                  \
    do {                                                                                           \
        T s;                                                                                       \
        std::memset(&s, 0xCD, sizeof s);                                                           \
        T##_init(&s);                                                                              \
        EXPECT_EQ(s.struct_size, sizeof(T)) << #T;                                                 \
        const auto *b = reinterpret_cast<const unsigned char *>(&s);                               \
        for (size_t i = 8; i < sizeof(T); ++i) EXPECT_EQ(b[i], 0) << #T << " byte " << i;          \
        T##_init(nullptr);                                                                         \
    } while (0)
    // The byte loop starts at 8 because the first eight bytes hold struct_size. It covers padding
    // too, so an initialiser has to clear the whole object; assigning the fields one by one could
    // leave 0xCD between them. The last call in the macro requires that a null pointer is ignored.
    ZEROED(transcribe_session_params);
    ZEROED(transcribe_capabilities);
    ZEROED(transcribe_timings);
    ZEROED(transcribe_session_limits);
    ZEROED(transcribe_segment);
    ZEROED(transcribe_word);
    ZEROED(transcribe_token);
    ZEROED(transcribe_speaker_segment);
    ZEROED(transcribe_stream_params);
    ZEROED(transcribe_stream_update);
    ZEROED(transcribe_stream_text);
    ZEROED(transcribe_device_info);
    ZEROED(transcribe_diarize_info);
    ZEROED(transcribe_diarize_session_params);
    ZEROED(transcribe_diarize_params);
    ZEROED(transcribe_diarize_result);
    ZEROED(transcribe_langid_info);
    ZEROED(transcribe_langid_session_params);
    ZEROED(transcribe_langid_params);
    ZEROED(transcribe_langid_result);
    ZEROED(transcribe_langid_candidate);
#undef ZEROED
    // The three structs checked field by field above do not go through the macro, so their null
    // calls are made here.
    transcribe_run_params_init(nullptr);
    transcribe_model_load_params_init(nullptr);
    transcribe_backend_init_params_init(nullptr);
}

// The answers show the order: a null extension counts as absent and gives 0, then a wrong kind
// gives 1, and only with the right kind is the declared size compared with the minimum, giving 14
// when it is smaller.
TEST(ExtCheck, OrderOfChecks) {
    struct Ext {
        transcribe_ext_header h;
        uint64_t extra;
    };
    const uint32_t kind = TRANSCRIBE_EXT_KIND('W', 'H', 'R', 'N');
    struct Case {
        uint64_t size;
        uint32_t kind;
        uint64_t min;
        int want;
    };
    // Columns are declared size, declared kind, required minimum and expected status. 24 against
    // 24 and 16 against 16 pass, since equal is enough; 24 against 32 and 15 against 16 fail.
    const Case cases[] = {
        {24, kind, 24, 0},
        {24, kind, 32, 14},
        {15, kind, 16, 14},
        {20, TRANSCRIBE_EXT_KIND('X', 'X', 'X', 'X'), 64, 1}, // wrong kind and too small: kind first
        {16, kind, 16, 0},
    };
    for (const auto &c : cases) {
        // The object itself is the same in every case. Only the size and kind written in its
        // header vary, and those are what the check judges.
        Ext e{};
        e.h.struct_size = c.size;
        e.h.kind = c.kind;
        EXPECT_EQ(transcribe_ext_check(&e, kind, c.min), c.want) << c.size << " " << c.min;
    }
    EXPECT_EQ(transcribe_ext_check(nullptr, kind, 64), 0);
    // The first letter goes into the lowest byte: 'N' 0x4E, 'R' 0x52, 'H' 0x48, 'W' 0x57 from high
    // to low, so the bytes in memory read WHRN on a little-endian machine.
    EXPECT_EQ(kind, 0x4E524857u) << "kinds are stored little-endian";
}

TEST(LoadParams, StructSizeHandling) {
    tolva::test::TempDir dir;
    const std::string missing = dir.file("absent.gguf");
    // A non-null start value, never dereferenced, lets the check below prove that a failed load
    // writes null to the caller's pointer.
    transcribe_model *model = reinterpret_cast<transcribe_model *>(0x1);

    // Null parameters mean defaults.
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), nullptr, &model), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(model, nullptr);

    // 24 is enough; the bytes after it are never read (a huge backend value there would be refused).
    unsigned char raw[64];
    std::memset(raw, 0xFF, sizeof raw);
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.struct_size = 24;
    std::memcpy(raw, &p, 24);
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), reinterpret_cast<transcribe_model_load_params *>(raw), &model),
              TRANSCRIBE_ERR_FILE_NOT_FOUND);

    // One byte below the accepted minimum of 24. The file is still missing, so getting the size
    // error shows that the size is checked before the path is tried.
    p.struct_size = 23;
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), &p, &model), TRANSCRIBE_ERR_STRUCT_SIZE);

    // A newer caller's larger struct is accepted.
    unsigned char big[48] = {};
    // p still carries the size 23 from the case above, so it is initialised again. The copy then
    // gets 48 as its size in the first eight bytes, and the 16 bytes beyond the known struct stay
    // zero.
    transcribe_model_load_params_init(&p);
    std::memcpy(big, &p, sizeof p);
    const uint64_t big_size = sizeof big;
    std::memcpy(big, &big_size, 8);
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), reinterpret_cast<transcribe_model_load_params *>(big), &model),
              TRANSCRIBE_ERR_FILE_NOT_FOUND);

    LogCapture log;
    transcribe_model_load_params_init(&p);
    // The backend tests use requests 0 to 6, so 7 is the first value past them. It is refused
    // before the missing file is noticed.
    p.backend = 7;
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), &p, &model), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: invalid backend request 7"));

    EXPECT_EQ(transcribe_model_load_file(nullptr, nullptr, &model), TRANSCRIBE_ERR_INVALID_ARG);
    // Without a place to put the model the answer is invalid argument, although the file is
    // missing too: arguments are checked first.
    EXPECT_EQ(transcribe_model_load_file(missing.c_str(), nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(Open, FailuresLeaveNoSession) {
    tolva::test::TempDir dir;
    transcribe_session *s = reinterpret_cast<transcribe_session *>(0x1);
    EXPECT_EQ(transcribe_open(dir.file("none").c_str(), nullptr, nullptr, &s), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_EQ(s, nullptr);
    // This file exists but holds only three bytes, fewer than the four of the GGUF magic, so the
    // status differs from that of a missing file.
    EXPECT_EQ(transcribe_open(dir.write("x", "abc").c_str(), nullptr, nullptr, &s), TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(transcribe_open(dir.file("none").c_str(), nullptr, nullptr, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // Freeing and closing accept null, so a caller can clean up after a failed open without
    // testing the pointer.
    transcribe_session_free(nullptr);
    transcribe_close(nullptr);
    EXPECT_EQ(transcribe_run(nullptr, nullptr, 0, nullptr), TRANSCRIBE_ERR_INVALID_ARG);
}

TEST(Log, CallbackGetsMessagesCutTo1023Bytes) {
    LogCapture log;
    // Nearly twice the limit: the text must arrive as one message of exactly 1023 bytes, neither
    // split into several nor given a mark where it was cut.
    const std::string long_text(2000, 'x');
    transcribe::log_msg(TRANSCRIBE_LOG_WARN, "%s", long_text.c_str());
    const auto msgs = log.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].first, TRANSCRIBE_LOG_WARN);
    EXPECT_EQ(msgs[0].second, std::string(1023, 'x'));
}

TEST(Log, GgmlMessagesAreBridgedWithoutTrailingLineFeed) {
    LogCapture log;
    tolva::test::TempDir dir;
    transcribe_model *model = nullptr;
    // ggml's GGUF reader complains about the bad magic through its own log.
    EXPECT_EQ(transcribe_model_load_file(dir.write("bad.gguf", "GGUX-not-a-gguf-file").c_str(), nullptr, &model),
              TRANSCRIBE_ERR_GGUF);
    bool saw_ggml = false;
    for (const auto &[level, text] : log.messages()) {
        // The empty test must come first, because back() on an empty string is undefined.
        EXPECT_TRUE(text.empty() || text.back() != '\n') << text;
        if (level == TRANSCRIBE_LOG_ERROR && text.find("gguf") != std::string::npos) saw_ggml = true;
    }
    EXPECT_TRUE(saw_ggml);
}

void throwing_sink(int, const char *, void *) { throw std::runtime_error("boom"); }

TEST(Log, ThrowingCallbackNeverReachesTheCaller) {
    transcribe_log_set(&throwing_sink, nullptr);
    testing::internal::CaptureStderr();
    // Besides not throwing, the logger must still show the text: it goes to stderr already
    // formatted, with 42 in place of %d.
    EXPECT_NO_THROW(transcribe::log_msg(TRANSCRIBE_LOG_INFO, "hello %d", 42));
    const std::string err = testing::internal::GetCapturedStderr();
    // The sink is process-wide, so it is removed before the test ends; otherwise it would stay set
    // for the tests that follow.
    transcribe_log_set(nullptr, nullptr);
    EXPECT_EQ(err, "transcribe: log callback threw; message dropped: hello 42\n");
}

TEST(Log, DisabledSinkWritesNothing) {
    // A null callback means silence, not a fall back to stderr. That has to hold both for the
    // engine's own message and for what ggml's reader says about the bad magic below, whose status
    // is ignored because only the output matters.
    transcribe_log_set(nullptr, nullptr);
    tolva::test::TempDir dir;
    testing::internal::CaptureStderr();
    transcribe::log_msg(TRANSCRIBE_LOG_ERROR, "engine message");
    transcribe_model *model = nullptr;
    transcribe_model_load_file(dir.write("bad.gguf", "GGUX-not-a-gguf-file").c_str(), nullptr, &model);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
