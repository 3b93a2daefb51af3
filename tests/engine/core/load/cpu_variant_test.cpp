// ggml's CPU backend as modules, one per x86-64 feature level: the engine and the speech worker take
// the best variant this machine runs, and a request for one it cannot run falls back to that one.
// What "best" means is worked out here from the kernel's CPU flags, not from ggml's own probe.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "child_process.h"
#include "ggml-backend.h"
#include "known_text.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Every x86-64 level ggml knows above AVX2 and what it needs of the CPU (/proc/cpuinfo's names), in
// ggml's ranking, best first.
struct Level {
    std::string name;
    std::vector<std::string> needs;
};

std::vector<Level> levels() {
    const std::vector<std::string> avx2 = {"avx", "avx2", "fma", "f16c", "bmi2"};
    const std::vector<std::string> avx512 = {"avx512f", "avx512cd", "avx512vl", "avx512dq", "avx512bw"};
    auto of = [&](bool with_avx512, std::vector<std::string> extra) {
        std::vector<std::string> all = avx2;
        if (with_avx512) all.insert(all.end(), avx512.begin(), avx512.end());
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    };
    return {
        {"sapphirerapids", of(true, {"avx512vbmi", "avx512_vnni", "avx512_bf16", "amx_tile", "amx_int8"})},
        {"zen4", of(true, {"avx512vbmi", "avx512_vnni", "avx512_bf16"})},
        {"cooperlake", of(true, {"avx512_vnni", "avx512_bf16"})},
        {"icelake", of(true, {"avx512vbmi", "avx512_vnni"})},
        {"cascadelake", of(true, {"avx512_vnni"})},
        {"cannonlake", of(true, {"avx512vbmi"})},
        {"skylakex", of(true, {})},
        {"alderlake", of(false, {"avx_vnni"})},
        {"haswell", of(false, {})},
    };
}

std::set<std::string> cpu_flags() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        std::set<std::string> flags;
        for (std::string w; words >> w;) flags.insert(w);
        return flags;
    }
    return {};
}

bool runs_here(const Level &level) {
    const std::set<std::string> flags = cpu_flags();
    return std::all_of(level.needs.begin(), level.needs.end(), [&](const std::string &f) { return flags.count(f) > 0; });
}

std::string module_file(const std::string &dir, const std::string &name) {
    return (fs::path(dir) / ("libggml-cpu-" + name + ".so")).string();
}

// The best variant built beside the worker that this machine runs.
std::string expected_variant() {
    for (const Level &level : levels()) {
        if (fs::exists(module_file(TOLVA_GGML_MODULE_DIR, level.name)) && runs_here(level)) return level.name;
    }
    return "";
}

// A module of a level this machine cannot run: a full variant if the build has one, else one that
// keeps only ggml's feature probe. Empty on a machine that runs them all.
std::string unavailable_module() {
    for (const Level &level : levels()) {
        if (runs_here(level)) continue;
        for (const char *dir : {TOLVA_GGML_MODULE_DIR, TOLVA_GGML_PROBE_DIR}) {
            if (fs::exists(module_file(dir, level.name))) return module_file(dir, level.name);
        }
    }
    return "";
}

std::string pcm_request(size_t n) {
    return "{\"cmd\":\"transcribe\",\"samples\":" + std::to_string(n) + "}\n" + std::string(n * 4, '\0');
}

// A build for other machines has the AVX2 floor among its variants; a build for this machine alone
// ("host") has only the best of the five built levels that it runs.
TEST(CpuVariants, TheBuildPlacesItsVariantsBesideTheWorker) {
    EXPECT_EQ(fs::path(TOLVA_GGML_MODULE_DIR), fs::path(TOLVA_WORKER_PATH).parent_path());
    std::vector<std::string> built;
    std::istringstream names(TOLVA_GGML_CPU_MODULES);
    for (std::string name; std::getline(names, name, ',');) built.push_back(name);
    for (const std::string &name : built) EXPECT_TRUE(fs::exists(module_file(TOLVA_GGML_MODULE_DIR, name))) << name;
    const std::string best = expected_variant();
    ASSERT_FALSE(best.empty()) << "this machine runs none of the variants built";
    if (std::string(TOLVA_GGML_CPU_VARIANTS) != "host") {
        EXPECT_NE(std::find(built.begin(), built.end(), "haswell"), built.end());
        return;
    }
    EXPECT_EQ(built, std::vector<std::string>{best});
    const std::set<std::string> buildable = {"cooperlake", "cascadelake", "skylakex", "alderlake", "haswell"};
    for (const Level &level : levels()) {
        if (level.name == best) break;
        if (buildable.count(level.name)) {
            EXPECT_FALSE(runs_here(level)) << level.name << " ranks above " << best;
        }
    }
}

TEST(CpuVariants, TheEngineTakesTheBestVariantAndLogsIt) {
    const std::string want = expected_variant();
    ASSERT_FALSE(want.empty());
    tolva::test::LogCapture log;
    ASSERT_GT(transcribe_device_count(), 0);
    EXPECT_TRUE(log.contains(TRANSCRIBE_LOG_INFO, "transcribe: CPU backend variant " + want + " loaded from " +
                                                      fs::weakly_canonical(module_file(TOLVA_GGML_MODULE_DIR, want)).string()))
        << "no line naming the variant";

    // Exactly one CPU device, and its code is the expected module's.
    size_t cpus = 0;
    for (int i = 0; i < transcribe_device_count(); ++i) {
        auto dev = reinterpret_cast<ggml_backend_dev_t>(transcribe_device_get(i));
        if (ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) continue;
        ++cpus;
        Dl_info info{};
        ASSERT_NE(dladdr(reinterpret_cast<const void *>(ggml_backend_dev_backend_reg(dev)), &info), 0);
        EXPECT_EQ(fs::path(info.dli_fname).filename().string(), "libggml-cpu-" + want + ".so");
    }
    EXPECT_EQ(cpus, 1u);
}

// The worker as the README builds it: it loads a model, transcribes, and has exactly the expected
// variant mapped, whatever the environment asks for.
TEST(CpuVariants, TheWorkerRunsOnTheBestVariantAndARequestForAnotherFallsBack) {
    const std::string want = expected_variant();
    ASSERT_FALSE(want.empty());
    const std::string unavailable = unavailable_module();
    tolva::test::TempDir dir;
    const std::string model = dir.file("m.gguf");
    const std::string word = tolva::test::cohere_v2::write_known_text_model(model);
    ASSERT_FALSE(word.empty());

    struct Case {
        const char *what;
        Env env;
    };
    std::vector<Case> cases = {
        {"no request", {}},
        // A GPU kind this machine has no backend for.
        {"TRANSCRIBE_BACKENDS=cuda", {{"TRANSCRIBE_BACKENDS", "cuda"}}},
    };
    if (!unavailable.empty()) {
        // A module of a level this machine lacks, named through ggml's own variable: its probe refuses
        // it. With a mask that leaves out "other" it is not even opened.
        cases.push_back({"GGML_BACKEND_PATH", {{"GGML_BACKEND_PATH", unavailable}}});
        cases.push_back(
            {"GGML_BACKEND_PATH, mask cpu", {{"GGML_BACKEND_PATH", unavailable}, {"TRANSCRIBE_BACKENDS", "cpu"}}});
    }
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.env.emplace_back("OMP_THREAD_LIMIT", "1");
        c.env.emplace_back("OPENBLAS_NUM_THREADS", "1");
        tolva::test::LineProcess worker(TOLVA_WORKER_PATH, c.env);
        ASSERT_TRUE(worker.write("{\"cmd\":\"load\",\"model\":\"" + model + "\",\"mode\":\"clean\",\"language\":\"en\"}\n"));
        ASSERT_EQ(worker.read_line(), "{\"ok\":true}");
        EXPECT_EQ(tolva::test::mapped_files(worker.pid(), "libggml-cpu"),
                  std::set<std::string>{fs::weakly_canonical(module_file(TOLVA_GGML_MODULE_DIR, want)).string()});
        ASSERT_TRUE(worker.write(pcm_request(8000)));
        EXPECT_EQ(worker.read_line(), "{\"ok\":true,\"text\":\"" + word + "\"}");
        ASSERT_TRUE(worker.write("{\"cmd\":\"quit\"}\n"));
        EXPECT_EQ(worker.read_line(), "{\"ok\":true}");
        EXPECT_EQ(worker.finish(), 0);
    }
}

// libgomp, which comes with the CPU module, reads how long a waiting compute thread spins as it is
// loaded. A worker started as a shell starts it (none of OpenMP's variables set) spins 30,000 rounds,
// not libgomp's 300,000, before it sleeps. A setting of the person's own is kept. OMP_DISPLAY_ENV
// makes libgomp print what it took.
TEST(CpuVariants, TheWorkersWaitingComputeThreadsSpinBriefly) {
    tolva::test::TempDir dir;
    const std::string model = dir.file("m.gguf");
    ASSERT_FALSE(tolva::test::cohere_v2::write_known_text_model(model).empty());
    // This test program's own engine set the spin count in its environment, which the worker inherits.
    const std::pair<const char *, std::string> kept[] = {{"GOMP_SPINCOUNT", ""}, {"OMP_WAIT_POLICY", ""}};
    std::vector<std::pair<std::string, std::string>> restore;
    for (const auto &k : kept) {
        if (const char *v = std::getenv(k.first)) restore.emplace_back(k.first, v);
        unsetenv(k.first);
    }
    struct Case {
        const char *what;
        Env env;
        const char *shown;
    };
    const Case cases[] = {
        {"nothing set", {}, "GOMP_SPINCOUNT = '30000'"},
        {"GOMP_SPINCOUNT=77", {{"GOMP_SPINCOUNT", "77"}}, "GOMP_SPINCOUNT = '77'"},
        {"OMP_WAIT_POLICY=active", {{"OMP_WAIT_POLICY", "active"}}, "GOMP_SPINCOUNT = '30000000000'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Env env = c.env;
        env.emplace_back("OMP_DISPLAY_ENV", "verbose");
        const auto r = tolva::test::run_process(
            TOLVA_WORKER_PATH, {}, "{\"cmd\":\"load\",\"model\":\"" + model + "\"}\n{\"cmd\":\"quit\"}\n", env);
        EXPECT_EQ(r.out, "{\"ok\":true}\n{\"ok\":true}\n");
        EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
    for (const auto &[name, value] : restore) setenv(name.c_str(), value.c_str(), 1);
}

} // namespace
