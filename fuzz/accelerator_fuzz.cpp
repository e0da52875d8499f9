// Accelerator texts: any text is read or refused; one that is read has a key, and the key is the text
// after the last "+".
#include <cstdint>
#include <string_view>

#include "input.hpp"
#include "shell/accelerator.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto accelerator = shell::parse_accelerator(text)) {
        const auto last = text.rfind('+');
        const auto key = last == std::string_view::npos ? text : text.substr(last + 1);
        if (accelerator->key.empty() || accelerator->key != key) fuzz::fail("the key is the text after the last +");
    }
    return 0;
}
