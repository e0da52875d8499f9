/*
 * Parses "host:port" texts for connecting: a port of decimal digits only, IPv4 and IPv6 literals
 * through inet_pton, and two splits at the last colon. parse_socket_address accepts only literal
 * addresses, with IPv6 in brackets. split_host_port accepts any host text and leaves name or
 * address to its caller.
 */
#include "socket/target.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace tovi::socket {

namespace {

std::optional<std::uint16_t> parse_port(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // The check after every digit also keeps value from overflowing: it never exceeds 65535 *
        // 10 + 9 before it is compared, and "65536" fails at its fifth digit.
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked per digit rather than by length, so that leading zeros ("01080") still read as a port.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

template <int family, class Address>
std::optional<Address> parse_address(std::string_view text) {
    // inet_pton reads a C string; a longer text than any address, or an inner nul, is no address.
    char buffer[INET6_ADDRSTRLEN + 1] = {};
    // The buffer is zero-filled, so the copied text is always nul-terminated; inet_pton returns 1
    // only for a whole valid address.
    if (text.size() >= sizeof buffer || text.find('\0') != std::string_view::npos) return std::nullopt;
    std::memcpy(buffer, text.data(), text.size());
    Address address{};
    if (inet_pton(family, buffer, address.octets.data()) != 1) return std::nullopt;
    return address;
}

}  // namespace

std::string target_text(std::string_view host, std::int32_t port) {
    return std::string(host) + ":" + std::to_string(port);
}

std::optional<Ipv4> parse_ipv4(std::string_view text) { return parse_address<AF_INET, Ipv4>(text); }
std::optional<Ipv6> parse_ipv6(std::string_view text) { return parse_address<AF_INET6, Ipv6>(text); }

std::optional<Endpoint> parse_socket_address(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return std::nullopt;
    const std::string_view host = text.substr(0, colon);
    // A host of "[::1]" is unwrapped to "::1"; brackets around anything but an IPv6 address give
    // no endpoint.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        if (auto v6 = parse_ipv6(host.substr(1, host.size() - 2))) return Endpoint{*v6, *port};
        return std::nullopt;
    }
    if (auto v4 = parse_ipv4(host)) return Endpoint{*v4, *port};
    return std::nullopt;
}

Connected<HostPort> split_host_port(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return ConnectError{Fault::missing_port};
    const auto port = parse_port(text.substr(colon + 1));
    if (!port) return ConnectError{Fault::bad_port};
    // The host may be empty, as for ":80"; only the port is checked here.
    return HostPort{text.substr(0, colon), *port};
}

}  // namespace tovi::socket
