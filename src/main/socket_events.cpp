#include "main/socket_events.hpp"

#include <cstring>
#include <string_view>

#include "main/eval_script.hpp"
#include "socket/base64.hpp"

namespace tovi {

namespace {

void send_word(const PageCallback& callback, std::string_view word) {
    send_event(callback, std::string(R"({"event":")").append(word).append(R"("})"));
}

}  // namespace

void send_event(const PageCallback& callback, std::string event_json, std::size_t data_bytes) {
    eval_script(callback.window, callback.callback_name + "(" + event_json + ")");
    (void)data_bytes;
}

void forward_connect(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "connect"); }
void forward_close(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "close"); }
void forward_error(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "error"); }

void forward_data(const PageCallback& callback, socket::ReceivedBytes bytes) {
    if (!bytes) return;
    // The object's text written directly, in key order; base64 needs no escaping.
    static constexpr std::string_view head = R"({"data":")", tail = R"(","event":"data"})";
    std::string text(head.size() + socket::base64_length(bytes->size()) + tail.size(), '\0');
    std::memcpy(text.data(), head.data(), head.size());
    socket::base64_encode_into(*bytes, text.data() + head.size());
    std::memcpy(text.data() + text.size() - tail.size(), tail.data(), tail.size());
    send_event(callback, std::move(text), bytes->size());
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
        PageCallback callback{callback_name, window, 0, record.control};
        (record.*set)([callback = std::move(callback), forward](socket::ReceivedBytes bytes) { forward(callback, bytes); });
    }
}

}  // namespace tovi
