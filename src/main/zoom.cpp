#include "main/zoom.hpp"

#include <cfloat>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <string_view>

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

// The shortest digits that read back as the same float, written out without an exponent: to_chars gives
// the digits in scientific form, and the point is moved here.
std::string plain_decimal(float value) {
    char buffer[32];
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (text.find('e') == std::string_view::npos) return std::string(text);  // inf, nan
    std::string sign;
    if (text.front() == '-') {
        sign = "-";
        text.remove_prefix(1);
    }
    std::string digits;
    const auto mark = text.find('e');
    for (char c : text.substr(0, mark))
        if (c != '.') digits += c;
    std::string_view exponent_text = text.substr(mark + 1);
    if (exponent_text.front() == '+') exponent_text.remove_prefix(1);
    int exponent = 0;
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent);

    const long whole = exponent + 1;  // digits before the point
    const long count = static_cast<long>(digits.size());
    if (whole <= 0) return sign + "0." + std::string(static_cast<std::size_t>(-whole), '0') + digits;
    if (whole >= count) return sign + digits + std::string(static_cast<std::size_t>(whole - count), '0');
    return sign + digits.substr(0, static_cast<std::size_t>(whole)) + "." + digits.substr(static_cast<std::size_t>(whole));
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
