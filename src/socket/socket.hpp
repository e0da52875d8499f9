// The record of one page connection and the operations on it. The record and its reader thread share
// three cells: the stream slot, the closed flag and the handler table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "socket/shared_cell.hpp"
#include "socket/stream.hpp"

namespace tovi::socket {

// The bytes of a data event, valid only during the call; none for connect, close and error.
using ReceivedBytes = std::optional<std::span<const std::uint8_t>>;

// Called from the reader thread; must own what it captures and be safe to call there.
using SocketHandler = std::function<void(ReceivedBytes)>;
// Looks keys up without building a text, so that reporting an event allocates nothing.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};
// Under "onconnect", "ondata", "onclose" and "onerror".
using HandlerTable = std::unordered_map<std::string, SocketHandler, KeyHash, std::equal_to<>>;

using StreamSlot = SharedCell<std::optional<Stream>>;
using ClosedFlag = SharedCell<bool>;
using Handlers = SharedCell<HandlerTable>;

class Socket {
public:
    // Not connected yet: the stream slot empty, the closed flag false, no handlers.
    Socket(std::string host, std::int32_t port, std::optional<std::int32_t> timeout, std::optional<std::string> proxy,
           std::optional<std::string> username, std::optional<std::string> password);

    // Starts the reader thread, once; returns without waiting for the connection.
    void connect();
    // One send of all the bytes; what the system does not take is not sent again.
    void write(std::string bytes);
    // Both ways, through the stream slot; the reader's waiting receive then ends with end of stream.
    void shutdown();
    // Store the handler under its event's key, or release it when the connection has ended.
    void set_onconnect(SocketHandler handler);
    void set_ondata(SocketHandler handler);
    void set_onclose(SocketHandler handler);
    void set_onerror(SocketHandler handler);

    std::string host;
    std::int32_t port;
    std::optional<std::int32_t> timeout;  // kept, never used
    StreamSlot stream;
    std::optional<std::string> proxy;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool started = false;
    ClosedFlag closed;
    Handlers handlers;

private:
    void set_handler(std::string_view key, SocketHandler handler);
};

}  // namespace tovi::socket
