// Menu accelerators in the shell's syntax: modifiers and one key joined by "+", as in
// "CommandOrControl+Shift+R". "CommandOrControl" is the Control key on Linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct Accelerator {
    bool control = false;
    bool shift = false;
    bool alt = false;
    bool super = false;
    std::string key;  // one character ("N", "=", "-", "0") or a key name ("F5")
};

// None when a modifier is unknown or the key is missing.
std::optional<Accelerator> parse_accelerator(std::string_view text);

}  // namespace shell
