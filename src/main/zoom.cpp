#include "main/zoom.hpp"

#include <cfloat>
#include <charconv>
#include <cstdio>
#include <mutex>

#include "main/store.hpp"

// The levels are specified as float sums; wider intermediate precision would give other levels.
static_assert(FLT_EVAL_METHOD == 0, "zoom arithmetic needs plain 32-bit float evaluation");

namespace tovi {

namespace {

// Conditions for taking a step, not bounds of the level: a level may end one step beyond them.
constexpr float zoom_lower = 0.2f;
constexpr float zoom_upper = 5.0f;

Store::Zoom& zoom_table(const shell::Window& window) { return window.app().state<Store>().zoom; }

}  // namespace

// Fixed notation with the shortest digits that read back as the same float: what the statement needs for
// every level the menu reaches. (Whole numbers past 2^24 come out exact rather than shortest; no level
// comes near.)
std::string plain_decimal(float value) {
    char buffer[64];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
    return std::string(buffer, static_cast<std::size_t>(end - buffer));
}

std::string zoom_statement(float level) { return "document.body.style.zoom=" + plain_decimal(level); }

void apply_zoom(const shell::Window& window, float level) {
    if (auto error = window.eval(zoom_statement(level)))
        std::fprintf(stderr, "Error applying zoom: %s\n", error->description.c_str());
}

void change_zoom(const shell::Window& window, float step) {
    auto& zoom = zoom_table(window);
    std::lock_guard guard(zoom.lock);
    float& level = zoom.table.try_emplace(window.label(), 1.0f).first->second;
    if (step == 0.0f)
        level = 1.0f;
    else if (step < 0.0f && level > zoom_lower)
        level = level + step;
    else if (step > 0.0f && level < zoom_upper)
        level = level + step;
    apply_zoom(window, level);
}

void restore_zoom(const shell::Window& window) {
    auto& zoom = zoom_table(window);
    std::lock_guard guard(zoom.lock);
    auto entry = zoom.table.find(window.label());
    apply_zoom(window, entry == zoom.table.end() ? 1.0f : entry->second);
}

void forget_zoom(const shell::Window& window) {
    auto& zoom = zoom_table(window);
    std::lock_guard guard(zoom.lock);
    zoom.table.erase(window.label());
}

}  // namespace tovi
