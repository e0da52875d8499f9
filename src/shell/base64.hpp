// Base64 of RFC 4648: standard alphabet, "=" padding, no line breaks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace shell {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// The length of the encoding of `size` bytes: four characters for each started group of three.
constexpr std::size_t base64_length(std::size_t size) { return (size + 2) / 3 * 4; }
// Writes exactly base64_length(bytes.size()) characters at `out`.
void base64_encode_into(std::span<const std::uint8_t> bytes, char* out);

// Accepts exactly the texts that base64_encode produces: padding required, unused low bits zero, nothing
// outside the alphabet (no white space either). The empty text gives no bytes.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace shell
