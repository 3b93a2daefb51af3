// JSON text written without a tree: every string and number comes out as the JSON library's dump()
// writes it, bytes that are not UTF-8 are refused at the same byte in the same words, and a text is
// counted exactly before it is written.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/utf8.h"

namespace tolva {
namespace {

using namespace std::string_literals;

// What the JSON library makes of one string value: its text, or the words it refuses it with.
struct LibraryString {
    std::optional<std::string> text;
    std::string error;
};

LibraryString library_string(const std::string &s) {
    try {
        return {nlohmann::json(s).dump(), ""};
    } catch (const nlohmann::json::exception &failure) {
        return {std::nullopt, failure.what()};
    }
}

// Checks one string against the library, written in counting and in writing mode; false on the
// first difference, which the test then names.
bool writes_as_the_library_does(const std::string &s) {
    const auto expected = library_string(s);
    JsonTextWriter counter;
    counter.string(s);
    std::string out;
    JsonTextWriter writer(out);
    writer.string(s);
    if (expected.text) {
        if (!writer.ok() || out != *expected.text || counter.size() != out.size() || !counter.ok()) return false;
        return valid_utf8(s);
    }
    return !writer.ok() && writer.error() == expected.error && counter.error() == expected.error && !valid_utf8(s);
}

std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += static_cast<char>(v);
    return s;
}

std::string hex(const std::string &s) {
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) out += {digits[c >> 4], digits[c & 0xF], ' '};
    return out;
}

// Every string of one and two bytes, and three- and four-byte sequences over the bytes where the
// rules of UTF-8 change, alone and between plain text: escapes, characters that stand as they are,
// and every way a sequence can go wrong (a bad lead byte, a bad second byte after E0, ED, F0 and F4,
// a bad later byte, an end inside a character).
TEST(JsonText, StringsAreWrittenAndRefusedAsTheLibraryDoes) {
    const int edges[] = {0x00, 0x1F, 0x22, 0x5C, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xED, 0xF4, 0xFF};
    std::vector<std::string> cases;
    for (int a = 0; a < 256; ++a) {
        cases.push_back(bytes({a}));
        for (int b = 0; b < 256; ++b) cases.push_back(bytes({a, b}));
        if (a < 0xC0) continue; // only lead bytes begin longer sequences
        for (int b : edges)
            for (int c : edges) {
                cases.push_back(bytes({a, b, c}));
                if (a < 0xF0) continue;
                for (int d : edges) cases.push_back(bytes({a, b, c, d}));
            }
    }
    std::size_t checked = 0;
    for (const auto &sequence : cases) {
        for (const auto &s : {sequence, "a/" + sequence + "\"z"}) {
            ASSERT_TRUE(writes_as_the_library_does(s)) << "differs for the bytes " << hex(s);
            ++checked;
        }
    }
    EXPECT_GT(checked, 300'000u);
    for (const auto &s : {std::string(), std::string("plain text, no escapes"), std::string("Grüße 東京 😀 \u2028"),
                          "\0\x01\b\t\n\f\r\x1b\x1f \"\\/\x7f"s, std::string(100'000, '"')})
        EXPECT_TRUE(writes_as_the_library_does(s)) << hex(s);
}

TEST(JsonText, NumbersArePlainDecimal) {
    for (std::uint64_t n : {std::uint64_t{0}, std::uint64_t{9}, std::uint64_t{10}, std::uint64_t{255},
                            std::uint64_t{86'400'000}, std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
                            std::numeric_limits<std::uint64_t>::max()}) {
        std::string out;
        JsonTextWriter writer(out);
        writer.number(n);
        EXPECT_EQ(out, nlohmann::json(n).dump());
        EXPECT_EQ(writer.size(), out.size());
    }
}

// A text is counted, then written into room of its size; a refusal stops the writer and is answered.
TEST(JsonText, MeasuredTextsAndRefusals) {
    auto write = [](JsonTextWriter &out) {
        out.raw("{\"a\":");
        out.string("x\ny");
        out.raw(",\"b\":[");
        out.number(12);
        out.raw("]}");
    };
    std::string error = "untouched";
    EXPECT_EQ(measured_json_text(write, &error), R"({"a":"x\ny","b":[12]})");
    EXPECT_EQ(error, "untouched");

    auto refused = [](JsonTextWriter &out) {
        out.raw("[");
        out.string("ok");
        out.string("\xe2\x82");
        out.string("\xff");
        out.raw("]");
    };
    EXPECT_FALSE(measured_json_text(refused, &error));
    EXPECT_EQ(error, "[json.exception.type_error.316] incomplete UTF-8 string; last byte: 0x82")
        << "the first refusal is the one answered";
    std::string out;
    JsonTextWriter writer(out);
    refused(writer);
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(out, "[\"ok\"\"") << "the refused string ends at its opening quote, and nothing follows it";
}

} // namespace
} // namespace tolva
