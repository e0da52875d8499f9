// Socket events to the page: each handler that on_socket binds turns one event into a call of the page
// callback, in the document that the window showed when on_socket bound it, and never in another one.
#pragma once

#include <cstdint>
#include <string>

#include "shell/shell.hpp"
#include "socket/socket.hpp"

namespace tovi {

struct PageCallback {
    std::string callback_name;
    shell::Window window;
    std::uint64_t document = 0;  // the window's document at the binding
    // The connection's control, which counts the data handed to the page until the page has run it.
    socket::ControlCell flow;
};

// Calls callback_name with the event object's compact JSON text (keys in byte order) in the callback's
// document; `data_bytes` of data count as handed over until the page has run the call.
void send_event(const PageCallback& callback, std::string event_json, std::size_t data_bytes = 0);

void forward_connect(const PageCallback& callback, socket::ReceivedBytes bytes);
// Sends nothing when called without bytes.
void forward_data(const PageCallback& callback, socket::ReceivedBytes bytes);
void forward_close(const PageCallback& callback, socket::ReceivedBytes bytes);
void forward_error(const PageCallback& callback, socket::ReceivedBytes bytes);

// Binds the four forwarders, in the order connect, data, close, error, each with its own copy of the name,
// the window and the document that the window shows now.
void bind_page_callback(socket::Socket& record, const shell::Window& window, const std::string& callback_name);

}  // namespace tovi
