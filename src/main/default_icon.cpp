/*
 * Builds the default 32×32 window icon by copying the RGBA bytes embedded at build time.
 */
#include "main/default_icon.hpp"

#include <cstddef>

namespace tovi::embedded {
const unsigned char* default_icon_data();
std::size_t default_icon_size();
}  // namespace tovi::embedded

namespace tovi {

shell::Icon default_window_icon() {
    shell::Icon icon;
    icon.width = 32;
    icon.height = 32;
    icon.rgba.assign(embedded::default_icon_data(), embedded::default_icon_data() + embedded::default_icon_size());
    return icon;
}

}  // namespace tovi
