// Key material in text: which blocks and tokens are found, where, and how they are blanked out.
#include <gtest/gtest.h>

#include "jam/secrets.h"

namespace tolva::jam {
namespace {

const std::string kAlnum20 = "abcdefghijKLMNOPQRST";
const std::string kUpper16 = "ABCDEFGHIJ234567";

std::vector<std::string> matched(const std::string &text) {
    std::vector<std::string> out;
    for (const auto &m : secret_matches(text)) out.push_back(text.substr(m.begin, m.end - m.begin));
    return out;
}

TEST(SecretScan, WhatCountsAsASecret) {
    const std::string rsa = "-----BEGIN RSA PRIVATE KEY-----\nMIIEow\n-----END RSA PRIVATE KEY-----";
    struct Case {
        const char *what;
        std::string text;
        std::vector<std::string> secrets;
    };
    const Case cases[] = {
        {"plain text", "nothing to see here, sk-short and AKIA", {}},
        {"RSA key block", "before\n" + rsa + "\nafter", {rsa}},
        {"plain private key", "-----BEGIN PRIVATE KEY-----\nab\n-----END PRIVATE KEY-----", {"-----BEGIN PRIVATE KEY-----\nab\n-----END PRIVATE KEY-----"}},
        {"encrypted and OpenSSH keys", "-----BEGIN ENCRYPTED PRIVATE KEY-----x-----END ENCRYPTED PRIVATE KEY----- -----BEGIN OPENSSH PRIVATE KEY-----y",
         {"-----BEGIN ENCRYPTED PRIVATE KEY-----x-----END ENCRYPTED PRIVATE KEY-----", "-----BEGIN OPENSSH PRIVATE KEY-----y"}},
        {"block without end marker runs to the end", "log:\n-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nmore", {"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE\nmore"}},
        {"certificate and public key", "-----BEGIN CERTIFICATE-----\nMII\n-----END CERTIFICATE-----\n-----BEGIN PUBLIC KEY-----\n", {}},
        {"label of 41 bytes", "-----BEGIN " + std::string(41, 'A') + "PRIVATE KEY-----", {}},
        {"label of 40 bytes", "-----BEGIN " + std::string(40, 'A') + "PRIVATE KEY-----",
         {"-----BEGIN " + std::string(40, 'A') + "PRIVATE KEY-----"}},
        {"lower-case label", "-----BEGIN rsa PRIVATE KEY-----", {}},
        {"a bad marker, then a good one", "-----BEGIN CERTIFICATE----- -----BEGIN PRIVATE KEY-----z", {"-----BEGIN PRIVATE KEY-----z"}},
        {"AI service key", "key=sk-proj-" + kAlnum20 + "_x!", {"sk-proj-" + kAlnum20 + "_x"}},
        {"AI service key, 19 letters and digits", "sk-" + kAlnum20.substr(1) + "--__", {}},
        {"AI service key inside a word", "task-" + kAlnum20, {}},
        {"cloud access-key id", "id AKIA" + kUpper16 + ".", {"AKIA" + kUpper16}},
        {"cloud id running on", "AKIA" + kUpper16 + "X", {}},
        {"cloud id preceded by a letter", "XAKIA" + kUpper16, {}},
        {"cloud id with a lower-case letter", "AKIA" + kUpper16.substr(1) + "a", {}},
        {"hosting token", "(ghp_" + kAlnum20 + "99)", {"ghp_" + kAlnum20 + "99"}},
        {"hosting token, 19", "ghp_" + kAlnum20.substr(1) + "  ", {}},
        {"hosting token inside a word", "xghp_" + kAlnum20, {}},
        {"token inside a key block is the block", "-----BEGIN PRIVATE KEY-----\nsk-" + kAlnum20 + "\n-----END PRIVATE KEY----- ghp_" + kAlnum20,
         {"-----BEGIN PRIVATE KEY-----\nsk-" + kAlnum20 + "\n-----END PRIVATE KEY-----", "ghp_" + kAlnum20}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(matched(c.text), c.secrets) << c.what;
        EXPECT_EQ(has_secret_content(c.text), !c.secrets.empty()) << c.what;
    }
}

TEST(SecretScan, RedactionReplacesEachSecretAndCountsThem) {
    struct Case {
        const char *what;
        std::string text;
        std::string redacted;
        std::size_t count;
    };
    const Case cases[] = {
        {"nothing", "plain words", "plain words", 0},
        {"two tokens", "a sk-" + kAlnum20 + " b ghp_" + kAlnum20 + " c", "a [secret removed] b [secret removed] c", 2},
        {"key block without end", "top\n-----BEGIN PRIVATE KEY-----\nMII", "top\n[secret removed]", 1},
        {"a token running into a key block is one secret", "x sk-" + kAlnum20 + "-----BEGIN PRIVATE KEY-----\nMII",
         "x [secret removed]", 1},
        {"secrets side by side", "ghp_" + kAlnum20 + "\nAKIA" + kUpper16 + "\n", "[secret removed]\n[secret removed]\n", 2},
    };
    for (const auto &c : cases) {
        const Redacted r = redact_secrets(c.text);
        EXPECT_EQ(r.text, c.redacted) << c.what;
        EXPECT_EQ(r.count, c.count) << c.what;
        EXPECT_FALSE(has_secret_content(r.text)) << c.what;
    }
}

} // namespace
} // namespace tolva::jam
