/*
 * Turns socket events into calls of a page callback with a JSON event object, always in the
 * document recorded when the callback was bound. Connect, close and error send only an event word,
 * while data is sent base64-encoded. For data, the byte count is reported to the connection's
 * control before the call. It is released when the page has run the call, or at once if the call
 * was refused, so each handed-over count is matched by one ran.
 */
#include "main/socket_events.hpp"

#include <cstdio>
#include <cstring>
#include <functional>
#include <string_view>

#include "shell/base64.hpp"

namespace tovi {

namespace {

// Example: the word close produces the text {"event":"close"}.
void send_word(const PageCallback& callback, std::string_view word) {
    send_event(callback, std::string(R"({"event":")").append(word).append(R"("})"));
}

}  // namespace

void send_event(const PageCallback& callback, std::string event_json, std::size_t data_bytes) {
    std::function<void()> done;
    // Zero-byte events and callbacks without a control are not counted.
    const bool counted = data_bytes > 0 && callback.flow;
    if (counted) {
        // Counted before the call, since a call on the main thread may have run by the time it returns.
        callback.flow->handed_over(data_bytes);
        // done runs once the page has run the call and releases the same count.
        done = [flow = callback.flow, data_bytes] { flow->ran(data_bytes); };
    }
    if (auto error = callback.window.call(callback.document, callback.callback_name, std::move(event_json),
                                          std::move(done))) {
        std::fprintf(stderr, "Error executing JavaScript: %s\n", error->description.c_str());
        if (counted) callback.flow->ran(data_bytes);  // nothing was queued, so nothing will run it
    }
}

void forward_connect(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "connect"); }
void forward_close(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "close"); }
void forward_error(const PageCallback& callback, socket::ReceivedBytes) { send_word(callback, "error"); }

void forward_data(const PageCallback& callback, socket::ReceivedBytes bytes) {
    // An event without bytes sends nothing.
    if (!bytes) return;
    // The object's text written directly, in key order; base64 needs no escaping.
    static constexpr std::string_view head = R"({"data":")", tail = R"(","event":"data"})";
    // The text is sized exactly. Example: 3 bytes encode to 4 base64 characters, so the total is 9
    // + 4 + 17 = 30.
    std::string text(head.size() + shell::base64_length(bytes->size()) + tail.size(), '\0');
    std::memcpy(text.data(), head.data(), head.size());
    // Writes exactly base64_length characters in place, between the head and the tail.
    shell::base64_encode_into(*bytes, text.data() + head.size());
    std::memcpy(text.data() + text.size() - tail.size(), tail.data(), tail.size());
    // The flow is given the raw byte count, not the encoded length.
    send_event(callback, std::move(text), bytes->size());
}

void bind_page_callback(socket::Socket& record, const shell::Window& window, const std::string& callback_name) {
    using Forwarder = void (*)(const PageCallback&, socket::ReceivedBytes);
    using Setter = void (socket::Socket::*)(socket::SocketHandler);
    // Each setter is paired with its forwarder, so the handlers are set in the order connect,
    // data, close, error.
    static constexpr std::pair<Setter, Forwarder> bindings[] = {
        {&socket::Socket::set_onconnect, forward_connect},
        {&socket::Socket::set_ondata, forward_data},
        {&socket::Socket::set_onclose, forward_close},
        {&socket::Socket::set_onerror, forward_error},
    };
    for (const auto& [set, forward] : bindings) {
        // Each handler gets its own PageCallback holding the document shown now, so a later page
        // in this window is never called by it.
        PageCallback callback{callback_name, window, window.document(), record.control()};
        const Forwarder to_page = forward;  // clang 14 cannot capture a structured binding
        (record.*set)([callback = std::move(callback), to_page](socket::ReceivedBytes bytes) { to_page(callback, bytes); });
    }
}

}  // namespace tovi
