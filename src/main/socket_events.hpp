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

using Forwarder = void (*)(const PageCallback&, socket::ReceivedBytes);

// A handler that owns its callback and runs the forwarder with it on every event.
socket::SocketHandler bind_forwarder(PageCallback callback, Forwarder forward);

}  // namespace tovi
