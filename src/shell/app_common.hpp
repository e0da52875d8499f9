// What the App handles of both backends do alike: each core holds the builder's parts, the
// configuration and the open windows, each window with its label.
#pragma once

#include <optional>
#include <string_view>
#include <typeindex>
#include <vector>

#include "shell/shell.hpp"

namespace shell::detail {

template <class Core>
std::optional<Window> find_window(const Core& core, std::string_view label) {
    for (auto& window : core.windows)
        if (window->label == label) return Window(window);
    return std::nullopt;
}

template <class Core>
std::vector<Window> all_windows(const Core& core) {
    std::vector<Window> all;
    for (auto& window : core.windows) all.emplace_back(window);
    return all;
}

// The managed value of a type. Everything the program asks for is registered before it runs, so a
// missing one is a programming error and ends the process.
void* managed_state(const Builder::Parts& parts, std::type_index type);

}  // namespace shell::detail
