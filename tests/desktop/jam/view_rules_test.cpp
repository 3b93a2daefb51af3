// The Jam conversation view's pure rules: turns and their line, sources pending and placed, chips
// and their generations, and the text helpers behind labels and timing lines.
#include <gtest/gtest.h>

#include "jam/view.h"

namespace tolva::jam {
namespace {

std::vector<std::uint64_t> seqs(const JamView &view) {
    std::vector<std::uint64_t> out;
    for (const auto &t : view.turns) out.push_back(t.seq);
    return out;
}

JamView with_turns(std::uint64_t first, std::uint64_t count) {
    JamView view;
    for (std::uint64_t seq = first; seq < first + count; ++seq) apply_jam_turn(view, "turn", seq, TurnRole::User);
    return view;
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(JamViewRules, TurnsAreKeptInOrderAndUpToFifty) {
    JamView view;
    EXPECT_TRUE(apply_jam_turn(view, "  hello \n  there ", 5, TurnRole::User));
    EXPECT_TRUE(apply_jam_turn(view, "answer", 3, TurnRole::Assistant));
    EXPECT_EQ(seqs(view), (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(view.turns[1].text, "hello there");
    // The same text and role again change nothing; a new text for a seq replaces it.
    EXPECT_FALSE(apply_jam_turn(view, "hello there", 5, TurnRole::User));
    EXPECT_TRUE(apply_jam_turn(view, "hello again", 5, TurnRole::User));
    EXPECT_EQ(view.turns[1].text, "hello again");

    JamView full = with_turns(10, 50);
    const std::string line_before = full.line;
    EXPECT_FALSE(apply_jam_turn(full, "too old", 9, TurnRole::Assistant)) << "older than all 50 kept, below the line";
    EXPECT_EQ(full.turns.size(), 50u);
    EXPECT_EQ(full.turns.front().seq, 10u);
    EXPECT_EQ(full.line, line_before);

    EXPECT_TRUE(apply_jam_turn(full, "newest", 60, TurnRole::Assistant));
    EXPECT_EQ(full.turns.size(), 50u);
    EXPECT_EQ(full.turns.front().seq, 11u) << "the oldest goes";
    EXPECT_EQ(full.turns.back().seq, 60u);
    EXPECT_EQ(full.line, "newest");
}

TEST(JamViewRules, TurnOlderThanTheKeptOnesStillMovesTheLine) {
    JamView view = with_turns(10, 50);
    view.line_seq = 0; // as if the line came from an earlier turn
    view.line = "old";
    EXPECT_TRUE(apply_jam_turn(view, "late words", 5, TurnRole::Assistant));
    EXPECT_EQ(view.turns.front().seq, 10u);
    EXPECT_EQ(view.line, "late words");
    EXPECT_EQ(view.line_role, TurnRole::Assistant);
    EXPECT_EQ(view.line_seq, 5u);
}

TEST(JamViewRules, EmptyTurnEmptiesTheLineButAddsNoTurn) {
    JamView view;
    apply_jam_turn(view, "something said", 1, TurnRole::User);
    EXPECT_TRUE(apply_jam_turn(view, " \t\n", 2, TurnRole::Assistant));
    EXPECT_EQ(seqs(view), (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(view.line, "");
    EXPECT_EQ(view.line_role, TurnRole::Assistant);
    // An earlier turn does not take the line back.
    EXPECT_TRUE(apply_jam_turn(view, "earlier", 0, TurnRole::User));
    EXPECT_EQ(view.line, "");
}

TEST(JamViewRules, TurnTextKeepsItsLast4000Characters) {
    JamView view;
    apply_jam_turn(view, "\u00e9" + repeat("x", 4000), 1, TurnRole::Assistant);
    EXPECT_EQ(view.turns[0].text, repeat("x", 4000));
}

TEST(JamViewRules, LineRules) {
    const std::string tail78 = repeat("b", 78);
    struct Case {
        const char *what;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"short, spaces folded", " a  b\n c ", "a b c"},
        {"exactly 80", repeat("a", 80), repeat("a", 80)},
        {"100 with a two-letter word opening the last 80", repeat("z", 20) + "ab " + repeat("c", 77),
         repeat("c", 77)},
        {"first space after 19 characters: kept whole", repeat("z", 20) + repeat("d", 20) + " " + repeat("e", 59),
         repeat("d", 20) + " " + repeat("e", 59)},
        {"first space after exactly 19 characters: cut", repeat("z", 20) + repeat("d", 19) + " " + repeat("e", 60),
         repeat("e", 60)},
        {"no space at all", repeat("q", 120), repeat("q", 80)},
        {"counted in characters, not bytes", repeat("\u00fc", 90), repeat("\u00fc", 80)},
    };
    for (const auto &c : cases) EXPECT_EQ(turn_line(c.text), c.line) << c.what;
}

TEST(JamViewRules, PendingSourcesMoveIntoTheirTurnInOrder) {
    JamView view;
    const std::optional<std::string> none;
    apply_jam_source(view, SourceKind::Page, "", std::string("https://a.example/x"), 7);
    apply_jam_source(view, SourceKind::Window, "", none, 8); // another turn's
    apply_jam_source(view, SourceKind::Page, "", std::string("https://b.example"), 7);
    apply_jam_source(view, SourceKind::Page, "", std::string("https://www.A.example"), 7); // duplicate label
    apply_jam_source(view, SourceKind::Recordings, "", none, 7);
    ASSERT_EQ(view.pending_sources.size(), 5u);
    apply_jam_turn(view, "the answer", 7, TurnRole::Assistant);
    EXPECT_EQ(view.turns[0].sources, (std::vector<std::string>{"a.example", "b.example", "Your recordings"}));
    EXPECT_EQ(view.pending_sources, (std::vector<PendingSource>{{8, "This window"}}));
}

TEST(JamViewRules, ThirteenthPendingSourcePushesOutTheOldest) {
    JamView view;
    for (int i = 0; i < 13; ++i)
        apply_jam_source(view, SourceKind::File, "file" + std::to_string(i), std::nullopt, 100 + i);
    ASSERT_EQ(view.pending_sources.size(), 12u);
    EXPECT_EQ(view.pending_sources.front(), (PendingSource{101, "file1"}));
    EXPECT_EQ(view.pending_sources.back(), (PendingSource{112, "file12"}));
}

TEST(JamViewRules, SeventhSourceOfATurnIsLeftOutButItsChipShows) {
    JamView view;
    apply_jam_turn(view, "answer", 1, TurnRole::Assistant);
    for (int i = 0; i < 6; ++i) apply_jam_source(view, SourceKind::File, "f" + std::to_string(i), std::nullopt, 1);
    const std::uint64_t generation = apply_jam_source(view, SourceKind::File, "seventh", std::nullopt, 1);
    EXPECT_EQ(view.turns[0].sources.size(), 6u);
    EXPECT_EQ(view.turns[0].sources.back(), "f5");
    EXPECT_EQ(view.chip, "Reading seventh");
    EXPECT_EQ(generation, 7u);
    EXPECT_EQ(view.chip_generation, 7u);
}

TEST(JamViewRules, ChipTimerClearsOnlyItsOwnChip) {
    JamView view;
    const auto first = apply_jam_tool(view, SourceKind::Page, std::nullopt);
    EXPECT_EQ(view.chip, "Reading a page");
    const auto second = apply_jam_tool(view, SourceKind::Recordings, std::nullopt);
    EXPECT_FALSE(clear_chip_of(view, first)) << "a newer chip came";
    EXPECT_EQ(view.chip, "Checking your recordings");
    EXPECT_TRUE(clear_chip_of(view, second));
    EXPECT_EQ(view.chip, std::nullopt);
    EXPECT_FALSE(clear_chip_of(view, second));
}

TEST(JamViewRules, StatusPublishesOnlyOnChange) {
    JamView view;
    EXPECT_FALSE(apply_jam_status(view, JamStatusKind::Connecting));
    EXPECT_TRUE(apply_jam_status(view, JamStatusKind::Speaking));
    EXPECT_EQ(status_name(view.status), "speaking");
    EXPECT_EQ(line_role_name(view.line_role), "");
}

TEST(JamViewRules, UrlHost) {
    struct Case {
        const char *url;
        std::optional<std::string> host;
    };
    const Case cases[] = {
        {"HTTPS://user:pw@WWW.Example.COM:8443/path?q=1#f", "example.com"},
        {"  http://docs.example.org  ", "docs.example.org"},
        {"hTTp://a@b@Host.example?x", "host.example"},
        {"https://[2001:DB8::1]:443/x", "[2001:db8::1]"},
        {"https://example.com#top", "example.com"},
        {"ftp://example.com/file", std::nullopt},
        {"mailto:someone@example.com", std::nullopt},
        {"example.com", std::nullopt},
        {"https://", std::nullopt},
        {"https://www./", std::nullopt},
        {"https://user@:80/", std::nullopt},
        {"https://bad host/", std::nullopt},
        {"https://bad\x01host/", std::nullopt},
        {"https://bad\u0085host/", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(JamViewRules, SourceLabelsAndChips) {
    const std::optional<std::string> none;
    const std::string long_title = repeat("t", 50);
    struct Case {
        SourceKind kind;
        std::string title;
        std::optional<std::string> url;
        std::string label;
        std::string chip;
    };
    const Case cases[] = {
        {SourceKind::Page, "Title", std::string("https://www.site.example/a"), "site.example", "Reading site.example"},
        {SourceKind::Page, " Some\tTitle ", std::string("notaurl"), "Some Title", "Reading Some Title"},
        {SourceKind::Page, long_title, none, repeat("t", 39) + "\u2026", "Reading " + repeat("t", 39) + "\u2026"},
        {SourceKind::Page, " ", none, "A page", "Reading a page"},
        {SourceKind::Window, "x", none, "This window", "Reading the window"},
        {SourceKind::Recordings, "x", none, "Your recordings", "Checking your recordings"},
        {SourceKind::File, "notes.md", std::string("/tmp/n"), "notes.md", "Reading notes.md"},
        {SourceKind::File, "", std::string("/tmp/n"), "/tmp/n", "Reading /tmp/n"},
        {SourceKind::File, "", std::string("  "), "Attached file", "Reading attached file"},
        {SourceKind::Search, "query", none, "Web search", "Searching the web"},
        {static_cast<SourceKind>(9), "x", none, "Web search", "Searching the web"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(source_label(c.kind, c.title, c.url), c.label) << c.title;
        EXPECT_EQ(jam_chip_text(c.kind, c.title, c.url), c.chip) << c.title;
    }
    JamView view;
    apply_jam_tool(view, SourceKind::Page, std::nullopt);
    EXPECT_EQ(view.chip, "Reading a page");
    apply_jam_tool(view, SourceKind::File, std::nullopt);
    EXPECT_EQ(view.chip, "Reading attached file");
}

TEST(JamViewRules, AnswerTimingText) {
    struct Case {
        AnswerTiming timing;
        const char *text;
    };
    const Case cases[] = {
        {{AnswerTimingKind::FirstFrame, 3, 412, 0}, "answer 3: first model audio frame arrived (+412 ms after jam.audio start)"},
        {{AnswerTimingKind::FirstFrame, 1, std::nullopt, 0}, "answer 1: first model audio frame arrived (N/A after jam.audio start)"},
        {{AnswerTimingKind::PlaybackStarted, 2, 0, 0}, "answer 2: playback started on the output device (+0 ms after its first frame)"},
        {{AnswerTimingKind::PlaybackStarted, 2, std::nullopt, 0}, "answer 2: playback started on the output device (N/A after its first frame)"},
        {{AnswerTimingKind::PlaybackStopped, 4, std::nullopt, 2750}, "answer 4: playback stopped after 2750 ms"},
    };
    for (const auto &c : cases) EXPECT_EQ(answer_timing_text(c.timing), c.text);
}

} // namespace
} // namespace tolva::jam
