// One pick as a person would make it: a 60-page PDF and a folder of 60 text files holding 1.5
// million characters in all, read into attachment records (the PDF first, so that it is read before
// the limits close the pick). The PDF's own read is measured
// apart, against its bound of 2 whole seconds.
#include <benchmark/benchmark.h>

#include <fstream>

#include "pdf_writer.h"
#include "platform/pdf_text.h"
#include "temp_dir.h"
#include "jam/attachments.h"

namespace tolva {
namespace {

struct PickTree {
    test::TempDir dir;
    std::string folder;
    std::string pdf;
    std::string pdf_bytes;

    PickTree() {
        folder = (dir.path() / "project").string();
        std::filesystem::create_directories(folder);
        // 25,000 characters a file, 60 files: the store's whole budget.
        std::string text;
        while (text.size() < 25'000) text += "lorem ipsum dolor sit amet\n";
        text.resize(25'000);
        for (int i = 0; i < 60; ++i) std::ofstream(folder + "/file" + std::to_string(100 + i) + ".txt") << text;
        pdf = (dir.path() / "manual.pdf").string();
        test::write_pdf(pdf, test::numbered_pages(60, 300));
        pdf_bytes = test::read_file(pdf);
    }
};

PickTree &tree() {
    static PickTree made;
    return made;
}

void BM_PickSixtyFilesAndAPdf(benchmark::State &state) {
    PickTree &t = tree();
    for (auto _ : state) {
        jam::AttachmentScan scan = jam::scan_attachments({t.pdf, t.folder}, platform::pdf_text);
        // The PDF's text and the files fill the 1.5 million characters between them.
        if (scan.items.empty() || scan.items.front().path != "manual.pdf" || scan.chars != jam::kAttachMaxChars)
            state.SkipWithError("the pick did not read the PDF and fill the store");
        state.counters["records"] = static_cast<double>(scan.items.size());
        benchmark::DoNotOptimize(scan);
    }
}
BENCHMARK(BM_PickSixtyFilesAndAPdf)->Unit(benchmark::kMillisecond);

void BM_PdfTextSixtyPages(benchmark::State &state) {
    PickTree &t = tree();
    for (auto _ : state) {
        auto text = platform::pdf_text(t.pdf_bytes);
        if (!text) state.SkipWithError("the PDF gave no text");
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_PdfTextSixtyPages)->Unit(benchmark::kMillisecond);

} // namespace
} // namespace tolva

BENCHMARK_MAIN();
