// The record of one page connection and the operations on it. The record and its reader thread share
// three cells, the stream slot, the closed flag and the handler table, and the connection's control.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "socket/control.hpp"
#include "socket/shared_cell.hpp"
#include "socket/stream.hpp"
#include "socket/write_queue.hpp"

namespace tovi::socket {

// The bytes of a data event, valid only during the call; none for connect, close and error.
using ReceivedBytes = std::optional<std::span<const std::uint8_t>>;

// Called from the reader thread (on the main thread only for events kept past the reader's end); must own
// what it captures and be safe to call there.
using SocketHandler = std::function<void(ReceivedBytes)>;
// Looks keys up without building a text, so that reporting an event allocates nothing.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

// An event reported while its handler was not bound yet, kept for the binding.
struct KeptEvent {
    std::string_view key;              // one of the event_key constants
    std::optional<std::string> bytes;  // for data
};

struct HandlerTable {
    // Under "onconnect", "ondata", "onclose" and "onerror".
    std::unordered_map<std::string, SocketHandler, KeyHash, std::equal_to<>> handlers;
    // Reported before their handler was bound, in order; delivered once it is.
    std::deque<KeptEvent> kept;
    // The reader has ended: from now on the main thread delivers what a binding finds kept.
    bool reader_done = false;
};

// The stream slot: the main thread's handle of the connection and what it wrote that the system has not
// taken yet.
struct StreamState {
    std::optional<Stream> stream;
    WriteQueue unsent;
};

using StreamSlot = SharedCell<StreamState>;
using ClosedFlag = SharedCell<bool>;
using Handlers = SharedCell<HandlerTable>;

class Socket {
public:
    // Not connected yet: the stream slot empty, the closed flag false, no handlers.
    Socket(std::string host, std::int32_t port, std::optional<std::int32_t> timeout, std::optional<std::string> proxy,
           std::optional<std::string> username, std::optional<std::string> password);

    // Starts the reader thread, once; returns without waiting for the connection. A connection refused
    // for want of file descriptors (see descriptor_reserve.hpp), or whose thread cannot be started, is
    // reported on standard error and ends as a failed connect.
    void connect();
    // Sends what the system takes at once, without blocking; the rest waits in order and the reader sends
    // it as the peer reads. A write that finds the bound of unsent bytes reached ends the connection with
    // the error event.
    void write(std::string bytes);
    // Ends the connection: at once when nothing waits to be sent, else once it has been sent; a connection
    // still being made ends as soon as it is up, one in its SOCKS5 handshake at once. The page then gets
    // the close event as the end.
    void shutdown();
    // Store the handler under its event's key and deliver the events kept for it; release it when the
    // connection has ended and nothing is kept.
    void set_onconnect(SocketHandler handler);
    void set_ondata(SocketHandler handler);
    void set_onclose(SocketHandler handler);
    void set_onerror(SocketHandler handler);

    bool started() const { return started_; }
    // The cells, for what watches the connection (the page callbacks' flow control, tests); the handles
    // themselves cannot be replaced.
    const StreamSlot& stream() const { return stream_; }
    const ClosedFlag& closed() const { return closed_; }
    const Handlers& handlers() const { return handlers_; }
    const ControlCell& control() const { return control_; }

private:
    void set_handler(std::string_view key, SocketHandler handler);

    // Copied to the reader when it starts. The password goes nowhere else: no accessor, no message.
    std::string host_;
    std::int32_t port_;
    std::optional<std::int32_t> timeout_;  // kept, never used
    std::optional<std::string> proxy_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
    bool started_ = false;
    StreamSlot stream_;
    ClosedFlag closed_;
    Handlers handlers_;
    ControlCell control_;
};

}  // namespace tovi::socket
