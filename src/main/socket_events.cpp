#include "main/socket_events.hpp"

#include "main/eval_script.hpp"
#include "socket/base64.hpp"

namespace tovi {

namespace {

void send_word(const PageCallback& callback, const char* word) { send_event(callback, {{"event", word}}); }

}  // namespace

void send_event(const PageCallback& callback, nlohmann::json event) {
    // nlohmann's default object keeps its keys sorted, and dump() without indent is compact.
    eval_script(callback.window, callback.callback_name + "(" + event.dump() + ")");
}

void forward_connect(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "connect"); }
void forward_close(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "close"); }
void forward_error(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "error"); }

void forward_data(const PageCallback& callback, socket::ReceivedBytes bytes) {
    if (!bytes) return;
    send_event(callback, {{"event", "data"}, {"data", socket::base64_encode(*bytes)}});
}

void bind_page_callback(socket::Socket& record, const shell::Window& window, const std::string& callback_name) {
    using Forwarder = void (*)(const PageCallback&, socket::ReceivedBytes);
    using Setter = void (socket::Socket::*)(socket::SocketHandler);
    static constexpr std::pair<Setter, Forwarder> bindings[] = {
        {&socket::Socket::set_onconnect, forward_connect},
        {&socket::Socket::set_ondata, forward_data},
        {&socket::Socket::set_onclose, forward_close},
        {&socket::Socket::set_onerror, forward_error},
    };
    for (const auto& [set, forward] : bindings) {
        PageCallback callback{callback_name, window};
        (record.*set)([callback = std::move(callback), forward](socket::ReceivedBytes bytes) { forward(callback, bytes); });
    }
}

}  // namespace tovi
