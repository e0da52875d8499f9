/*
 * Tests the per-window zoom level driven by the zoomin, zoomout and resetzoom menu items. Each
 * press stores a float level in store->zoom.table under the window's label. It then evaluates
 * "document.body.style.zoom=" followed by that level in the shortest plain decimal that reads back
 * as the same float, so float drift shows, as in 1.3000001. Levels step by 0.1 between a bottom of
 * 0.19999993 and a top of 5.0999975, and each step is added to the current level. press gathers
 * the evaluated levels, and the search test walks every level reachable by steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "main/zoom.hpp"
#include "running_app.hpp"
#include "stderr_capture.hpp"

namespace {

namespace hl = shell::headless;

constexpr const char* prefix = "document.body.style.zoom=";

// The levels that `count` uses of a menu item reach, as the statements they evaluate.
std::vector<std::string> press(const shell::Window& window, const std::string& id, int count) {
    // Clearing first leaves only the statements of these presses. Every press evaluates one, even
    // at a limit, so count presses give count entries.
    hl::clear_scripts(window);
    for (int i = 0; i < count; ++i) hl::menu(window, id);
    std::vector<std::string> levels;
    for (const auto& script : hl::scripts(window)) {
        // rfind from position 0 matches the prefix only at the very start.
        EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
        levels.push_back(script.substr(std::string(prefix).size()));
    }
    return levels;
}

TEST(Zoom, StepsUpFortyOneTimesThenStays) {
    RunningApp program;
    auto levels = press(program.main(), "zoomin", 42);
    ASSERT_EQ(levels.size(), 42u);
    const std::vector<std::string> first = {"1.1",       "1.2",       "1.3000001", "1.4000001", "1.5000001",
                                            "1.6000001", "1.7000002", "1.8000002", "1.9000002", "2.0000002",
                                            "2.1000001", "2.2",       "2.3",       "2.3999999", "2.4999998"};
    EXPECT_EQ(std::vector<std::string>(levels.begin(), levels.begin() + 15), first);
    // The thirtieth level prints as 3.9999983 rather than 4. The forty-first, 5.0999975, is the
    // top, and the forty-second press repeats it.
    EXPECT_EQ(levels[29], "3.9999983");
    EXPECT_EQ(levels[30], "4.0999985");
    EXPECT_EQ(levels[38], "4.8999977");
    EXPECT_EQ(levels[39], "4.9999976");
    EXPECT_EQ(levels[40], "5.0999975");
    EXPECT_EQ(levels[41], "5.0999975");
}

TEST(Zoom, StepsDownEightTimesThenStays) {
    RunningApp program;
    // Eight steps down from 1 reach 0.19999993; the ninth press cannot go lower and repeats it.
    EXPECT_EQ(press(program.main(), "zoomout", 9),
              (std::vector<std::string>{"0.9", "0.79999995", "0.6999999", "0.5999999", "0.4999999", "0.39999992",
                                        "0.29999992", "0.19999993", "0.19999993"}));
}

TEST(Zoom, AStepBackAddsTheOppositeStep) {
    // Each case steps there count times, then takes one step back. After 31 steps up the level is
    // 4.0999985, and one step down gives 3.9999986 rather than the 3.9999983 passed on the way up.
    struct Case {
        const char* there;
        int count;
        const char* back;
        const char* expected;
    } cases[] = {
        {"zoomout", 8, "zoomin", "0.29999992"},
        {"zoomin", 41, "zoomout", "4.9999976"},
        {"zoomin", 1, "zoomout", "1"},
        {"zoomin", 31, "zoomout", "3.9999986"},  // the way up passed 3.9999983
    };
    for (const auto& c : cases) {
        // A fresh program per case, so each starts from level 1.
        RunningApp program;
        press(program.main(), c.there, c.count);
        EXPECT_EQ(press(program.main(), c.back, 1), std::vector<std::string>{c.expected}) << c.there << " " << c.count;
    }
}

TEST(Zoom, ResetReturnsToOneAndKeepsTheEntry) {
    RunningApp program;
    const auto window = program.main();
    EXPECT_EQ(press(window, "resetzoom", 1), std::vector<std::string>{"1"});
    // Reset stores 1.0 instead of removing the entry, and creates one even though no zoom was used
    // before.
    EXPECT_EQ(program.store->zoom.table.at("main"), 1.0f);
    press(window, "zoomout", 3);
    press(window, "zoomin", 7);
    EXPECT_EQ(press(window, "resetzoom", 1), std::vector<std::string>{"1"});
    EXPECT_EQ(program.store->zoom.table.at("main"), 1.0f);
}

TEST(Zoom, EachWindowHasItsOwnLevel) {
    RunningApp program;
    const auto first = program.open("label1");
    hl::menu(first, "zoomin");
    // Zooming label1 writes only to its own page and creates no entry for main, so main then
    // starts from 1.
    EXPECT_EQ(hl::scripts(first), std::vector<std::string>{"document.body.style.zoom=1.1"});
    EXPECT_TRUE(hl::scripts(program.main()).empty());
    EXPECT_FALSE(program.store->zoom.table.contains("main"));
    EXPECT_EQ(press(program.main(), "zoomout", 1), std::vector<std::string>{"0.9"});
}

TEST(Zoom, StatementIsPlainShortestDecimal) {
    // plain_decimal never writes an exponent, even for 1e-7 or 16777216, and writes whole values
    // without a point.
    const std::pair<float, const char*> cases[] = {
        {1.0f, "1"},
        {0.0f, "0"},
        {5.0f, "5"},
        {0.9f, "0.9"},
        {0.79999995f, "0.79999995"},
        {-0.5f, "-0.5"},
        {1e-7f, "0.0000001"},
        {16777216.0f, "16777216"},
    };
    for (const auto& [level, text] : cases) EXPECT_EQ(tovi::plain_decimal(level), text);
    EXPECT_EQ(tovi::zoom_statement(1.1f), "document.body.style.zoom=1.1");
}

// `value` written with `count` significant digits.
std::string rounded(float value, int count) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*e", count - 1, static_cast<double>(value));
    return buffer;
}

// Counts from the first to the last nonzero digit, so "0.0000001" has 1 and "16777216" has 8. A
// text of only zeros counts as 1.
int significant_digits(const std::string& text) {
    std::string digits;
    for (char c : text)
        if (c >= '0' && c <= '9') digits += c;
    const auto first = digits.find_first_not_of('0');
    const auto last = digits.find_last_not_of('0');
    return first == std::string::npos ? 1 : static_cast<int>(last - first + 1);
}

// Every level the menu can reach, found by pressing both steps from each level found so far: its statement
// is plain (digits and a point), reads back as that level, and no shorter decimal would.
TEST(Zoom, EveryReachableLevelIsWrittenAsItsShortestRoundTrip) {
    RunningApp program;
    const auto window = program.main();
    auto& table = program.store->zoom.table;
    // found holds every level seen so far. unvisited holds the levels whose two steps are not yet
    // tried; popping from the back makes the search depth first.
    std::vector<float> found{1.0f}, unvisited{1.0f};
    while (!unvisited.empty()) {
        const float from = unvisited.back();
        unvisited.pop_back();
        for (const char* id : {"zoomin", "zoomout"}) {
            // Writing the table directly makes the next press step from exactly this level.
            table["main"] = from;
            const auto levels = press(window, id, 1);
            ASSERT_EQ(levels.size(), 1u);
            const float level = table.at("main");
            const std::string& text = levels[0];
            EXPECT_EQ(text.find_first_not_of("0123456789."), std::string::npos) << text;
            EXPECT_EQ(std::strtof(text.c_str(), nullptr), level) << text;
            // Every shorter rounding must read back as a different float, proving that no shorter
            // decimal would do.
            for (int count = 1; count < significant_digits(text); ++count)
                EXPECT_NE(std::strtof(rounded(level, count).c_str(), nullptr), level) << text << " " << count;
            // Floats are compared exactly, so levels that differ only in the last bit count as
            // different.
            if (std::find(found.begin(), found.end(), level) == found.end()) {
                found.push_back(level);
                unvisited.push_back(level);
            }
        }
        // Stops the test if the steps kept producing new levels without end.
        ASSERT_LT(found.size(), 1000u) << "the levels do not end";
    }
    EXPECT_GT(found.size(), 50u);  // the steps up and down, and the levels between that steps back reach
}

TEST(Zoom, AFailedStatementIsPrintedAndTheNewLevelKept) {
    RunningApp program;
    const auto window = program.main();
    hl::fail_eval(window, "the page is gone");
    StderrCapture err;
    hl::menu(window, "zoomin");
    EXPECT_EQ(err.text(), "Error applying zoom: the page is gone\n");
    // The level moved to 1.1 although the page never applied it, and the next press continues from
    // there to 1.2.
    EXPECT_EQ(program.store->zoom.table.at("main"), 1.1f);
    // nullopt turns the evaluation failure off again.
    hl::fail_eval(window, std::nullopt);
    EXPECT_EQ(press(window, "zoomin", 1), std::vector<std::string>{"1.2"});
}

}  // namespace
