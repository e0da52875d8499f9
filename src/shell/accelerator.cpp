/*
 * Parses accelerator text by taking the key after the last "+" and reading each earlier
 * "+"-separated word as a modifier, matched without regard to case. Any unknown or empty modifier
 * word rejects the whole accelerator.
 */
#include "shell/accelerator.hpp"

#include <algorithm>
#include <cctype>

namespace shell {

namespace {

bool same_word(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool add_modifier(Accelerator& accelerator, std::string_view word) {
    // All four control spellings set the same flag. Repeating a modifier is accepted.
    for (std::string_view control : {"CommandOrControl", "CmdOrCtrl", "Control", "Ctrl"})
        if (same_word(word, control)) return accelerator.control = true;
    if (same_word(word, "Shift")) return accelerator.shift = true;
    if (same_word(word, "Alt")) return accelerator.alt = true;
    if (same_word(word, "Super")) return accelerator.super = true;
    return false;
}

}  // namespace

std::optional<Accelerator> parse_accelerator(std::string_view text) {
    Accelerator accelerator;
    // The key is what follows the last "+"; a key that is itself "+" is written "Plus".
    const auto last = text.rfind('+');
    // Example: "CommandOrControl+Shift+R" gives the key "R" and the modifiers "CommandOrControl"
    // and "Shift"; "CommandOrControl+-" gives the key "-".
    accelerator.key = std::string(last == std::string_view::npos ? text : text.substr(last + 1));
    // A trailing "+", as in "Ctrl+", leaves the key empty, so the text is rejected.
    if (accelerator.key.empty()) return std::nullopt;
    if (last == std::string_view::npos) return accelerator;
    // An empty word, as in "Ctrl++A" or a leading "+", matches no modifier, so the text is
    // rejected.
    for (std::string_view modifiers = text.substr(0, last);;) {
        const auto plus = modifiers.find('+');
        if (!add_modifier(accelerator, modifiers.substr(0, plus))) return std::nullopt;
        if (plus == std::string_view::npos) break;
        modifiers.remove_prefix(plus + 1);
    }
    return accelerator;
}

}  // namespace shell
