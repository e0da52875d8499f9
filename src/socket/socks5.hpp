// Our SOCKS5 client: CONNECT through a proxy on a blocking socket, without authentication or with a user
// name and password.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "socket/connect_error.hpp"
#include "socket/socks5_wire.hpp"
#include "socket/stream.hpp"

namespace tovi::socket {

// `proxy` and `target` are "host:port" texts. The proxy is connected like a direct target; the target goes
// to the proxy unresolved unless it is an address. With credentials, user name and password authentication
// is offered beside none. Returns the stream to the target once the proxy has granted the CONNECT.
//
// `watch`, when given, learns of the proxy connection before the handshake starts (`enter`), so that
// another thread can cut the handshake short by shutting that connection down; when `enter` answers false
// the attempt is given up at once. `leave` comes once the handshake is over, however it ended, and always
// while the connection is still open: after its close the descriptor's number may at once belong to
// another connection, which such a shutdown must never reach.
struct HandshakeWatch {
    std::function<bool(int fd)> enter;
    std::function<void()> leave;
};
Connected<Stream> socks5_connect(std::string_view proxy, std::string_view target,
                                 std::optional<socks5::Credentials> credentials, const HandshakeWatch& watch = {});

}  // namespace tovi::socket
