// Target texts: a host, a colon and a port, as the reader and the SOCKS5 client read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "socket/connect_error.hpp"

namespace tovi::socket {

struct Ipv4 {
    std::array<std::uint8_t, 4> octets;
    bool operator==(const Ipv4&) const = default;
};
struct Ipv6 {
    std::array<std::uint8_t, 16> octets;
    bool operator==(const Ipv6&) const = default;
};
// A host as an address, or as a name that somebody has still to resolve.
using Host = std::variant<Ipv4, Ipv6, std::string>;

struct Endpoint {
    Host host;
    std::uint16_t port;
    bool operator==(const Endpoint&) const = default;
};

struct HostPort {
    std::string_view host;
    std::uint16_t port;
};

// The host, a colon and the port in decimal, whatever its range (a negative port keeps its sign).
std::string target_text(std::string_view host, std::int32_t port);

// "a.b.c.d:port" or "[v6]:port": the text is one socket address and nothing needs resolving.
std::optional<Endpoint> parse_socket_address(std::string_view text);

// Splits at the last colon; the part after it must be a decimal port from 0 to 65535.
Connected<HostPort> split_host_port(std::string_view text);

std::optional<Ipv4> parse_ipv4(std::string_view text);
std::optional<Ipv6> parse_ipv6(std::string_view text);

}  // namespace tovi::socket
