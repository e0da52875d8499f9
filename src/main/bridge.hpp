#pragma once

#include <string_view>

namespace tovi::embedded {
// The page-bridge script (src/main/bridge/native.js, a comma, click_mirroring.js), embedded at build time.
std::string_view bridge_js();
}  // namespace tovi::embedded
