// Keys and signatures made by the minisign tool in a scratch folder, with the base64 the
// configuration and the manifest carry.
#pragma once

#include <gtest/gtest.h>

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "temp_dir.h"

namespace tolva::test {

inline std::string to_base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

inline std::string from_base64(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t length = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char *>(out.data()), out.size(), text.data(), text.size(),
                                nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(length);
    return out;
}

inline std::vector<std::string> split_lines(const std::string &text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) lines.push_back(text.substr(at, end - at));
    if (at < text.size()) lines.push_back(text.substr(at));
    return lines;
}

inline std::string join_lines(const std::vector<std::string> &lines) {
    std::string out;
    for (const auto &line : lines) out += line + "\n";
    return out;
}

// A key pair and signatures made by the minisign tool in a scratch folder.
struct Signer {
    explicit Signer(const std::string &name) : name(name) {
        run("minisign -G -W -f -p " + pub() + " -s " + sec() + " >/dev/null 2>&1");
    }
    std::string pub() const { return dir.file(name + ".pub"); }
    std::string sec() const { return dir.file(name + ".key"); }
    // The configured form of the key: base64 of the public key file's text.
    std::string configured_key() const { return to_base64(read_file(pub())); }
    // The .minisig file's text for `package`.
    std::string sign(const std::string &package, const std::string &trusted, bool legacy) const {
        dir.write("package.tar.gz", package);
        std::remove(dir.file("package.tar.gz.minisig").c_str());
        run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec() + " -t '" + trusted + "' -m " +
            dir.file("package.tar.gz") + " >/dev/null 2>&1");
        return read_file(dir.file("package.tar.gz.minisig"));
    }
    static void run(const std::string &command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

    std::string name;
    TempDir dir;
};

} // namespace tolva::test
