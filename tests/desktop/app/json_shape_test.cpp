// JSON read as far as its reader looks: what is kept, what is passed over, how repeated keys are
// taken, and what a document of any shape costs.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/json_shape.h"
#include "json_lists.h"
#include "peak_memory.h"

namespace tolva {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const JsonShape kValue = JsonShape::value();

// {"a": value, "o": {"b": value}, "l": [{"c": value}]}
JsonShape sample_shape() {
    return JsonShape::object({{"a", kValue},
                              {"o", JsonShape::object({{"b", kValue}})},
                              {"l", JsonShape::list(JsonShape::object({{"c", kValue}}))}});
}

TEST(JsonShape, KeepsTheNamedMembersAndPassesOverTheRest) {
    struct Case {
        const char *text;
        const char *kept; // the result as compact JSON, or "" when the read fails
    };
    const Case cases[] = {
        {R"({"a":1,"z":2})", R"({"a":1})"},
        {R"( {"a":"t","o":{"b":true,"x":[1,{"y":2}]},"l":[{"c":null,"d":4},{"e":5}]} )",
         R"({"a":"t","l":[{"c":null},{}],"o":{"b":true}})"},
        // A value the reader expects, given as a container, is kept empty: its type still shows.
        {R"({"a":[1,2,{"x":3}],"o":{"b":{"c":[]}}})", R"({"a":[],"o":{"b":{}}})"},
        // An object or list where the other is expected is kept empty too.
        {R"({"o":[{"b":1}],"l":{"c":1}})", R"({"l":{},"o":[]})"},
        // Scalars stand where containers are expected, as they are.
        {R"({"o":5,"l":"x"})", R"({"l":"x","o":5})"},
        // Numbers keep their kind: unsigned, negative, with a fraction.
        {R"({"a":18446744073709551615,"l":[{"c":-3},{"c":2.5}]})", R"({"a":18446744073709551615,"l":[{"c":-3},{"c":2.5}]})"},
        // Any value at the top; passed-over members of any depth.
        {"[1,2]", "[]"},
        {"7", "7"},
        {R"({"x":[[[[{"y":[[[]]]}]]]],"a":0})", R"({"a":0})"},
        // Not one JSON value, or more than one.
        {"", ""},
        {R"({"a":1} x)", ""},
        {R"({"a":1}{})", ""},
        {R"({"a":1,})", ""},
        {R"({"x":[1,2})", ""},
        {"{\"a\":\"\xff\"}", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string reason;
        const auto kept = read_json_shape(c.text, sample_shape(), RepeatedKeys::RefusedAnywhere, &reason);
        if (std::string(c.kept).empty()) {
            EXPECT_FALSE(kept) << kept->dump();
            EXPECT_NE(reason, "") << "a failed read says why";
        } else {
            ASSERT_TRUE(kept) << reason;
            EXPECT_EQ(kept->dump(), c.kept);
        }
    }
}

TEST(JsonShape, RepeatedKeysAreTakenAsTheReaderSays) {
    struct Case {
        const char *text;
        // The result under RefusedAnywhere, RefusedWhereKept and LastCounts; "" for a refusal.
        const char *anywhere, *where_kept, *last_counts;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", "", "", R"({"a":2})"},
        {R"({"o":{"b":1,"b":2}})", "", "", R"({"o":{"b":2}})"},
        {R"({"o":{"b":1},"o":{"x":1}})", "", "", R"({"o":{}})"},
        // Keys the reader passes over: only the strictest reading looks at them.
        {R"({"z":1,"z":2,"a":3})", "", R"({"a":3})", R"({"a":3})"},
        {R"({"o":{"y":1,"y":2}})", "", R"({"o":{}})", R"({"o":{}})"},
        {R"({"x":[{"k":1},{"k":2,"j":0,"k":3}]})", "", "{}", "{}"},
        {R"({"x":{"p":{"q":1,"r":2},"q":{"q":1}}})", "{}", "{}", "{}"},
        // The same name in two objects, or in an object and the one inside it, is no repetition.
        {R"({"l":[{"c":1},{"c":2}],"a":{"a":0}})", R"({"a":{},"l":[{"c":1},{"c":2}]})",
         R"({"a":{},"l":[{"c":1},{"c":2}]})", R"({"a":{},"l":[{"c":1},{"c":2}]})"},
        // Escapes are compared as the keys they spell.
        {R"({"\u0061":1,"a":2})", "", "", R"({"a":2})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const std::pair<RepeatedKeys, const char *> modes[] = {{RepeatedKeys::RefusedAnywhere, c.anywhere},
                                                               {RepeatedKeys::RefusedWhereKept, c.where_kept},
                                                               {RepeatedKeys::LastCounts, c.last_counts}};
        for (const auto &[mode, expected] : modes) {
            SCOPED_TRACE(static_cast<int>(mode));
            std::string reason;
            const auto kept = read_json_shape(c.text, sample_shape(), mode, &reason);
            if (std::string(expected).empty()) {
                EXPECT_FALSE(kept);
                EXPECT_TRUE(reason.starts_with("duplicate field `")) << reason;
            } else {
                ASSERT_TRUE(kept) << reason;
                EXPECT_EQ(kept->dump(), expected);
            }
        }
    }
    std::string reason;
    EXPECT_FALSE(read_json_shape(R"({"x":{"k":1,"j":2,"k":3}})", kValue, RepeatedKeys::RefusedAnywhere, &reason));
    EXPECT_EQ(reason, "duplicate field `k`");
}

TEST(JsonShape, EachElementIsHandedOverAsItIsReadAndNotKept) {
    std::vector<std::string> taken;
    int lists = 0;
    const JsonShape shape = JsonShape::object({{"w", JsonShape::each(
                                                         JsonShape::object({{"t", kValue}}),
                                                         [&taken](json &element) {
                                                             taken.push_back(element.dump());
                                                             return element != json(false);
                                                         },
                                                         [&lists] { ++lists; })}});
    auto kept = read_json_shape(R"({"w":[{"t":1,"u":2},7,[3],{"t":{"v":1}}],"x":[{"t":9}]})", shape,
                                RepeatedKeys::RefusedAnywhere);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->dump(), R"({"w":[]})");
    EXPECT_EQ(taken, (std::vector<std::string>{R"({"t":1})", "7", "[]", R"({"t":{}})"}));
    EXPECT_EQ(lists, 1);

    // A refused element ends the read there: nothing after it is handed over.
    taken.clear();
    std::string reason = "untouched";
    EXPECT_FALSE(read_json_shape(R"({"w":[1,false,2]})", shape, RepeatedKeys::RefusedAnywhere, &reason));
    EXPECT_EQ(taken, (std::vector<std::string>{"1", "false"}));
    EXPECT_EQ(reason, "untouched") << "the taker says why, not the reader";

    // Each list that opens is announced, so a later list of the same name can start afresh.
    taken.clear();
    lists = 0;
    kept = read_json_shape(R"({"w":[1],"w":[2,3]})", shape, RepeatedKeys::LastCounts);
    ASSERT_TRUE(kept);
    EXPECT_EQ(lists, 2);
    EXPECT_EQ(taken, (std::vector<std::string>{"1", "2", "3"}));
}

// The cost of a document is what is kept: lists of many small values, deep nesting and objects of
// many keys, all passed over, in little time and a small multiple of the text. The parser itself
// holds the raw text of a run of brackets until the next value (for its error messages), some three
// times the run while that buffer grows; the open objects' keys, kept to find a repeated one, cost
// less than their text.
TEST(JsonShape, WhatIsPassedOverCostsLittleTimeAndMemory) {
    struct Case {
        const char *what;
        std::string text;
        JsonShape shape;
    };
    constexpr std::size_t kBytes = std::size_t{8} << 20;
    const Case cases[] = {
        {"a list of empty objects", test::json_list(R"({"a":1,"x":[)", "{}", "]}", kBytes / 3), sample_shape()},
        {"a list of numbers", test::json_list(R"({"a":1,"x":[)", "0", "]}", kBytes / 2), sample_shape()},
        {"lists within lists", std::string(R"({"a":1,"x":)") + std::string(kBytes / 2, '[') +
                                   std::string(kBytes / 2, ']') + "}",
         sample_shape()},
        {"objects within objects", [] {
             std::string text = R"({"a":1,"x":)";
             for (std::size_t i = 0; i < kBytes / 6; ++i) text += R"({"k":)";
             text += "0";
             text += std::string(kBytes / 6, '}');
             return text + "}";
         }(),
         sample_shape()},
        {"an object of many keys", [] {
             std::string text = R"({"a":1,"x":{)";
             for (std::size_t i = 0; text.size() < kBytes; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
             return text + "}}";
         }(),
         sample_shape()},
        {"elements handed over one by one", test::json_list(R"({"w":[)", R"({"t":1})", "]}", kBytes / 8),
         JsonShape::object({{"w", JsonShape::each(JsonShape::object({{"t", kValue}}), [](json &) { return true; })}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto started = std::chrono::steady_clock::now();
        const auto kept = read_json_shape(c.text, c.shape, RepeatedKeys::RefusedAnywhere);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(kept);
        const auto growth = tolva::test::peak_memory_growth([&] {
            if (!read_json_shape(c.text, c.shape, RepeatedKeys::RefusedAnywhere)) std::abort();
        });
        ASSERT_TRUE(growth) << "the peak memory cannot be measured here";
        std::cout << c.what << ": " << (c.text.size() >> 20) << " MiB read in "
                  << std::chrono::duration<double>(took).count() << " s, peak " << (*growth >> 20) << " MiB\n";
        EXPECT_LT(*growth, c.text.size() * 7 / 2);
        EXPECT_LT(took, 20s) << "a read in time in step with the text takes a second or two here";
    }
}

// 160,000 empty objects in one list, passed over or kept, under every rule for repeated keys.
TEST(JsonShape, ManyEmptyObjectsInOneListAreReadInLinearTime) {
    for (const char *head : {R"({"a":1,"x":[)", R"({"a":1,"l":[)"}) {
        const std::string text = test::json_list(head, "{}", "]}", 160'000);
        for (const auto repeat : {RepeatedKeys::RefusedAnywhere, RepeatedKeys::RefusedWhereKept, RepeatedKeys::LastCounts}) {
            SCOPED_TRACE(std::string(head) + " " + std::to_string(static_cast<int>(repeat)));
            const auto started = std::chrono::steady_clock::now();
            const auto kept = read_json_shape(text, sample_shape(), repeat);
            EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
            ASSERT_TRUE(kept);
            EXPECT_EQ(kept->contains("l") ? (*kept)["l"].size() : 160'000u, 160'000u);
        }
    }
}

} // namespace
} // namespace tolva
