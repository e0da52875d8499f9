// Connecting to a target text without a proxy.
#pragma once

#include <string_view>

#include "socket/connect_error.hpp"
#include "socket/stream.hpp"

namespace tovi::socket {

// A literal socket address is the only address tried. Otherwise the text is split at its last colon, the
// host resolved, and each address tried in the resolver's order; the last failure is the one returned.
// Blocking, without any timeout or socket option.
Connected<Stream> connect_direct(std::string_view target);

}  // namespace tovi::socket
