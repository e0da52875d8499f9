// The messages of a SOCKS5 CONNECT (RFC 1928) with user name and password authentication (RFC 1929), as
// value types with their byte forms, so that each can be checked without a socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "socket/connect_error.hpp"
#include "socket/target.hpp"

namespace tovi::socket::socks5 {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t version = 5;
inline constexpr std::uint8_t password_version = 1;
inline constexpr std::uint8_t command_connect = 1;

enum Method : std::uint8_t { no_auth = 0x00, user_password = 0x02, no_acceptable = 0xFF };
enum AddressType : std::uint8_t { ipv4 = 1, domain = 3, ipv6 = 4 };

struct Credentials {
    std::string_view username;
    std::string_view password;
};

// The client's first message: the methods it offers.
struct Greeting {
    std::vector<std::uint8_t> methods;
    // No authentication, and user name and password too when there are credentials.
    static Greeting offering(bool credentials);
    Bytes bytes() const;
};

// The proxy's choice of method.
struct MethodChoice {
    std::uint8_t version;
    std::uint8_t method;
    static MethodChoice parse(std::span<const std::uint8_t, 2> bytes);
    // The chosen method, when it is one that the greeting offered.
    Connected<Method> check(const Greeting& offered) const;
};

struct PasswordRequest {
    Credentials credentials;
    // Fails when the user name or password is outside 1 to 255 bytes.
    Connected<Bytes> bytes() const;
};

struct PasswordReply {
    std::uint8_t version;
    std::uint8_t status;
    static PasswordReply parse(std::span<const std::uint8_t, 2> bytes);
    std::optional<ConnectError> check() const;
};

struct ConnectRequest {
    Endpoint target;
    // The target text decides the address: a literal socket address as itself; otherwise the part after the
    // last colon is the port and the host goes as an IPv4 or IPv6 address, or else as a name for the proxy.
    static Connected<ConnectRequest> for_target(std::string_view target);
    // Fails for a domain name longer than 255 bytes. The port goes in network byte order.
    Connected<Bytes> bytes() const;
};

// The fixed head of the CONNECT reply; the bound address and port follow it.
struct ReplyHead {
    std::uint8_t version;
    std::uint8_t reply;
    std::uint8_t reserved;
    std::uint8_t address_type;
    static ReplyHead parse(std::span<const std::uint8_t, 4> bytes);
    std::optional<ConnectError> check() const;
    // Bytes of the bound address for an IPv4 or IPv6 reply; none for a domain, whose length comes first.
    std::optional<std::size_t> address_length() const;
};

}  // namespace tovi::socket::socks5
