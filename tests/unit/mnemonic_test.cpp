/*
 * Checks shell::without_mnemonic on GTK Edit labels. A single underscore before a character is
 * removed, and a doubled underscore becomes one. A trailing (_X) after text is dropped, together
 * with any space before it, but standing alone only its underscore goes, giving (T). A final lone
 * underscore stays.
 */
#include <gtest/gtest.h>

#include "shell/mnemonic.hpp"

namespace {

// The Edit labels as GTK's translations write them.
TEST(Mnemonic, TheMarkGoesAndTheTextStays) {
    const std::pair<const char*, const char*> cases[] = {
        {"Cu_t", "Cut"},
        {"Select _All", "Select All"},
        {"_Copy", "Copy"},
        {"剪切(_T)", "剪切"},
        {"全部選取(_A)", "全部選取"},
        {"काटें (_t)", "काटें"},
        {"ਕੱਟੋ(_t)", "ਕੱਟੋ"},
        {"Seleccion_a-ho tot", "Selecciona-ho tot"},
        {"В_ырезать", "Вырезать"},
        {"اختر ال_كل", "اختر الكل"},
        {"Paste", "Paste"},
        {"a__b", "a_b"},
        {"trailing_", "trailing_"},
        {"(_T)", "(T)"},
        {"Copy (x)", "Copy (x)"},
        {"", ""},
    };
    for (const auto& [label, text] : cases) EXPECT_EQ(shell::without_mnemonic(label), text) << label;
}

}  // namespace
