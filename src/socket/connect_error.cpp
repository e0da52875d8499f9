/*
 * Turns a ConnectError into one line of text. Most faults map to a fixed phrase, three append the
 * numeric code, and three hand the code to a helper: the resolver's gai_strerror,
 * describe_os_error, or the SOCKS reply table below.
 */
#include "socket/connect_error.hpp"

#include <netdb.h>

#include "socket/os_error.hpp"

namespace tovi::socket {

namespace {

// The reply codes of RFC 1928, section 6.
std::string reply_text(int code) {
    // Indexed by the reply code itself, so entry 0 is the success reply and entry 8 the last known
    // code.
    static const char* const texts[] = {
        "succeeded",
        "general SOCKS server failure",
        "connection not allowed by ruleset",
        "network unreachable",
        "host unreachable",
        "connection refused",
        "TTL expired",
        "command not supported",
        "address type not supported",
    };
    // Codes 0 to 8 have a text. For example, code 5 gives "connection refused", while 9 or a
    // negative code gives "unknown reply code 9".
    if (code >= 0 && code < static_cast<int>(std::size(texts))) return texts[code];
    return "unknown reply code " + std::to_string(code);
}

}  // namespace

std::string describe(const ConnectError& error) {
    // Converted once but used only by the faults whose text shows the number; the other cases
    // ignore it.
    const std::string code = std::to_string(error.code);
    switch (error.fault) {
        case Fault::missing_port: return "invalid socket address: no port";
        case Fault::bad_port: return "invalid port value";
        case Fault::nul_in_host: return "host name contains a nul byte";
        case Fault::unresolved: return std::string("failed to look up address information: ") + gai_strerror(error.code);
        case Fault::no_address: return "could not resolve to any address";
        case Fault::os: return describe_os_error(error.code);
        case Fault::domain_too_long: return "domain name longer than 255 bytes";
        case Fault::proxy_closed: return "proxy closed the connection during the handshake";
        case Fault::bad_version: return "proxy answered with another SOCKS version";
        case Fault::no_acceptable_method: return "proxy accepts none of the offered authentication methods";
        case Fault::unoffered_method: return "proxy chose authentication method " + code + ", which was not offered";
        case Fault::bad_credentials: return "user name or password outside 1 to 255 bytes";
        case Fault::bad_auth_version: return "proxy answered the password request with another version";
        case Fault::auth_refused: return "proxy refused the user name and password (status " + code + ")";
        case Fault::connect_refused: return "proxy refused the CONNECT: " + reply_text(error.code);
        case Fault::bad_reserved: return "proxy reply has a non-zero reserved byte";
        case Fault::bad_address_type: return "proxy reply has unknown address type " + code;
    }
    // Every enumerator returns inside the switch, so this is reached only for a value outside
    // them.
    return "unknown failure";
}

}  // namespace tovi::socket
