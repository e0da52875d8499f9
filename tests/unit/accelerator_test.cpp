/*
 * Runs parse_accelerator over a table of texts. For each text it checks whether the text parses
 * and, when it does, which modifier flags are set and which key remains.
 */
#include <gtest/gtest.h>

#include "shell/accelerator.hpp"

namespace {

// One row holds the text, whether parsing succeeds, the four expected modifier flags and the
// expected key. Rows that must fail carry false flags and an empty key, which are never compared.
struct Case {
    const char* text;
    bool parsed;
    bool control, shift, alt, super;
    const char* key;
};

TEST(Accelerator, ModifiersAndOneKey) {
    const Case cases[] = {
        {"CommandOrControl+N", true, true, false, false, false, "N"},
        {"CommandOrControl+Shift+R", true, true, true, false, false, "R"},
        {"CommandOrControl+=", true, true, false, false, false, "="},
        {"CommandOrControl+-", true, true, false, false, false, "-"},
        {"CommandOrControl+0", true, true, false, false, false, "0"},
        {"CmdOrCtrl+Alt+F5", true, true, false, true, false, "F5"},
        {"shift+super+Plus", true, false, true, false, true, "Plus"},
        {"Q", true, false, false, false, false, "Q"},
        {"CommandOrControl+", false, false, false, false, false, ""},
        {"", false, false, false, false, false, ""},
        {"Hyper+N", false, false, false, false, false, ""},
        {"CommandOrControl++N", false, false, false, false, false, ""},
    };
    for (const auto& c : cases) {
        const auto parsed = shell::parse_accelerator(c.text);
        // ASSERT stops the test at the first row whose parse outcome differs. Its fields are
        // compared only for texts that parse.
        ASSERT_EQ(parsed.has_value(), c.parsed) << c.text;
        if (!parsed) continue;
        EXPECT_EQ(parsed->control, c.control) << c.text;
        EXPECT_EQ(parsed->shift, c.shift) << c.text;
        EXPECT_EQ(parsed->alt, c.alt) << c.text;
        EXPECT_EQ(parsed->super, c.super) << c.text;
        EXPECT_EQ(parsed->key, c.key) << c.text;
    }
}

}  // namespace
