// Backends and devices: the mask, token parsing, classification, the device list and the plans that
// each request gives on a machine with the CPU and the BLAS accelerator.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "core/backend.h"
#include "child_process.h"
#include "ggml-backend.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_family.h"
#include "transcribe.h"

namespace {

using tolva::test::LogCapture;

// Checks backend selection from the text of a mask down to the ggml backends a model load
// receives, using the devices actually present. The mask and the device registry are fixed once
// per process, so tests in this process compare with the current mask, and other masks are tried
// in a child process. Handles from the device list are passed to init_backends, which fills a
// BackendPlan with the primary backend at the end. The captured log tells apart failures that
// share a status.
TEST(BackendMask, TokensAndModuleNames) {
    const struct {
        const char *value;
        uint32_t bits;
        bool unknown;
    } cases[] = {
        {"cpu", 0x1, false},
        {"Metal, CPU", 0x3, false},
        {"metal gpu", 0x2, true},
        {" , \t", 0x0, false},
        {"ROCM,cuda", 0x18, false},
        {"all", 0xFFFFFFFF, false},
        {"other", 0x80000000, false},
        {"cpus", 0x0, true},
    };
    for (const auto &c : cases) {
        bool unknown = false;
        EXPECT_EQ(transcribe::parse_backend_tokens(c.value, unknown), c.bits) << c.value;
        EXPECT_EQ(unknown, c.unknown) << c.value;
    }
    // These are names of modules, not the tokens a user writes: "hip" maps to the bit that the
    // token "rocm" selects, while "rocm" as a module name falls under other. BLAS and zendnn share
    // the CPU bit, and a null name counts as other.
    const std::pair<const char *, uint32_t> names[] = {
        {"CPU", 0x1}, {"BLAS", 0x1}, {"zendnn", 0x1}, {"Metal", 0x2}, {"vulkan", 0x4},
        {"CUDA", 0x8}, {"hip", 0x10}, {"rocm", 0x80000000}, {"external", 0x80000000}, {nullptr, 0x80000000},
    };
    for (const auto &[name, bit] : names) EXPECT_EQ(transcribe::module_bit(name), bit) << (name ? name : "null");
}

TEST(BackendMask, CpuIsAlwaysAllowedAndTheMaskFixesAtFirstUse) {
    EXPECT_TRUE(transcribe::backend_reg_filter("CPU"));
    EXPECT_TRUE(transcribe_allowed_backends() & 1u);
    ASSERT_GT(transcribe_device_count(), 0); // the registry is built: the mask is fixed now
    const uint32_t now = transcribe_allowed_backends();
    transcribe_backend_init_params p;
    transcribe_backend_init_params_init(&p);
    EXPECT_EQ(p.allowed_backends, 0xFFFFFFFFu);
    p.allowed_backends = now;
    EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_OK) << "the same effective mask is accepted";
    LogCapture log;
    p.allowed_backends = 0; // only the CPU
    // A mask of 0 still has the CPU bit added, giving 1. Where the fixed mask is already 1 the
    // request matches it and there is no conflict to test.
    if (now != 1u) {
        EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_ERR_BACKEND);
        EXPECT_EQ(log.count_containing("allowed-backend mask is already fixed at"), 1u);
        EXPECT_EQ(transcribe_allowed_backends(), now) << "the mask stays as it was";
    }
    // p still asks for mask 0, so the size error shows that the size is judged before the mask.
    p.struct_size = 19;
    EXPECT_EQ(transcribe_init_backends_ex(&p), TRANSCRIBE_ERR_STRUCT_SIZE);
    EXPECT_EQ(transcribe_init_backends_default(), TRANSCRIBE_OK);
}

// Run in a child process with TRANSCRIBE_BACKENDS set (the variable is read once per process).
TEST(BackendEnvChild, DISABLED_PrintsTheAllowedMask) {
    // Padding to eight digits gives the parent test a fixed text to look for, such as
    // allowed=0x00000003.
    std::printf("allowed=0x%08x\n", transcribe_allowed_backends());
    std::printf("devices=%lld\n", static_cast<long long>(transcribe_device_count()));
}

TEST(BackendMask, EnvironmentNarrowsTheMaskAndReportsUnknownNames) {
    // The CPU bit is added to whatever was named: "metal gpu" gives 0x2 | 0x1 = 0x3, separators
    // alone give 0x1, and "vulkan,other,bogus" gives 0x4 | 0x80000000 | 0x1 = 0x80000005. Unknown
    // names are reported but do not cancel the known ones.
    const struct {
        const char *value;
        const char *allowed;
        const char *error;
    } cases[] = {
        {"metal gpu", "allowed=0x00000003",
         "TRANSCRIBE_BACKENDS='metal gpu': unknown backend name(s) ignored; it now allows: cpu,metal (valid: cpu, "
         "metal, vulkan, cuda, rocm, other, all)"},
        {"Metal, CPU", "allowed=0x00000003", nullptr},
        {" , ", "allowed=0x00000001", nullptr},
        {"vulkan,other,bogus", "allowed=0x80000005",
         "it now allows: cpu,vulkan,other (valid: cpu, metal, vulkan, cuda, rocm, other, all)"},
        {"all,x", "allowed=0xffffffff", "it now allows: all (valid"},
    };
    for (const auto &c : cases) {
        // Starts this same test program again with a filter for the disabled test above, since
        // this process can no longer change its mask. Disabled tests are skipped unless the second
        // option is given.
        const auto r = tolva::test::run_process(
            ::testing::internal::GetArgvs()[0],
            {"--gtest_filter=BackendEnvChild.DISABLED_PrintsTheAllowedMask", "--gtest_also_run_disabled_tests"}, "",
            {{"TRANSCRIBE_BACKENDS", c.value}});
        EXPECT_EQ(r.exit_status, 0) << c.value;
        EXPECT_NE(r.out.find(c.allowed), std::string::npos) << c.value << ": " << r.out;
        EXPECT_EQ(r.out.find("devices=0"), std::string::npos) << "the CPU always remains";
        if (c.error != nullptr) {
            EXPECT_NE(r.err.find(c.error), std::string::npos) << c.value << ": " << r.err;
        } else {
            EXPECT_EQ(r.err.find("unknown backend name"), std::string::npos) << c.value;
        }
    }
}

TEST(BackendMask, ModuleDirectoryScan) {
    LogCapture log;
    tolva::test::TempDir dir;
    EXPECT_EQ(transcribe_init_backends(nullptr), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_init_backends(""), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_init_backends(dir.file("none").c_str()), TRANSCRIBE_ERR_FILE_NOT_FOUND);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR,
                             "transcribe_init_backends: " + dir.file("none") + " is not an existing directory"));
    // An empty directory adds nothing, and the compiled-in devices remain.
    EXPECT_EQ(transcribe_init_backends(dir.path().c_str()), TRANSCRIBE_OK);
    // This line is logged once per scan, so its count tells whether a directory was scanned. The
    // second call for the same directory succeeds and leaves the count at 1.
    EXPECT_EQ(log.count_containing("compute device(s) registered after scanning"), 1u);
    EXPECT_EQ(transcribe_init_backends(dir.path().c_str()), TRANSCRIBE_OK);
    EXPECT_EQ(log.count_containing("compute device(s) registered after scanning"), 1u) << "scanned once";
}

TEST(Devices, ListingAndInfo) {
    const int64_t n = transcribe_device_count();
    ASSERT_GT(n, 0);
    EXPECT_EQ(transcribe_device_get(-1), nullptr);
    // Valid indices run from 0 to n - 1; n itself, like -1, gives null.
    EXPECT_EQ(transcribe_device_get(static_cast<int>(n)), nullptr);
    bool saw_cpu = false;
    for (int i = 0; i < n; ++i) {
        transcribe_device_info info;
        transcribe_device_info_init(&info);
        // Ends the test on failure, because the strings in info are read just below.
        ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(i), &info), TRANSCRIBE_OK);
        ASSERT_NE(info.name, nullptr);
        ASSERT_NE(info.description, nullptr);
        if (std::strcmp(info.backend, "cpu") == 0) {
            saw_cpu = true;
            // The type numbers are those that classify_backend_type takes: 0 for a CPU and 3 for
            // an accelerator.
            EXPECT_EQ(info.type, 0);
        }
        if (std::strcmp(info.backend, "accel") == 0) {
            EXPECT_EQ(info.type, 3);
        }
    }
    EXPECT_TRUE(saw_cpu);

    // Plays a caller built with a shorter struct: it declares 40 of the 72 bytes. The call may
    // fill only those, so bytes 40 to 71 must keep the pattern, and struct_size must stay 40
    // instead of becoming 72.
    unsigned char raw[72];
    std::memset(raw, 0xCD, sizeof raw);
    const uint64_t size40 = 40;
    std::memcpy(raw, &size40, 8);
    ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(0), reinterpret_cast<transcribe_device_info *>(raw)),
              TRANSCRIBE_OK);
    for (size_t i = 40; i < sizeof raw; ++i) EXPECT_EQ(raw[i], 0xCD) << i;
    uint64_t kept = 0;
    std::memcpy(&kept, raw, 8);
    EXPECT_EQ(kept, 40u);

    transcribe_device_info info;
    transcribe_device_info_init(&info);
    info.struct_size = 31;
    EXPECT_EQ(transcribe_device_get_info(transcribe_device_get(0), &info), TRANSCRIBE_ERR_STRUCT_SIZE);
    // The full size is put back so that the next refusals come from the handle and not from the
    // struct.
    info.struct_size = 72;
    EXPECT_EQ(transcribe_device_get_info(nullptr, &info), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<transcribe_device *>(&info), &info),
              TRANSCRIBE_ERR_INVALID_ARG)
        << "an unregistered handle";
    EXPECT_EQ(transcribe_device_get_info(transcribe_device_get(0), nullptr), TRANSCRIBE_ERR_INVALID_ARG);

    // The argument is a request value as in init_backends, not a mask bit: 0 is automatic, 1 the
    // CPU alone, 4 the CPU with accelerators. 7 is past the last request and gives 0, the same as
    // a backend that is not there.
    EXPECT_EQ(transcribe_backend_available(0), 1);
    EXPECT_EQ(transcribe_backend_available(1), 1);
    EXPECT_EQ(transcribe_backend_available(4), 1);
    EXPECT_EQ(transcribe_backend_available(2), 0);
    EXPECT_EQ(transcribe_backend_available(5), 0);
    EXPECT_EQ(transcribe_backend_available(7), 0);
}

TEST(Devices, Classification) {
    using transcribe::classify_backend_type;
    // The type number is looked at first. Only types 1 and 2 are refined by name, so the name
    // "CPU" with type 4 is still unknown, and a GPU without a name is the general kind.
    EXPECT_EQ(classify_backend_type(0, "CPU"), transcribe::BACKEND_CPU);
    EXPECT_EQ(classify_backend_type(3, "BLAS"), transcribe::BACKEND_ACCEL);
    EXPECT_EQ(classify_backend_type(1, "MTL0"), transcribe::BACKEND_METAL);
    EXPECT_EQ(classify_backend_type(2, "Metal"), transcribe::BACKEND_METAL);
    EXPECT_EQ(classify_backend_type(1, "Vulkan0"), transcribe::BACKEND_VULKAN);
    EXPECT_EQ(classify_backend_type(1, "CUDA"), transcribe::BACKEND_CUDA);
    EXPECT_EQ(classify_backend_type(1, "ROCm"), transcribe::BACKEND_ROCM);
    EXPECT_EQ(classify_backend_type(1, "SYCL"), transcribe::BACKEND_SYCL);
    EXPECT_EQ(classify_backend_type(1, "cuda"), transcribe::BACKEND_GPU) << "prefixes are case-sensitive";
    EXPECT_EQ(classify_backend_type(1, nullptr), transcribe::BACKEND_GPU);
    EXPECT_EQ(classify_backend_type(4, "CPU"), transcribe::BACKEND_UNKNOWN);
    EXPECT_STREQ(transcribe::kind_name(transcribe::BACKEND_ROCM), "rocm");
    EXPECT_STREQ(transcribe::kind_name(static_cast<transcribe::BackendKind>(42)), "unknown");
    // The input is the type of each device by index, the result the indices to try. Type 1 is at 2
    // and 4, type 2 at 1 and 5; the first group goes ahead of the second, list order is kept
    // inside each, and types 0 and 3 are left out.
    EXPECT_EQ(transcribe::gpu_probe_order({0, 2, 1, 3, 1, 2}), (std::vector<int>{2, 4, 1, 5}));
    EXPECT_EQ(transcribe::classify_device(nullptr), transcribe::BACKEND_UNKNOWN);
}

// Each backend is classified through its device, and the comparison adds 1 for a match and 0
// otherwise.
size_t count_kind(const transcribe::BackendPlan &plan, transcribe::BackendKind kind) {
    size_t n = 0;
    for (ggml_backend_t b : plan.backends) n += transcribe::classify_device(ggml_backend_get_device(b)) == kind;
    return n;
}

TEST(BackendPlan, EachRequest) {
    LogCapture log;
    using transcribe::load_common::init_backends;
    // One plan serves every request, so each call must replace the earlier contents. If it
    // appended, the second request would give three backends where two are expected.
    transcribe::BackendPlan plan;
    // Finds out whether an accelerator is listed, so that the expected sizes below fit builds with
    // and without one.
    const bool has_accel = transcribe_backend_available(0) && [] {
        for (int i = 0; i < transcribe_device_count(); ++i) {
            transcribe_device_info info;
            transcribe_device_info_init(&info);
            transcribe_device_get_info(transcribe_device_get(i), &info);
            if (std::strcmp(info.backend, "accel") == 0) return true;
        }
        return false;
    }();

    ASSERT_EQ(init_backends(1, nullptr, "fam", plan), TRANSCRIBE_OK);
    ASSERT_EQ(plan.backends.size(), 1u) << "a strict CPU request gives the CPU alone";
    EXPECT_EQ(plan.primary, plan.backends.back());
    EXPECT_EQ(plan.primary_kind, transcribe::BACKEND_CPU);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "fam: using cpu backend (strict)"));

    ASSERT_EQ(init_backends(4, nullptr, "fam", plan), TRANSCRIBE_OK);
    EXPECT_EQ(plan.backends.size(), has_accel ? 2u : 1u);
    // ggml's scheduler requires the CPU backend at the end of its list, where it takes the
    // operations the others cannot run.
    EXPECT_EQ(plan.primary, plan.backends.back()) << "the CPU comes last";
    EXPECT_EQ(count_kind(plan, transcribe::BACKEND_ACCEL), has_accel ? 1u : 0u);

    // Automatic plans leave out accelerators that compute in host memory (a BLAS library shares the
    // CPU backend's cores); the explicit request above still adds them.
    size_t host_accels = 0;
    for (int i = 0; i < transcribe_device_count(); ++i) {
        // A device handle of the C interface is the ggml device pointer under another type, so the
        // cast gives access to ggml's own queries.
        auto dev = reinterpret_cast<ggml_backend_dev_t>(transcribe_device_get(i));
        host_accels += ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_ACCEL &&
                       ggml_backend_buft_is_host(ggml_backend_dev_buffer_type(dev));
    }
    // Drops the messages of the explicit requests, so that the count below covers the automatic
    // plan alone.
    log.clear();
    ASSERT_EQ(init_backends(0, nullptr, "fam", plan), TRANSCRIBE_OK);
    EXPECT_EQ(plan.primary_kind, transcribe::BACKEND_CPU) << "no GPU here";
    EXPECT_EQ(plan.primary, plan.backends.back());
    for (ggml_backend_t b : plan.backends) {
        ggml_backend_dev_t dev = ggml_backend_get_device(b);
        // Other kinds may be in the plan; an accelerator may only be there if its memory is its
        // own.
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        EXPECT_FALSE(ggml_backend_buft_is_host(ggml_backend_dev_buffer_type(dev))) << ggml_backend_dev_name(dev);
    }
    EXPECT_EQ(log.count_containing("computes on the host CPU; the CPU backend serves"), host_accels);

    // These requests name one GPU backend each. A missing one is an error and does not fall back
    // to the CPU, and the plan must be empty afterwards even though the automatic request had just
    // filled it.
    for (int request : {2, 3, 5, 6}) {
        log.clear();
        EXPECT_EQ(init_backends(request, nullptr, "fam", plan), TRANSCRIBE_ERR_BACKEND) << request;
        EXPECT_EQ(log.count_containing("backend requested but not available"), 1u);
        EXPECT_TRUE(plan.backends.empty());
    }
    // The log is cleared on each pass, so it now holds only what request 6 produced.
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: rocm backend requested but not available"));
    EXPECT_EQ(init_backends(9, nullptr, "fam", plan), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: invalid transcribe_backend_request value 9"));
    // The refused value 9 must not remain in the plan.
    EXPECT_EQ(plan.request, 0);

    // A chosen device.
    transcribe_device *cpu = nullptr, *accel = nullptr;
    for (int i = 0; i < transcribe_device_count(); ++i) {
        transcribe_device_info info;
        transcribe_device_info_init(&info);
        transcribe_device_get_info(transcribe_device_get(i), &info);
        if (std::strcmp(info.backend, "cpu") == 0) cpu = transcribe_device_get(i);
        if (std::strcmp(info.backend, "accel") == 0) accel = transcribe_device_get(i);
    }
    ASSERT_NE(cpu, nullptr);
    // Naming the CPU device with an automatic request gives that device alone, with no accelerator
    // beside it.
    ASSERT_EQ(init_backends(0, cpu, "fam", plan), TRANSCRIBE_OK);
    EXPECT_EQ(plan.backends.size(), 1u);
    // A chosen device must agree with the request: 3 asks for Vulkan, the handle is the CPU, and
    // neither is allowed to override the other.
    EXPECT_EQ(init_backends(3, cpu, "fam", plan), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: selected cpu device does not match requested vulkan backend"));
    // The address of a local variable stands for a handle that never came from the device list.
    int fake = 0;
    EXPECT_EQ(init_backends(0, reinterpret_cast<transcribe_device *>(&fake), "fam", plan), TRANSCRIBE_ERR_INVALID_ARG);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "fam: device handle is not registered with this runtime"));
    // An accelerator only joins a plan beside the CPU. Chosen as the device itself it is refused,
    // even with an automatic request.
    if (accel != nullptr) {
        EXPECT_EQ(init_backends(0, accel, "fam", plan), TRANSCRIBE_ERR_INVALID_ARG);
        EXPECT_EQ(log.count_containing("cannot be a model primary"), 1u);
    }
}

TEST(BackendPlan, ADeviceWhoseStartFailsIsSkipped) {
    // The accelerator (OpenBLAS here) fails to start: the plan goes on with the CPU alone.
    std::string accel_name;
    for (int i = 0; i < transcribe_device_count(); ++i) {
        transcribe_device_info info;
        transcribe_device_info_init(&info);
        transcribe_device_get_info(transcribe_device_get(i), &info);
        if (std::strcmp(info.backend, "accel") == 0) accel_name = info.name;
    }
    if (accel_name.empty()) GTEST_SKIP() << "no accelerator device in this build";
    LogCapture log;
    // The variable holds the name of the device whose start is to fail, so the CPU still starts
    // normally.
    setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", accel_name.c_str(), 1);
    transcribe::BackendPlan plan;
    // The status is kept and checked after the variable is removed; a failing ASSERT before that
    // would leave the fault active for later tests.
    const int st = transcribe::load_common::init_backends(4, nullptr, "fam", plan);
    unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
    ASSERT_EQ(st, TRANSCRIBE_OK);
    EXPECT_EQ(plan.backends.size(), 1u);
    EXPECT_EQ(plan.primary_kind, transcribe::BACKEND_CPU);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_WARN, "fam: device \"" + accel_name +
                                                      "\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - "
                                                      "skipping it"));
    // The same request again must bring the accelerator back, which shows that a failed start is
    // not remembered.
    ASSERT_EQ(transcribe::load_common::init_backends(4, nullptr, "fam", plan), TRANSCRIBE_OK);
    EXPECT_EQ(plan.backends.size(), 2u) << "without the fault the accelerator joins, before the CPU";
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "fam: using accel backend: " + accel_name));
}

TEST(BackendPlan, TheModelLoadRequestsReachThePlan) {
    // The family has to be registered before a load, so that the test model written below is
    // recognised.
    tolva::test::register_test_family();
    tolva::test::TempDir dir;
    const std::string path = tolva::test::write_test_model(dir.file("m.gguf"));
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    transcribe_model *m = nullptr;
    LogCapture log;
    p.backend = 2;
    // The file is valid this time, so the backend error can only come from the request. Together
    // with the log line it shows that the value passed through the public parameters reached the
    // plan.
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), &p, &m), TRANSCRIBE_ERR_BACKEND);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_ERROR, "tolva_test: metal backend requested but not available"));
    p.backend = 1;
    ASSERT_EQ(transcribe_model_load_file(path.c_str(), &p, &m), TRANSCRIBE_OK);
    // The test family creates a TestModel, so the cast is valid and opens up the plan. Request 1
    // is the strict CPU request, hence a single backend.
    EXPECT_EQ(static_cast<tolva::test::TestModel *>(m)->plan.backends.size(), 1u);
    transcribe_model_free(m);
}

} // namespace
