// Picked files and folders read into attachment records, on trees the tests build: what is kept,
// what is left out and how it is counted, and the summary line.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "jam/attachments.h"

namespace tolva::test {
namespace {

namespace fs = std::filesystem;
using jam::AttachmentScan;

void write_bytes(const fs::path &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

struct TreeFile {
    std::string rel;
    std::string bytes;
};

// Writes the files below `root`, making folders on the way.
void build_tree(const fs::path &root, const std::vector<TreeFile> &files) {
    for (const auto &file : files) {
        const fs::path path = root / file.rel;
        fs::create_directories(path.parent_path());
        write_bytes(path, file.bytes);
    }
}

AttachmentScan scan(const fs::path &root, const std::vector<std::string> &picked) {
    std::vector<std::string> paths;
    for (const auto &rel : picked) paths.push_back((root / rel).string());
    return jam::scan_attachments(paths, nullptr);
}

std::vector<std::string> paths_of(const AttachmentScan &s) {
    std::vector<std::string> out;
    for (const auto &item : s.items) out.push_back(item.path);
    return out;
}

const std::string kPrivateKey = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA0Z3VS5JJcds3xfn\n-----END RSA PRIVATE KEY-----\n";
const std::string kCertificate = "-----BEGIN CERTIFICATE-----\nMIIDdzCCAl+gAwIBAgIEAgAAuTANBgkq\n-----END CERTIFICATE-----\n";

std::string with_zero_at(std::size_t at, std::size_t length) {
    std::string bytes(length, 'a');
    bytes[at] = '\0';
    return bytes;
}

std::string repeated(const std::string &piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(AttachmentScan, TreesGiveTheirRecordsAndSummary) {
    struct Case {
        const char *what;
        std::vector<TreeFile> files;
        std::vector<std::string> picked;
        std::vector<std::string> records;
        std::optional<std::string> summary;
    };
    const std::vector<Case> cases = {
        {"secret-looking names are counted, the example env file is kept",
         {{"proj/.env", "A=1"}, {"proj/.env.example", "A="}, {"proj/server.PEM", "x"}, {"proj/id_rsa.pub", "ssh-rsa"},
          {"proj/notes.md", "notes"}},
         {"proj"},
         {"proj/.env.example", "proj/notes.md"},
         "3 secret files skipped"},
        {"a picked tool folder counts as one skipped file",
         {{"node_modules/a.js", "x"}},
         {"node_modules"},
         {},
         "1 file skipped"},
        {"a tool folder inside a pick is passed over silently",
         {{"app/node_modules/a.js", "x"}, {"app/Build/b.js", "x"}, {"app/main.js", "m"}},
         {"app"},
         {"app/main.js"},
         std::nullopt},
        {"a private key in the text is a secret, a certificate is not",
         {{"keys/key.txt", "config\n" + kPrivateKey}, {"keys/cert.txt", kCertificate}},
         {"keys"},
         {"keys/cert.txt"},
         "1 secret file skipped"},
        {"entries come in the byte order of their names",
         {{"ord/b.txt", "b"}, {"ord/B.txt", "B"}, {"ord/a.txt", "a"}, {"ord/\xc3\xa9.txt", "e"}, {"ord/_.txt", "_"}},
         {"ord"},
         {"ord/B.txt", "ord/_.txt", "ord/a.txt", "ord/b.txt", "ord/\xc3\xa9.txt"},
         std::nullopt},
        {"a zero byte in the first 8,192 bytes makes a file binary, a later one does not",
         {{"z/early.txt", with_zero_at(8191, 9000)}, {"z/late.txt", with_zero_at(8192, 9000)}},
         {"z"},
         {"z/late.txt"},
         "1 binary file skipped"},
        {"bytes that are not UTF-8 are binary",
         {{"l/latin1.txt", "caf\xe9"}, {"l/ok.txt", "caf\xc3\xa9"}},
         {"l"},
         {"l/ok.txt"},
         "1 binary file skipped"},
        {"files and folders picked together, a repeated display path dropped silently",
         {{"one/f.txt", "1"}, {"two/f.txt", "2"}, {"dir/x.txt", "x"}},
         {"one/f.txt", "dir", "two/f.txt"},
         {"f.txt", "dir/x.txt"},
         std::nullopt},
        {"folders at depth 8 are not read",
         {{"deep/1/2/3/4/5/6/7/f.txt", "kept"}, {"deep/1/2/3/4/5/6/7/8/g.txt", "too deep"}},
         {"deep"},
         {"deep/1/2/3/4/5/6/7/f.txt"},
         "limit reached (60 files max)"},
        {"a missing pick counts as a skipped file", {}, {"gone.txt"}, {}, "1 file skipped"},
    };
    for (const auto &c : cases) {
        TempDir dir;
        build_tree(dir.path(), c.files);
        const AttachmentScan s = scan(dir.path(), c.picked);
        EXPECT_EQ(paths_of(s), c.records) << c.what;
        EXPECT_EQ(s.summary, c.summary) << c.what;
    }
}

TEST(AttachmentScan, RecordsCarryTheirRootTextBytesAndWords) {
    TempDir dir;
    build_tree(dir.path(), {{"notes/a/one.md", "caf\xc3\xa9 au lait\n"}});
    const AttachmentScan s = scan(dir.path(), {"notes"});
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0], (jam::AttachmentRecord{"notes/a/one.md", "caf\xc3\xa9 au lait\n", "notes", 14, 3}));
}

TEST(AttachmentScan, LongTextsAreCutByCharactersAndTheTotalIsBounded) {
    TempDir dir;
    // Two bytes a character: the cut counts characters, not bytes.
    build_tree(dir.path(), {{"long.txt", repeated("\xc3\xa9", 300'000)}});
    AttachmentScan s = scan(dir.path(), {"long.txt"});
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.items[0].bytes, 400'000u);
    EXPECT_EQ(s.items[0].text, repeated("\xc3\xa9", 200'000));
    EXPECT_EQ(s.summary, "some content trimmed to fit");

    // Eight files of 200,000 characters: seven whole, the eighth cut to the 100,000 left, the ninth
    // over the limit.
    std::vector<TreeFile> files;
    for (int i = 1; i <= 9; ++i) files.push_back({"big/" + std::to_string(i) + ".txt", std::string(200'000, 'x')});
    build_tree(dir.path(), files);
    s = scan(dir.path(), {"big"});
    ASSERT_EQ(s.items.size(), 8u);
    EXPECT_EQ(s.items[7].text.size(), 100'000u);
    EXPECT_EQ(s.chars, 1'500'000u);
    EXPECT_EQ(s.summary, "limit reached (60 files max)");
}

TEST(AttachmentScan, TheSixtyFirstFileIsNotRead) {
    TempDir dir;
    std::vector<TreeFile> files;
    for (int i = 0; i < 61; ++i) files.push_back({"many/" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "t"});
    build_tree(dir.path(), files);
    const AttachmentScan s = scan(dir.path(), {"many"});
    ASSERT_EQ(s.items.size(), 60u);
    EXPECT_EQ(s.items.back().path, "many/59.txt");
    EXPECT_EQ(s.limit, 1u);
    EXPECT_EQ(s.summary, "limit reached (60 files max)");
}

TEST(AttachmentScan, AReadStoppedInsideACharacterIsStillText) {
    TempDir dir;
    // The 4 MiB read ends in the middle of a two-byte character.
    std::string text(jam::kAttachReadBytes - 1, 'a');
    text += "\xc3\xa9 tail";
    build_tree(dir.path(), {{"huge.txt", text}});
    const AttachmentScan s = scan(dir.path(), {"huge.txt"});
    ASSERT_EQ(s.items.size(), 1u);
    EXPECT_EQ(s.binary, 0u);
    EXPECT_EQ(s.items[0].text.size(), 200'000u);
}

TEST(AttachmentScan, LinksFifosAndNamesThatAreNotUtf8) {
    TempDir dir;
    build_tree(dir.path(), {{"real/file.txt", "real"}, {"proj/kept.txt", "kept"}});
    const fs::path proj = dir.path() / "proj";
    fs::create_symlink(dir.path() / "real/file.txt", proj / "link.txt");
    fs::create_directory_symlink(dir.path() / "real", proj / "linked_dir");
    ASSERT_EQ(::mkfifo((proj / "pipe").c_str(), 0600), 0);
    write_bytes(proj / "bad\xff.txt", "not listed");
    fs::create_symlink(dir.path() / "real", dir.path() / "picked_link");
    write_bytes(dir.path() / "bad\xfe.txt", "picked with a broken name");

    // A FIFO is passed over inside a walk, and skipped when picked itself; nothing waits on it.
    auto done = std::async(std::launch::async, [&] {
        return scan(dir.path(), {"proj", "picked_link", "bad\xfe.txt", "proj/pipe"});
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the scan blocked";
    const AttachmentScan s = done.get();
    EXPECT_EQ(paths_of(s), std::vector<std::string>{"proj/kept.txt"});
    EXPECT_EQ(s.symlinks, 3u);
    EXPECT_EQ(s.skipped, 5u) << "three links, the broken name and the picked FIFO";
    EXPECT_EQ(s.summary, "3 symlinks skipped");

    // Reading a FIFO as a file refuses it as not regular, without blocking.
    AttachmentScan direct;
    jam::add_attachment_file(direct, proj / "pipe", "pipe", "pipe", nullptr);
    EXPECT_EQ(direct.symlinks, 1u);
    EXPECT_TRUE(direct.items.empty());
}

TEST(AttachmentRules, PathsNamesAndSummaries) {
    struct PathCase {
        const char *in;
        const char *out;
    };
    for (const auto &c : std::vector<PathCase>{{"  a/b ", "a/b"}, {"a\\b//c", "a/b/c"}, {"./a/../b/.", "a/b"},
                                               {"..", ""}, {" / ", ""}, {"a/ b /c", "a/ b /c"}})
        EXPECT_EQ(jam::normalize_rel_path(c.in), c.out) << c.in;

    for (const char *name : {".env", ".env.local", ".npmrc", ".netrc", ".pypirc", "a.pem", "b.key", "c.p12", "d.pfx",
                             "e.jks", "id_rsa", "id_ed25519.pub", "aws_credentials.txt", "my-secret.md"})
        EXPECT_TRUE(jam::is_secret_name(name)) << name;
    for (const char *name : {".env.example", "env", "notes.md", "key.txt", "pem.txt", "ssh_id_rsa"})
        EXPECT_FALSE(jam::is_secret_name(name)) << name;

    EXPECT_TRUE(jam::is_skipped_dir("Node_Modules"));
    EXPECT_TRUE(jam::is_skipped_dir(".GIT"));
    EXPECT_FALSE(jam::is_skipped_dir("src"));

    struct SummaryCase {
        std::uint64_t secret, binary, symlinks, limit, skipped;
        bool trimmed;
        std::optional<std::string> summary;
    };
    const std::vector<SummaryCase> summaries = {
        {0, 0, 0, 0, 0, false, std::nullopt},
        {1, 2, 1, 0, 4, false, "1 secret file skipped \u00B7 2 binary files skipped \u00B7 1 symlink skipped"},
        {0, 1, 2, 1, 4, true, "1 binary file skipped \u00B7 2 symlinks skipped \u00B7 limit reached (60 files max)"},
        {0, 0, 0, 0, 2, true, "some content trimmed to fit"},
        {0, 0, 0, 0, 2, false, "2 files skipped"},
    };
    for (const auto &c : summaries)
        EXPECT_EQ(jam::attachment_summary(c.secret, c.binary, c.symlinks, c.limit, c.skipped, c.trimmed), c.summary);
}

} // namespace
} // namespace tolva::test
