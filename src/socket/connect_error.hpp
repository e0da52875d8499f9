// Why a connection attempt failed. Kept for the code's own use: the page only ever learns that it failed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace tovi::socket {

enum class Fault {
    missing_port,     // no colon in the target text
    bad_port,         // the part after the last colon is no decimal port from 0 to 65535
    nul_in_host,      // the resolver takes C strings
    unresolved,       // code: the resolver's error (EAI_*)
    no_address,       // the name resolved to nothing
    os,               // code: errno of socket, connect, duplicate or an exchange with the proxy
    domain_too_long,  // a SOCKS5 domain name has at most 255 bytes
    proxy_closed,     // the proxy ended the connection in the middle of the handshake
    bad_version,      // a proxy reply of another SOCKS version
    no_acceptable_method,
    unoffered_method,  // code: the method that the proxy chose although it was not offered
    bad_credentials,   // a user name or password outside 1 to 255 bytes
    bad_auth_version,  // a password reply of another sub-negotiation version
    auth_refused,      // code: the password reply's status
    connect_refused,   // code: the CONNECT reply's code
    bad_reserved,      // the reply's reserved byte is not zero
    bad_address_type,  // code: the reply's address type
};

struct ConnectError {
    Fault fault;
    int code = 0;
};

// A description for logs and tests. It never holds a user name or password.
std::string describe(const ConnectError& error);

template <class T>
using Connected = std::variant<T, ConnectError>;

}  // namespace tovi::socket
