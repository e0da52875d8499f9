// The strict decoder takes exactly the texts that the encoder writes: whatever it accepts encodes back to
// the same text, and whatever it is given as bytes comes back from their encoding.
#include <cstdint>
#include <span>
#include <string>

#include "input.hpp"
#include "shell/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace shell;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto bytes = base64_decode(text)) {
        const auto* raw = reinterpret_cast<const std::uint8_t*>(bytes->data());
        if (base64_encode(std::span(raw, bytes->size())) != text) fuzz::fail("decoded text encodes back to itself");
    }
    const std::string encoded = base64_encode(std::span(data, size));
    const auto decoded = base64_decode(encoded);
    if (!decoded || *decoded != text) fuzz::fail("encoded bytes decode back to themselves");
    return 0;
}
