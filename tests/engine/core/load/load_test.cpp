// Model loading through the C interface: the probe, statuses, key types and their messages, roles,
// metadata, and where the weights end up.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>

#include "ggml-backend.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "core/loader.h"
#include "temp_dir.h"
#include "test_family.h"
#include "transcribe.h"

namespace {

using tolva::test::GgufFixture;
using tolva::test::LogCapture;
using tolva::test::TempDir;
using tolva::test::TestModel;
using tolva::test::TestModelRecipe;
using tolva::test::write_test_model;

// Each test gets its own temporary directory and one model slot. Tests go through load(), which
// replaces the model in the slot, so a test can load many files in turn without freeing anything
// itself.
class Load : public ::testing::Test {
protected:
    // The family must be registered before the first load, because the files these tests write
    // name "tolva_test" as their architecture and are looked up by that name.
    void SetUp() override { tolva::test::register_test_family(); }
    // Frees the model of the previous call, loads the new file into the same slot and returns the
    // raw status. Any pointer a test took from the earlier model is dead after this call.
    int load(const std::string &path, transcribe_model_load_params *p = nullptr) {
        transcribe_model_free(model);
        // A non-null marker goes in before the call, so the null check below proves that a failed
        // load wrote null itself. A slot that was already null would pass even if the loader never
        // touched it. The marker must not survive, since TearDown would try to free it.
        model = reinterpret_cast<transcribe_model *>(0x1);
        const int st = transcribe_model_load_file(path.c_str(), p, &model);
        if (st != TRANSCRIBE_OK) {
            // This is an EXPECT and not an ASSERT because the function returns a value, and
            // gtest's fatal assertions only compile in functions returning void.
            EXPECT_EQ(model, nullptr) << "a failed load hands out no model";
        }
        return st;
    }
    // gtest runs this even when an ASSERT ended the test body early, so the model is released on
    // that path too, and before the fixture's members are destroyed.
    void TearDown() override { transcribe_model_free(model); }
    TempDir dir;
    // Starts null, so the first load() and the TearDown of a test that loads nothing both free a
    // null model, which is allowed.
    transcribe_model *model = nullptr;
};

// A valid test model with one key changed or added, written through a callback.
template <typename F> std::string model_with(const TempDir &dir, const std::string &name, F edit) {
    GgufFixture f;
    f.str("general.architecture", "tolva_test");
    f.u32("stt.tolva_test.frame_samples", 1600);
    f.strings("stt.tolva_test.words", {"", "hello", "world"});
    // The edit runs after the base keys are set, so a callback can set one of them again with
    // another type: frame_samples goes in as the integer 1600 and case "a.gguf" below turns it
    // into the string "1600". The tensor is added after the edit, so every file made here has the
    // same 8 x 3 weight.
    edit(f);
    f.tensor_f32("proj.weight", {8, 3}, 7u);
    const std::string path = dir.file(name);
    EXPECT_TRUE(f.write(path));
    return path;
}

// One good file is written, read back and cut at several lengths, so the cut files differ from a
// loadable one only in where they end. The other cases break a single key or hand over a path that
// is no regular file.
TEST_F(Load, FileLevelFailures) {
    const std::string good = write_test_model(dir.file("good.gguf"));
    std::string bytes;
    {
        // The inner scope closes the stream once the bytes are copied. Binary mode keeps them
        // exact, which matters because the cuts below are counted in bytes.
        std::ifstream in(good, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    GgufFixture no_arch;
    no_arch.str("general.name", "x");
    ASSERT_TRUE(no_arch.write(dir.file("noarch.gguf")));
    GgufFixture int_arch;
    int_arch.u32("general.architecture", 3);
    ASSERT_TRUE(int_arch.write(dir.file("intarch.gguf")));
    const std::string fifo = dir.file("fifo.gguf");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The architecture is valid here, so the integer under stt.variant is what the load must
    // stumble on.
    GgufFixture int_variant;
    int_variant.str("general.architecture", "tolva_test").u32("stt.variant", 2);
    ASSERT_TRUE(int_variant.write(dir.file("intvariant.gguf")));

    // The files are all written while this table is built, before the first load. "GGU" is one
    // byte short of the four-byte magic. 24 bytes are exactly the GGUF header: magic 4, version 4,
    // tensor count 8, key count 8, with nothing behind the counts. Dropping the last 8 bytes
    // leaves the keys whole and only the tensor data short. "Whisper" with a capital is unknown
    // because names match by exact case.
    const struct {
        const char *name;
        std::string path;
        int status;
    } cases[] = {
        {"missing file", dir.file("absent.gguf"), TRANSCRIBE_ERR_FILE_NOT_FOUND},
        {"three bytes", dir.write("three", "GGU"), TRANSCRIBE_ERR_GGUF},
        {"not a GGUF", dir.write("text", "this is no model at all"), TRANSCRIBE_ERR_GGUF},
        {"truncated GGUF", dir.write("cut.gguf", bytes.substr(0, bytes.size() / 2)), TRANSCRIBE_ERR_GGUF},
        {"header only", dir.write("head.gguf", bytes.substr(0, 24)), TRANSCRIBE_ERR_GGUF},
        {"tensor data cut short", dir.write("short.gguf", bytes.substr(0, bytes.size() - 8)), TRANSCRIBE_ERR_GGUF},
        {"architecture missing", dir.file("noarch.gguf"), TRANSCRIBE_ERR_GGUF},
        {"architecture not a string", dir.file("intarch.gguf"), TRANSCRIBE_ERR_GGUF},
        {"variant not a string", dir.file("intvariant.gguf"), TRANSCRIBE_ERR_GGUF},
        {"unknown architecture", tolva::test::write_minimal_gguf(dir.file("w.gguf"), "Whisper"),
         TRANSCRIBE_ERR_UNSUPPORTED_ARCH},
        {"directory", dir.path().string(), TRANSCRIBE_ERR_GGUF},
        // Opening these would block for ever (a FIFO without a writer) or read a stream that never ends.
        {"FIFO", fifo, TRANSCRIBE_ERR_GGUF},
        {"device", "/dev/zero", TRANSCRIBE_ERR_GGUF},
    };
    // The log is not cleared between cases, so the three checks after the loop search the messages
    // of all the loads together; each looks for a text that holds its own path.
    LogCapture log;
    for (const auto &c : cases) EXPECT_EQ(load(c.path), c.status) << c.name;
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: " + fifo + " is not a regular file"));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: /dev/zero is not a regular file"));
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             dir.file("short.gguf") + ": tensor \"proj.weight\" data runs past the end of the file"));
    // The uncut file loads last, which shows that the cuts caused the refusals and that a run of
    // failed loads does not spoil the next one.
    EXPECT_EQ(load(good), TRANSCRIBE_OK);
}

// The list fixes both the names and their search order, so adding, renaming or moving a family
// means changing this array and the count with it.
TEST_F(Load, EveryFamilyOfTheTableIsKnownByName) {
    const char *names[] = {"parakeet", "cohere_asr", "canary", "qwen3_asr", "voxtral", "voxtral_realtime",
                           "canary_qwen", "whisper", "moonshine", "moonshine_streaming", "sensevoice",
                           "funasr_nano", "gigaam", "granite_speech", "granite_speech_nar", "medasr", "moss",
                           "sortformer", "granite_speech5_ctc", "ecapa_tdnn", "silero_vad", "smart_turn", "zuzu",
                           "nemotron3_diar", "cohere_v2"};
    // An ASSERT, because the loop below indexes 25 entries and would read past a shorter table.
    // The test family is already registered at this point and must not add to the count.
    ASSERT_EQ(transcribe::family_table().size(), 25u);
    for (size_t i = 0; i < 25; ++i) {
        EXPECT_STREQ(transcribe::family_table()[i]->name, names[i]) << "search order " << i;
        // Compares addresses: the lookup has to return the table's own entry, not an equal copy.
        EXPECT_EQ(transcribe::find_arch(names[i]), transcribe::family_table()[i]);
    }
    // Lookup is case-sensitive, and a null name finds nothing instead of crashing.
    EXPECT_EQ(transcribe::find_arch("Parakeet"), nullptr);
    EXPECT_EQ(transcribe::find_arch(nullptr), nullptr);
    // The registered test family is found by name as well, although it is not one of the 25 table
    // entries.
    EXPECT_EQ(transcribe::find_arch("tolva_test"), &tolva::test::test_family_arch());
}

// A key or tensor that does not fit must fail with the GGUF status and a message that names it, so
// a user can tell which entry of the file is wrong.
TEST_F(Load, KeyTypeErrorsNameTheKey) {
    LogCapture log;
    const struct {
        const char *name;
        std::string path;
        const char *message;
    } cases[] = {
        {"required key of the wrong type",
         model_with(dir, "a.gguf", [](GgufFixture &f) { f.str("stt.tolva_test.frame_samples", "1600"); }),
         "tolva_test: required KV \"stt.tolva_test.frame_samples\" missing or wrong type"},
        {"optional key of the wrong type",
         model_with(dir, "b.gguf", [](GgufFixture &f) { f.str("stt.tolva_test.timestamps", "word"); }),
         "tolva_test: optional KV \"stt.tolva_test.timestamps\" has wrong type"},
        {"tensor of the wrong shape", [&] {
             // Built by hand because model_with() always adds an 8 x 3 proj.weight. Here the
             // second dimension is 4, so ne[0] agrees and the message must point at ne[1].
             GgufFixture f;
             f.str("general.architecture", "tolva_test").u32("stt.tolva_test.frame_samples", 1600);
             f.strings("stt.tolva_test.words", {"", "a", "b"}).tensor_f32("proj.weight", {8, 4}, 1u);
             f.write(dir.file("c.gguf"));
             return dir.file("c.gguf");
         }(),
         "tolva_test: tensor \"proj.weight\" shape mismatch: expected ne[1]=3, got 4"},
    };
    for (const auto &c : cases) {
        // Cleared for each case, so a message left by an earlier file cannot satisfy this one's
        // check.
        log.clear();
        EXPECT_EQ(load(c.path), TRANSCRIBE_ERR_GGUF) << c.name;
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.name;
    }
    // The shared capability and language keys: a wrong type fails the load without a message of ours.
    EXPECT_EQ(load(model_with(dir, "d.gguf", [](GgufFixture &f) { f.u32("stt.capability.translate", 1); })),
              TRANSCRIBE_ERR_GGUF);
    EXPECT_EQ(load(model_with(dir, "e.gguf", [](GgufFixture &f) { f.i32s("general.languages", {1, 2}); })),
              TRANSCRIBE_ERR_GGUF);
}

TEST_F(Load, QueriesOfALoadedModel) {
    TestModelRecipe recipe;
    recipe.languages = {"en", "de"};
    recipe.targets = {"de"};
    recipe.translate = true;
    recipe.features = 1u << TRANSCRIBE_FEATURE_PNC;
    // The features key is a bit mask indexed by the feature's enum value. Only the PNC bit is set,
    // so the queries below must say yes to PNC and no to ITN.
    const std::string path = model_with(dir, "q.gguf", [](GgufFixture &f) {
        f.str("stt.variant", "tiny").str("general.name", "first").u32("general.file_type", 1);
        f.strings("general.languages", {"en", "de"}).strings("stt.translation.target_languages", {"de"});
        f.boolean("stt.capability.translate", true).u32("stt.tolva_test.features", 1u << TRANSCRIBE_FEATURE_PNC);
    });
    ASSERT_EQ(load(path), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_arch_string(model), "tolva_test");
    EXPECT_STREQ(transcribe_model_variant_string(model), "tiny");
    EXPECT_STREQ(transcribe_model_meta_val_str(model, "general.name"), "first");
    EXPECT_STREQ(transcribe_model_meta_val_str(model, "general.architecture"), "tolva_test");
    EXPECT_STREQ(transcribe_model_meta_val_str(model, "general.file_type"), "") << "only string keys are kept";
    EXPECT_STREQ(transcribe_model_meta_val_str(model, "absent"), "");
    EXPECT_STREQ(transcribe_model_meta_val_str(model, nullptr), "");
    // The file has no roles key, so the ASR role comes from the family's hooks.
    EXPECT_EQ(transcribe_model_roles(model), static_cast<uint32_t>(TRANSCRIBE_ROLE_ASR));
    EXPECT_STREQ(transcribe_model_backend(model), "CPU");
    transcribe_device *dev = transcribe_model_device(model);
    ASSERT_NE(dev, nullptr);
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    ASSERT_EQ(transcribe_device_get_info(dev, &info), TRANSCRIBE_OK);
    EXPECT_STREQ(info.backend, "cpu");
    EXPECT_TRUE(transcribe_model_supports(model, TRANSCRIBE_FEATURE_PNC));
    EXPECT_FALSE(transcribe_model_supports(model, TRANSCRIBE_FEATURE_ITN));
    // 64 lies beyond the bits of a 32-bit mask, where a plain shift would be undefined, so the
    // query has to answer false for it.
    EXPECT_FALSE(transcribe_model_supports(model, 64));
    // Acceptance depends on the slot as well as the kind: the same tag is taken for a run and
    // refused for a stream.
    EXPECT_TRUE(transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_RUN, TRANSCRIBE_EXT_KIND('T', 'T', 'S', 'T')));
    EXPECT_FALSE(transcribe_model_accepts_ext_kind(model, TRANSCRIBE_EXT_SLOT_STREAM, TRANSCRIBE_EXT_KIND('T', 'T', 'S', 'T')));

    transcribe_capabilities caps;
    // The init call fills in struct_size, which the query checks before it writes; the value must
    // still be the full size afterwards.
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.struct_size, sizeof caps);
    EXPECT_EQ(caps.sample_rate, 16000);
    ASSERT_EQ(caps.n_languages, 2);
    EXPECT_STREQ(caps.languages[0], "en");
    EXPECT_STREQ(caps.languages[1], "de");
    ASSERT_EQ(caps.n_translate_targets, 1);
    EXPECT_STREQ(caps.translate_targets[0], "de");
    EXPECT_EQ(caps.translate, 1);
    EXPECT_EQ(caps.streaming, 0);
    EXPECT_EQ(caps.timestamps, TRANSCRIBE_TIMESTAMPS_WORD);
    // 30 bytes is less than the struct, so the query must report the size mismatch. A null output
    // pointer is a different error with its own status.
    caps.struct_size = 30;
    EXPECT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_model_get_capabilities(model, nullptr), TRANSCRIBE_ERR_INVALID_ARG);

    // Null models answer the empty values.
    EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
    EXPECT_STREQ(transcribe_model_variant_string(nullptr), "");
    EXPECT_STREQ(transcribe_model_backend(nullptr), "");
    EXPECT_EQ(transcribe_model_roles(nullptr), 0u);
    EXPECT_EQ(transcribe_model_device(nullptr), nullptr);
    EXPECT_FALSE(transcribe_model_supports(nullptr, TRANSCRIBE_FEATURE_PNC));
    // Freeing null does nothing, and the fixture's load() and TearDown depend on that.
    transcribe_model_free(nullptr);
}

// The role bits a file declares are checked against the tables its family provides. The bits used
// here are 1 ASR, 2 DIARIZE, 4 LANGID, 8 VAD and 16 TURN, and 64 belongs to no role.
TEST_F(Load, RolesMustMatchTheFamilysHooks) {
    LogCapture log;
    // A role the family can serve does not excuse one it cannot: 9 is ASR plus VAD, and the
    // missing vad table still refuses the load. The message prints the whole value in hex, so 9
    // reads 0x9, 16 reads 0x10 and 64 reads 0x40.
    const struct {
        int64_t roles;
        int status;
        const char *message;
    } cases[] = {
        {0, TRANSCRIBE_OK, nullptr}, // ASR hooks present: the model serves ASR
        {1, TRANSCRIBE_OK, nullptr},
        {2, TRANSCRIBE_ERR_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'tolva_test' sets the DIARIZE role without a diarize ops table (roles 0x2)"},
        {4, TRANSCRIBE_ERR_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'tolva_test' sets the LANGID role without a langid ops table (roles 0x4)"},
        {9, TRANSCRIBE_ERR_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'tolva_test' sets the VAD role without a vad ops table (roles 0x9)"},
        {16, TRANSCRIBE_ERR_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'tolva_test' sets the TURN role without a turn ops table (roles 0x10)"},
        {64, TRANSCRIBE_ERR_NOT_IMPLEMENTED,
         "transcribe_model_load_file: arch 'tolva_test' sets an unknown role bit (roles 0x40)"},
    };
    for (const auto &c : cases) {
        log.clear();
        TestModelRecipe recipe;
        recipe.roles = c.roles;
        EXPECT_EQ(load(write_test_model(dir.file("r.gguf"), recipe)), c.status) << c.roles;
        if (c.message != nullptr) {
            EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, c.message)) << c.message;
        }
        if (c.status == TRANSCRIBE_OK) {
            // Holds for both accepted rows: a declared 0 is reported as 1, because the ASR hooks
            // decide the role, and a declared 1 stays 1.
            EXPECT_EQ(transcribe_model_roles(model), 1u);
        }
    }
}

// A turn model's table is checked against the sizes it reports: a clip model needs score_clip, a
// streaming one step and reset and no clip length, and no size may be negative.
TEST_F(Load, TurnTablesMustMatchTheSizesTheModelReports) {
    // These families are separate from the one SetUp registers and must be known before a recipe
    // names them as its architecture.
    tolva::test::register_test_turn_families();
    LogCapture log;
    // step_samples decides which kind a model is. The clip family with a step of 1280 counts as
    // streaming and fails for lack of step and reset, while the stream family with 0/0/0 counts as
    // a clip model and fails for lack of score_clip. The two rows with -1 use a family whose hooks
    // fit, so the negative size is the only thing wrong.
    const struct {
        const char *family;
        int32_t max_audio_samples, step_samples, lookahead_frames;
        const char *problem; // null: the model loads
    } cases[] = {
        {tolva::test::kTestTurnClipFamily, 128000, 0, 0, nullptr},
        {tolva::test::kTestTurnStreamFamily, 0, 1280, 2, nullptr},
        {tolva::test::kTestTurnClipFamily, 0, 1280, 0, "is a streaming TURN model without step / reset"},
        {tolva::test::kTestTurnStreamFamily, 1, 1280, 0, "is a streaming TURN model with max_audio_samples > 0"},
        {tolva::test::kTestTurnStreamFamily, 0, 1280, -1, "reports negative turn sizes"},
        {tolva::test::kTestTurnClipFamily, -1, 0, 0, "reports negative turn sizes"},
        {tolva::test::kTestTurnStreamFamily, 0, 0, 0, "is a clip TURN model without score_clip"},
    };
    for (const auto &c : cases) {
        log.clear();
        TestModelRecipe recipe;
        recipe.architecture = c.family;
        recipe.roles = TRANSCRIBE_ROLE_TURN;
        recipe.turn = true;
        recipe.turn_max_audio_samples = c.max_audio_samples;
        recipe.turn_step_samples = c.step_samples;
        recipe.turn_lookahead_frames = c.lookahead_frames;
        // Labels a failure with the family and its three sizes, such as "0/1280/-1", since all
        // rows share one file name.
        const std::string what = std::string(c.family) + " " + std::to_string(c.max_audio_samples) + "/" +
                                 std::to_string(c.step_samples) + "/" + std::to_string(c.lookahead_frames);
        if (c.problem == nullptr) {
            EXPECT_EQ(load(write_test_model(dir.file("turn.gguf"), recipe)), TRANSCRIBE_OK) << what;
            EXPECT_EQ(transcribe_model_roles(model), static_cast<uint32_t>(TRANSCRIBE_ROLE_TURN)) << what;
            continue;
        }
        EXPECT_EQ(load(write_test_model(dir.file("turn.gguf"), recipe)), TRANSCRIBE_ERR_NOT_IMPLEMENTED) << what;
        const std::string message = "transcribe_model_load_file: arch '" + std::string(c.family) + "' " +
                                    c.problem + " (roles 0x10)";
        EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, message)) << message;
    }
}

// A family whose descriptor serves no role at all fails with "serves no role".
TEST_F(Load, ADescriptorWithoutAnyRoleIsRefused) {
    // Static, because registration takes the descriptor's address and that address has to stay
    // good after the test returns.
    static transcribe::Arch bare = tolva::test::test_family_arch();
    bare.name = "tolva_test_bare";
    // The copy starts as a complete ASR family. Without these two hooks nothing is left to take a
    // role from, so the same absent roles key that gives ASR elsewhere ends as roles 0x0 here.
    bare.init_context = nullptr;
    bare.run = nullptr;
    transcribe::register_test_arch(&bare);
    LogCapture log;
    GgufFixture f;
    f.str("general.architecture", "tolva_test_bare").u32("stt.tolva_test.frame_samples", 1600);
    f.strings("stt.tolva_test.words", {"", "a", "b"}).tensor_f32("proj.weight", {8, 3}, 1u);
    ASSERT_TRUE(f.write(dir.file("bare.gguf")));
    EXPECT_EQ(load(dir.file("bare.gguf")), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "transcribe_model_load_file: arch 'tolva_test_bare' serves no role (roles 0x0)"));
}

// A family phase that throws: the model it made is destroyed and the throw becomes a status.
TEST_F(Load, AThrowingFamilyPhaseIsContained) {
    static transcribe::Arch throwing = tolva::test::test_family_arch();
    throwing.name = "tolva_test_throw";
    // The no_mmap flag serves only as a switch between the two exceptions. The lambda reads it
    // through p without a check, so the loader must hand the phase a filled struct even when the
    // caller passed null, as the first load below does.
    throwing.load_weights = [](transcribe::Loader &, const transcribe_model_load_params *p, transcribe_model *) -> int {
        if (p->no_mmap) throw std::bad_alloc();
        throw std::runtime_error("weights went away");
    };
    transcribe::register_test_arch(&throwing);
    GgufFixture f;
    f.str("general.architecture", "tolva_test_throw").u32("stt.tolva_test.frame_samples", 1600);
    f.strings("stt.tolva_test.words", {"", "a", "b"}).tensor_f32("proj.weight", {8, 3}, 1u);
    ASSERT_TRUE(f.write(dir.file("t.gguf")));
    LogCapture log;
    // An ordinary exception becomes the backend status with its text in the log. load() also
    // checks that no model is handed out.
    EXPECT_EQ(load(dir.file("t.gguf")), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: caught backend exception: weights went away"));
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.no_mmap = 1;
    // std::bad_alloc is a std::exception too, so it must be told apart from the general case to
    // get the out-of-memory status.
    EXPECT_EQ(load(dir.file("t.gguf"), &p), TRANSCRIBE_ERR_OUT_OF_MEMORY);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_model_load_file: out of memory"));
    p.metadata_only = 1; // the weight phase is skipped
    // no_mmap is still set, so if the weight phase ran it would throw again and this load could
    // not succeed.
    EXPECT_EQ(load(dir.file("t.gguf"), &p), TRANSCRIBE_OK);
}

// A metadata-only model answers roles and string keys but has no backend and no weights, so
// opening a session on it must be refused.
TEST_F(Load, MetadataOnlyAnswersQueriesButRefusesSessions) {
    LogCapture log;
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.metadata_only = 7; // any non-zero byte
    ASSERT_EQ(load(write_test_model(dir.file("m.gguf")), &p), TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_model_roles(model), 1u);
    EXPECT_STREQ(transcribe_model_meta_val_str(model, "general.name"), "tolva test model");
    EXPECT_STREQ(transcribe_model_backend(model), "") << "no backend was started";
    // The downcast holds because the file names the test family, whose models are TestModel
    // objects. The tensor itself exists, with its shape, and only its buffer is missing.
    auto *tm = static_cast<TestModel *>(model);
    EXPECT_EQ(tm->proj->buffer, nullptr) << "no weights were placed";
    // The same non-null marker as in load(): a refused session must overwrite it with null.
    transcribe_session *s = reinterpret_cast<transcribe_session *>(0x1);
    EXPECT_EQ(transcribe_session_init(model, nullptr, &s), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "transcribe_session_init: the model was loaded with metadata_only "
                                                   "(no weights); load it again without it to run"));
}

// Uses the Loader directly, without a family or a model, to check what open() leaves in its
// fields.
TEST_F(Load, LoaderReadsArchitectureVariantAndStringKeys) {
    transcribe::Loader loader;
    EXPECT_EQ(loader.open(nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    // The same loader is opened again after a failure and must report the new reason, not the old
    // one.
    EXPECT_EQ(loader.open(dir.file("none").c_str()), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    transcribe::Loader good;
    const std::string path = model_with(dir, "l.gguf", [](GgufFixture &f) { f.str("stt.variant", "v2").str("x", "y"); });
    ASSERT_EQ(good.open(path.c_str()), TRANSCRIBE_OK);
    EXPECT_EQ(good.architecture, "tolva_test");
    EXPECT_EQ(good.variant, "v2");
    EXPECT_EQ(good.metadata.at("x"), "y");
    // metadata keeps string values only, so the integer frame_samples is absent from it although
    // the file has the key.
    EXPECT_EQ(good.metadata.count("stt.tolva_test.frame_samples"), 0u);
    ASSERT_NE(good.tensor_ctx, nullptr);
    EXPECT_NE(ggml_get_tensor(good.tensor_ctx, "proj.weight"), nullptr);
    // Releasing passes ownership to the caller. The loader's own pointer must become null, or its
    // destructor would free the context a second time.
    gguf_context *g = good.release_gguf();
    EXPECT_EQ(good.gguf, nullptr);
    gguf_free(g);
}

// The plain readers tell three results apart: read, absent and wrong type. They do not convert
// between types and leave the output alone on a wrong type. The required and optional readers
// further down turn those results into statuses and log messages.
TEST_F(Load, TypedKeyReaders) {
    GgufFixture f;
    // 0x80000000 is 2147483648, one more than a signed 32-bit integer can hold; it is there for
    // the token id reader.
    f.str("s", "text").u32("u", 7).i32("i", -3).f32("f", 1.5f).boolean("b", true).u32("big", 0x80000000u);
    f.strings("sa", {"a", "b"}).i32s("ia", {1, 2, 3}).f32s("fa", {0.5f}).i32s("empty", {});
    f.bytes("u8a", {0x00, 0x7F, 0xFF});
    ASSERT_TRUE(f.write(dir.file("k.gguf")));
    // The null second field asks gguf for the keys alone, with no tensor context to free later.
    gguf_init_params gp{true, nullptr};
    gguf_context *g = gguf_init_from_file(dir.file("k.gguf").c_str(), gp);
    ASSERT_NE(g, nullptr);
    using transcribe::KV_ABSENT;
    using transcribe::KV_READ;
    using transcribe::KV_WRONG_TYPE;
    std::string s = "keep";
    EXPECT_EQ(transcribe::read_string_kv(g, "s", s), KV_READ);
    EXPECT_EQ(s, "text");
    EXPECT_EQ(transcribe::read_string_kv(g, "u", s), KV_WRONG_TYPE);
    EXPECT_EQ(s, "text") << "out untouched on a wrong type";
    EXPECT_EQ(transcribe::read_string_kv(g, "nope", s), KV_ABSENT);
    uint32_t u = 0;
    EXPECT_EQ(transcribe::read_uint32_kv(g, "u", u), KV_READ);
    EXPECT_EQ(u, 7u);
    EXPECT_EQ(transcribe::read_uint32_kv(g, "i", u), KV_WRONG_TYPE);
    int32_t i = 0;
    EXPECT_EQ(transcribe::read_int32_kv(g, "i", i), KV_READ);
    EXPECT_EQ(i, -3);
    float fl = 0;
    EXPECT_EQ(transcribe::read_float32_kv(g, "f", fl), KV_READ);
    EXPECT_EQ(fl, 1.5f);
    bool b = false;
    EXPECT_EQ(transcribe::read_bool_kv(g, "b", b), KV_READ);
    EXPECT_TRUE(b);
    int id = 0;
    // Token ids may be stored signed or unsigned, so both 7 and -3 are read. The unsigned
    // 2147483648 counts as a wrong type, since as an int it would wrap to a negative id, and a
    // float is refused as well.
    EXPECT_EQ(transcribe::read_token_id_kv(g, "u", id), KV_READ);
    EXPECT_EQ(id, 7);
    EXPECT_EQ(transcribe::read_token_id_kv(g, "i", id), KV_READ);
    EXPECT_EQ(id, -3);
    EXPECT_EQ(transcribe::read_token_id_kv(g, "big", id), KV_WRONG_TYPE);
    EXPECT_EQ(transcribe::read_token_id_kv(g, "f", id), KV_WRONG_TYPE);
    // Seeded with a value so the check after the failed read can tell an untouched vector from a
    // cleared one.
    std::vector<std::string> sa{"old"};
    EXPECT_EQ(transcribe::read_string_array_kv(g, "ia", sa), KV_WRONG_TYPE);
    EXPECT_EQ(sa, std::vector<std::string>{"old"});
    EXPECT_EQ(transcribe::read_string_array_kv(g, "sa", sa), KV_READ);
    EXPECT_EQ(sa, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(transcribe::read_string_array_kv(g, "s", sa), KV_WRONG_TYPE) << "a plain string is not an array";
    std::vector<int32_t> ia;
    EXPECT_EQ(transcribe::read_int32_array_kv(g, "ia", ia), KV_READ);
    EXPECT_EQ(ia, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(transcribe::read_int32_array_kv(g, "fa", ia), KV_WRONG_TYPE);
    // An empty array is a successful read. ia still holds 1, 2, 3 from before, so this also shows
    // that a read replaces the contents and does not append.
    EXPECT_EQ(transcribe::read_int32_array_kv(g, "empty", ia), KV_READ);
    EXPECT_TRUE(ia.empty());
    std::vector<float> fa;
    EXPECT_EQ(transcribe::read_float32_array_kv(g, "fa", fa), KV_READ);
    EXPECT_EQ(fa, std::vector<float>{0.5f});
    std::vector<uint8_t> ba{9};
    EXPECT_EQ(transcribe::read_byte_array_kv(g, "ia", ba), KV_WRONG_TYPE);
    EXPECT_EQ(ba, std::vector<uint8_t>{9});
    // The values cover a zero byte, which must not end the array, and 0xFF, which must stay 255
    // and not turn negative.
    EXPECT_EQ(transcribe::read_byte_array_kv(g, "u8a", ba), KV_READ);
    EXPECT_EQ(ba, (std::vector<uint8_t>{0x00, 0x7F, 0xFF}));

    LogCapture log;
    EXPECT_EQ(transcribe::read_required_u32_kv(g, "u", "fam", u), TRANSCRIBE_OK);
    // The key exists but holds an integer, and it is not converted to float. Required keys use one
    // message for absent and for wrong type.
    EXPECT_EQ(transcribe::read_required_f32_kv(g, "u", "fam", fl), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: required KV \"u\" missing or wrong type"));
    EXPECT_EQ(transcribe::read_required_string_kv(g, "missing", "fam", s), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: required KV \"missing\" missing or wrong type"));
    // An absent optional key yields the default: i held -3 and becomes 42. A key that is present
    // wins over its default, as b shows with true against false.
    EXPECT_EQ(transcribe::read_optional_int32_kv(g, "missing", "fam", 42, i), TRANSCRIBE_OK);
    EXPECT_EQ(i, 42);
    EXPECT_EQ(transcribe::read_optional_bool_kv(g, "b", "fam", false, b), TRANSCRIBE_OK);
    EXPECT_TRUE(b);
    // The default covers only an absent key. One of the wrong type is an error, so a damaged file
    // does not quietly run on defaults.
    EXPECT_EQ(transcribe::read_optional_string_kv(g, "u", "fam", "d", s), TRANSCRIBE_ERR_GGUF);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: optional KV \"u\" has wrong type"));
    transcribe_capabilities caps{};
    EXPECT_EQ(transcribe::read_capability_kv(nullptr, caps), TRANSCRIBE_ERR_INVALID_ARG);
    gguf_free(g);
}

// Works on a bare transcribe_model without a file, so it needs no fixture. Empty lists mean no
// restriction, and setting a list turns the check on.
TEST(ModelLanguages, AcceptsLanguagesAliasesAndPairs) {
    transcribe_model m;
    EXPECT_TRUE(m.accepts_language("anything"));
    EXPECT_TRUE(m.accepts_language(nullptr)) << "a model without languages accepts anything";
    m.set_languages({"en", "de"});
    // Aliases are accepted as input but are not languages: "auto" passes while the count reported
    // in caps stays 2.
    m.set_language_aliases({"auto"});
    EXPECT_TRUE(m.accepts_language("auto"));
    EXPECT_TRUE(m.accepts_language("en"));
    EXPECT_FALSE(m.accepts_language("EN"));
    EXPECT_FALSE(m.accepts_language("fr"));
    // Null was accepted while the list was empty and is refused once the model has languages.
    EXPECT_FALSE(m.accepts_language(nullptr));
    EXPECT_EQ(m.caps.n_languages, 2);
    m.set_languages({});
    // Clearing the list must also reset the pointer in caps, which would otherwise still point at
    // the old entries.
    EXPECT_EQ(m.caps.languages, nullptr);
    EXPECT_TRUE(m.allows_translation_pair("de", "en"));
    // A pair is written source>target and has a direction: "en>de" allows English to German and
    // not the reverse. An empty or null side matches no pair.
    m.set_translation_pairs({"en>de"});
    EXPECT_TRUE(m.allows_translation_pair("en", "de"));
    EXPECT_FALSE(m.allows_translation_pair("de", "en"));
    EXPECT_FALSE(m.allows_translation_pair("en", ""));
    EXPECT_FALSE(m.allows_translation_pair(nullptr, "de"));
}

} // namespace
