// The zoom level of each window: changed from the menu, applied on every page load, forgotten with the
// window. Main thread only.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace tovi {

// The menu's steps; a step of 0 returns to level 1.
inline constexpr float zoom_step = 0.1f;

void change_zoom(const shell::Window& window, float step);
void apply_zoom(const shell::Window& window, float level);
void restore_zoom(const shell::Window& window);
void forget_zoom(const shell::Window& window);

// The shortest decimal that reads back as the same float, in plain notation ("1", "0.79999995"); whole
// numbers past 2^24 come out exact instead.
std::string plain_decimal(float value);
// "document.body.style.zoom=" and the level in plain_decimal.
std::string zoom_statement(float level);

}  // namespace tovi
