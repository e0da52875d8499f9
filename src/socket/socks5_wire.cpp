/*
 * Encodes and checks the SOCKS5 messages as plain values, with no socket. The client's messages
 * build their byte forms, and the proxy's replies are parsed from fixed-size byte spans and then
 * checked. Greeting::offering decides the offered methods, and MethodChoice::check needs that same
 * greeting to reject a method that was never offered. Length-prefixed texts share one encoder, and
 * each caller checks the 255-byte limit first, returning a ConnectError when it is exceeded.
 */
#include "socket/socks5_wire.hpp"

#include <algorithm>

namespace tovi::socket::socks5 {

namespace {

// minimum is 1 for the user name and password and 0 for a domain name, so an empty name still
// encodes.
bool fits_one_length_byte(std::string_view text, std::size_t minimum) {
    return text.size() >= minimum && text.size() <= 255;
}

// Writes one length byte, then the text; callers check the size first, since the cast keeps only
// the low byte of a longer length.
void append(Bytes& out, std::string_view text) {
    out.push_back(static_cast<std::uint8_t>(text.size()));
    for (char c : text) out.push_back(static_cast<std::uint8_t>(c));
}

// Element by element: GCC 12 warns falsely about range insertion into a vector that just grew.
template <class Range>
void append_all(Bytes& out, const Range& bytes) {
    for (std::uint8_t b : bytes) out.push_back(b);
}

}  // namespace

Greeting Greeting::offering(bool credentials) {
    if (credentials) return Greeting{{no_auth, user_password}};
    return Greeting{{no_auth}};
}

Bytes Greeting::bytes() const {
    // With credentials this gives {5, 2, 0x00, 0x02}; without, {5, 1, 0x00}.
    Bytes out{version, static_cast<std::uint8_t>(methods.size())};
    append_all(out, methods);
    return out;
}

MethodChoice MethodChoice::parse(std::span<const std::uint8_t, 2> bytes) { return {bytes[0], bytes[1]}; }

Connected<Method> MethodChoice::check(const Greeting& offered) const {
    // The checks run in order: the version first, then the proxy's refusal value 0xFF, then
    // whether the greeting offered the method.
    if (version != socks5::version) return ConnectError{Fault::bad_version, version};
    if (method == no_acceptable) return ConnectError{Fault::no_acceptable_method};
    if (std::find(offered.methods.begin(), offered.methods.end(), method) == offered.methods.end())
        return ConnectError{Fault::unoffered_method, method};
    return static_cast<Method>(method);
}

Connected<Bytes> PasswordRequest::bytes() const {
    if (!fits_one_length_byte(credentials.username, 1) || !fits_one_length_byte(credentials.password, 1))
        return ConnectError{Fault::bad_credentials};
    Bytes out{password_version};
    append(out, credentials.username);
    append(out, credentials.password);
    return out;
}

PasswordReply PasswordReply::parse(std::span<const std::uint8_t, 2> bytes) { return {bytes[0], bytes[1]}; }

std::optional<ConnectError> PasswordReply::check() const {
    if (version != password_version) return ConnectError{Fault::bad_auth_version, version};
    if (status != 0) return ConnectError{Fault::auth_refused, status};
    return std::nullopt;
}

Connected<ConnectRequest> ConnectRequest::for_target(std::string_view target) {
    // For "::1:80" the literal parse fails because IPv6 needs brackets there. The split at the
    // last colon then gives host "::1" and port 80, and the host goes as an IPv6 address.
    if (auto endpoint = parse_socket_address(target)) return ConnectRequest{*endpoint};
    auto split = split_host_port(target);
    if (auto* error = std::get_if<ConnectError>(&split)) return *error;
    const auto [host, port] = std::get<HostPort>(split);
    if (auto v4 = parse_ipv4(host)) return ConnectRequest{{*v4, port}};
    if (auto v6 = parse_ipv6(host)) return ConnectRequest{{*v6, port}};
    return ConnectRequest{{std::string(host), port}};
}

Connected<Bytes> ConnectRequest::bytes() const {
    Bytes out{version, command_connect, 0};
    if (const auto* v4 = std::get_if<Ipv4>(&target.host)) {
        out.push_back(ipv4);
        append_all(out, v4->octets);
    } else if (const auto* v6 = std::get_if<Ipv6>(&target.host)) {
        out.push_back(ipv6);
        append_all(out, v6->octets);
    } else {
        const auto& name = std::get<std::string>(target.host);
        if (!fits_one_length_byte(name, 0)) return ConnectError{Fault::domain_too_long};
        out.push_back(domain);
        append(out, name);
    }
    // Example: "example.com:443" becomes 5, 1, 0, 3, 11 and the 11 name bytes, then 443 >> 8 =
    // 0x01 and 443 & 0xFF = 0xBB.
    out.push_back(static_cast<std::uint8_t>(target.port >> 8));
    out.push_back(static_cast<std::uint8_t>(target.port & 0xFF));
    return out;
}

ReplyHead ReplyHead::parse(std::span<const std::uint8_t, 4> bytes) { return {bytes[0], bytes[1], bytes[2], bytes[3]}; }

std::optional<ConnectError> ReplyHead::check() const {
    if (version != socks5::version) return ConnectError{Fault::bad_version, version};
    if (reply != 0) return ConnectError{Fault::connect_refused, reply};
    if (reserved != 0) return ConnectError{Fault::bad_reserved, reserved};
    if (address_type != ipv4 && address_type != ipv6 && address_type != domain)
        return ConnectError{Fault::bad_address_type, address_type};
    return std::nullopt;
}

// A domain reply gives none, and the caller reads the length byte from the stream.
std::optional<std::size_t> ReplyHead::address_length() const {
    if (address_type == ipv4) return 4;
    if (address_type == ipv6) return 16;
    return std::nullopt;
}

}  // namespace tovi::socket::socks5
