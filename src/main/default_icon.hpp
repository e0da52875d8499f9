#pragma once

#include "shell/config.hpp"

namespace tovi {
// The 32 by 32 RGBA picture of icons/32x32.rgba, embedded at build time.
shell::Icon default_window_icon();
}  // namespace tovi
