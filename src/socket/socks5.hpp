// Our SOCKS5 client: CONNECT through a proxy on a blocking socket, without authentication or with a user
// name and password.
#pragma once

#include <optional>
#include <string_view>

#include "socket/connect_error.hpp"
#include "socket/socks5_wire.hpp"
#include "socket/stream.hpp"

namespace tovi::socket {

// `proxy` and `target` are "host:port" texts. The proxy is connected like a direct target; the target goes
// to the proxy unresolved unless it is an address. With credentials, user name and password authentication
// is offered beside none. Returns the stream to the target once the proxy has granted the CONNECT.
Connected<Stream> socks5_connect(std::string_view proxy, std::string_view target,
                                 std::optional<socks5::Credentials> credentials);

}  // namespace tovi::socket
