// Attached PDF files read through Poppler, on documents the tests write with cairo.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pdf_writer.h"
#include "platform/pdf_text.h"
#include "temp_dir.h"
#include "jam/attachments.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;

jam::AttachmentScan scan_pdf(const fs::path &path) {
    return jam::scan_attachments({path.string()}, platform::pdf_text);
}

TEST(PdfAttachment, PagesAreTrimmedAndJoinedByABlankLine) {
    TempDir dir;
    const fs::path pdf = dir.path() / "two.pdf";
    write_pdf(pdf, {"First page\nsecond line", "", "Third page"});
    const auto text = platform::pdf_text(read_file(pdf));
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "First page\nsecond line\n\nThird page") << "the page without text adds nothing";
}

TEST(PdfAttachment, OnlyTheFirstSixtyPagesAreRead) {
    TempDir dir;
    const fs::path pdf = dir.path() / "long.PDF";
    write_pdf(pdf, numbered_pages(100));
    const jam::AttachmentScan s = scan_pdf(pdf);
    ASSERT_EQ(s.items.size(), 1u);
    const std::string &text = s.items[0].text;
    EXPECT_TRUE(text.starts_with("Page 1\n\nPage 2\n\n"));
    EXPECT_TRUE(text.ends_with("\n\nPage 60")) << text.substr(text.size() - std::min<std::size_t>(text.size(), 40));
    EXPECT_EQ(s.items[0].words, 120u);
}

TEST(PdfAttachment, DocumentsWithoutTextOrTooLargeCountAsBinary) {
    TempDir dir;
    const fs::path drawing = dir.path() / "drawing.pdf";
    write_pdf(drawing, {"", ""});
    const fs::path large = dir.path() / "large.pdf";
    write_pdf(large, {"Readable, but too large"});
    // Sparse: the size is over the limit without writing 25 MiB.
    ASSERT_EQ(::truncate(large.c_str(), static_cast<off_t>(jam::kPdfMaxBytes) + 1), 0);
    const fs::path empty = dir.path() / "empty.pdf";
    std::ofstream(empty).close();
    const fs::path broken = dir.path() / "broken.pdf";
    std::ofstream(broken) << "%PDF-1.4\nnot really\n";

    const jam::AttachmentScan s = jam::scan_attachments(
        {drawing.string(), large.string(), empty.string(), broken.string()}, platform::pdf_text);
    EXPECT_TRUE(s.items.empty());
    EXPECT_EQ(s.binary, 4u);
    EXPECT_EQ(s.summary, "4 binary files skipped");
}

TEST(PdfAttachment, APrivateKeyInTheTextIsASecretAndALinkedPdfALink) {
    TempDir dir;
    const fs::path pdf = dir.path() / "handover.pdf";
    write_pdf(pdf, {"Server notes\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmU\n"
                    "-----END OPENSSH PRIVATE KEY-----"});
    const fs::path folder = dir.path() / "docs";
    fs::create_directory(folder);
    fs::create_symlink(pdf, folder / "link.pdf");
    write_pdf(folder / "ok.pdf", {"Nothing secret"});

    jam::AttachmentScan s = scan_pdf(pdf);
    EXPECT_TRUE(s.items.empty());
    EXPECT_EQ(s.summary, "1 secret file skipped");

    // Read as a file of a picked folder, a link to a PDF fails to open and counts as a link.
    s = jam::AttachmentScan{};
    jam::add_attachment_file(s, folder / "link.pdf", "docs/link.pdf", "docs", platform::pdf_text);
    jam::add_attachment_file(s, folder / "ok.pdf", "docs/ok.pdf", "docs", platform::pdf_text);
    EXPECT_EQ(s.symlinks, 1u);
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].text, "Nothing secret");
}

TEST(PdfAttachment, ArbitraryBytesGiveNoTextRatherThanAFault) {
    for (const std::string &bytes : {std::string("%PDF-"), std::string("%PDF-1.7\n1 0 obj <<>> endobj\ntrailer<<>>"),
                                    std::string(4096, '\0'), std::string("\xff\xfe garbage")})
        EXPECT_FALSE(platform::pdf_text(bytes).has_value());
}

} // namespace
} // namespace tolva::test
