// Unguessable names: the secrets of documents, the addresses of held bodies.
#include <random>

#include "shell/gtk/core.hpp"

namespace shell::detail {

std::string random_hex(std::size_t bytes) {
    static const char digits[] = "0123456789abcdef";
    std::random_device device;
    std::string text;
    text.reserve(bytes * 2);
    while (text.size() < bytes * 2) {
        unsigned value = device();
        for (int i = 0; i < 4 && text.size() < bytes * 2; ++i, value >>= 8) {
            text += digits[value & 0xF];
            text += digits[(value >> 4) & 0xF];
        }
    }
    return text;
}

}  // namespace shell::detail
