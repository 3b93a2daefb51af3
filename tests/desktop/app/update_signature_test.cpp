// Update signatures made by the minisign tool at test time: only a signature by the configured key,
// over these bytes, with a signed trusted comment naming this version, lets a package through.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/atomic_file.h"
#include "updates/update_signature.h"
#include "minisign_signer.h"
#include "temp_dir.h"

namespace tolva::test {
namespace {

// Replaces the bytes of one base64 line of a .minisig text after decoding it.
std::string edit_line(const std::string &minisig, std::size_t line, const std::function<void(std::string &)> &edit) {
    // The line index counts from zero: in a .minisig text, 1 holds the algorithm, key id and
    // signature, and 3 the global signature that also covers the trusted comment. The other lines
    // go back untouched, so a case breaks one field and keeps the shape of the file.
    auto lines = split_lines(minisig);
    std::string bytes = from_base64(lines[line]);
    edit(bytes);
    lines[line] = to_base64(bytes);
    return join_lines(lines);
}

TEST(UpdateSignature, OnlyAWholeSignatureByThisKeyForThisVersionPasses) {
    // sodium_init answers 1 when the library is already set up, so only a negative result is a
    // failure.
    ASSERT_GE(sodium_init(), 0);
    Signer ours("ours"), theirs("theirs");
    auto key = read_minisign_key(ours.configured_key());
    ASSERT_TRUE(key.has_value()) << key.error();
    // The space ends the second hex escape; a hex digit right after it would be read as part of
    // the escape.
    const std::string package = "\x1f\x8b package bytes";
    const std::string version = "1.4.0";
    const std::string comment = "timestamp:1700000000\tversion:1.4.0";

    struct Case {
        const char *name;
        std::function<std::string()> signature; // the manifest's value
        std::string package;
        bool passes;
    };
    // Index 3 is the first letter after the two escaped bytes and the space, so the length stays
    // the same and one byte differs.
    const std::string flipped = std::string(package).replace(3, 1, "P");
    const Case cases[] = {
        {"good, prehashed", [&] { return to_base64(ours.sign(package, comment, false)); }, package, true},
        {"good, legacy", [&] { return to_base64(ours.sign(package, comment, true)); }, package, true},
        {"version as the only field", [&] { return to_base64(ours.sign(package, "version:1.4.0", false)); }, package, true},
        {"a flipped package byte, prehashed", [&] { return to_base64(ours.sign(package, comment, false)); }, flipped, false},
        {"a flipped package byte, legacy", [&] { return to_base64(ours.sign(package, comment, true)); }, flipped, false},
        {"another key", [&] { return to_base64(theirs.sign(package, comment, false)); }, package, false},
        {"another key with our key id",
         [&] {
             // After decoding, bytes 0 and 1 name the algorithm, 2 to 9 are the key id and the key
             // follows. With our id copied in, the id no longer gives the foreign signature away
             // and only the check against the key can refuse it.
             auto ours_id = from_base64(split_lines(read_file(ours.pub()))[1]).substr(2, 8);
             return to_base64(edit_line(theirs.sign(package, comment, false), 1,
                                        [&](std::string &b) { b.replace(2, 8, ours_id); }));
         },
         package, false},
        {"broken global signature",
         [&] { return to_base64(edit_line(ours.sign(package, comment, false), 3, [](std::string &b) { b[5] ^= 1; })); },
         package, false},
        {"trusted comment changed after signing",
         [&] {
             // The comment is signed for 1.3.0 and then rewritten to name the wanted version, so
             // its text matches and the refusal has to come from the global signature.
             auto lines = split_lines(ours.sign(package, "version:1.3.0", false));
             lines[2] = "trusted comment: version:1.4.0";
             return to_base64(join_lines(lines));
         },
         package, false},
        {"no version in the trusted comment", [&] { return to_base64(ours.sign(package, "timestamp:1", false)); }, package,
         false},
        {"another version", [&] { return to_base64(ours.sign(package, "version:1.4.01", false)); }, package, false},
        {"version only as a prefix", [&] { return to_base64(ours.sign(package, "version:1.4", false)); }, package, false},
        {"unknown algorithm",
         [&] { return to_base64(edit_line(ours.sign(package, comment, false), 1, [](std::string &b) { b[1] = 'X'; })); },
         package, false},
        {"legacy bytes relabelled as prehashed",
         [&] { return to_base64(edit_line(ours.sign(package, comment, true), 1, [](std::string &b) { b[1] = 'D'; })); },
         package, false},
        {"bad base64", [] { return std::string("not base64 at all!"); }, package, false},
        {"the file text, not base64", [&] { return ours.sign(package, comment, false); }, package, false},
        {"a truncated signature file",
         [&] {
             // The shortened text is still wrapped in valid base64, so the refusal has to come
             // from reading the lines inside.
             auto lines = split_lines(ours.sign(package, comment, false));
             lines.pop_back();
             return to_base64(join_lines(lines));
         },
         package, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Key and wanted version are the same for each case. Against 1.4.0, the case 1.4.01 starts
        // with the wanted text and 1.4 is the start of it, so a prefix match in either direction
        // would let one through.
        auto verdict = verify_package(c.package, c.signature(), *key, version);
        EXPECT_EQ(verdict.has_value(), c.passes) << (verdict ? "passed" : verdict.error());
    }
}

TEST(UpdateSignature, TheKeyIsReadFromItsFileTextOrItsBareLine) {
    Signer ours("ours");
    const std::string file_text = read_file(ours.pub());
    const std::string bare_line = split_lines(file_text)[1];
    auto from_file = read_minisign_key(to_base64(file_text));
    ASSERT_TRUE(from_file.has_value());
    for (const std::string &line : {bare_line, to_base64(bare_line)}) {
        SCOPED_TRACE(line);
        auto from_line = read_minisign_key(line);
        ASSERT_TRUE(from_line.has_value());
        EXPECT_EQ(from_file->id, from_line->id);
        EXPECT_EQ(from_file->key, from_line->key);
    }

    // A minisign public key is 42 bytes, 2 of algorithm, 8 of id and 32 of key, or 56 base64
    // characters. AAAA gives 3 bytes and the 40 characters give 30, so these decode and still have
    // to be refused for their length.
    for (const std::string &bad : {std::string(""), std::string("%%%"), to_base64("untrusted comment: x\nAAAA\n"),
                                  to_base64("untrusted comment: x\n" + bare_line.substr(0, 40)), bare_line.substr(0, 40)}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(read_minisign_key(bad).has_value());
    }
}

} // namespace
} // namespace tolva::test
