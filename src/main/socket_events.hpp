// Socket events to the page: each handler that on_socket binds turns one event into a call of the page
// callback, evaluated in the window that bound it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "shell/shell.hpp"
#include "socket/socket.hpp"

namespace tovi {

struct PageCallback {
    std::string callback_name;
    shell::Window window;
};

// Evaluates callback_name(<compact JSON of the event>) in the callback's window; keys in byte order.
void send_event(const PageCallback& callback, nlohmann::json event);

void forward_connect(const PageCallback& callback, socket::ReceivedBytes bytes);
// Sends nothing when called without bytes.
void forward_data(const PageCallback& callback, socket::ReceivedBytes bytes);
void forward_close(const PageCallback& callback, socket::ReceivedBytes bytes);
void forward_error(const PageCallback& callback, socket::ReceivedBytes bytes);

// Binds the four forwarders, in the order connect, data, close, error, each with its own copy of the name
// and the window.
void bind_page_callback(socket::Socket& record, const shell::Window& window, const std::string& callback_name);

}  // namespace tovi
