// The body of a connection's thread, its "reader": connect (directly or through SOCKS5), fill the stream
// slot, receive and report, send what waits, clean up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "socket/descriptor_reserve.hpp"
#include "socket/socket.hpp"

namespace tovi::socket {

// Constants rather than texts: a reader may still report while the process exits and destroys its statics.
namespace event_key {
inline constexpr std::string_view connect = "onconnect";
inline constexpr std::string_view data = "ondata";
inline constexpr std::string_view close = "onclose";
inline constexpr std::string_view error = "onerror";
}  // namespace event_key

// What the reader gets when it starts: copies of the target and proxy fields, references to the cells.
struct ConnectionInputs {
    std::string host;
    std::int32_t port;
    std::optional<std::string> proxy;
    std::optional<std::string> username;
    std::optional<std::string> password;
    StreamSlot stream;
    ClosedFlag closed;
    Handlers handlers;
    ControlCell control;
};

// Runs the connection to its end. Never throws for a network failure; reports it as an event. The claim
// is given back once the connection's descriptors are open, or at the end.
void run_connection(ConnectionInputs inputs, DescriptorClaim claim);

// The end of a connection that never came up: the error event, then closed, then no handlers.
void end_failed_connect(const ConnectionInputs& inputs);

// Calls the handlers of the kept events from the front, as long as each finds its handler bound; returns
// the data bytes delivered. The caller holds the table exclusively.
std::size_t deliver_kept(HandlerTable& table);

}  // namespace tovi::socket
