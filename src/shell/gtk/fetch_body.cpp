// Large fetch bodies reach the page as a response of their own, streamed from the bytes libsoup read,
// rather than inside the command's answer: there they would be copied into the engine's heap and its
// message several times over. The page reads each body once, by an address only its window knows.
#include <map>
#include <optional>
#include <random>

#include <libsoup/soup.h>

#include "shell/gtk/page_api.hpp"

namespace shell::detail {

namespace {

constexpr const char* scheme = "tovi-body";

struct Held {
    std::weak_ptr<WindowCore> window;
    std::uint64_t document = 0;
    GBytes* bytes = nullptr;
    bool binary = false;
};

// Main thread only.
std::map<std::string, Held>& held() {
    static std::map<std::string, Held> bodies;
    return bodies;
}

std::string random_id() {
    static std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string id;
    for (int i = 0; i < 4; ++i)
        for (unsigned value = device(), j = 0; j < 8; ++j, value >>= 4) id += digits[value & 0xF];
    return id;
}

void refuse(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Takes a held body out for the window that asks: only the window and document that asked for it may
// read it, once.
std::optional<Held> take_body(std::string_view id, const std::shared_ptr<WindowCore>& window) {
    auto found = held().find(std::string(id));
    if (found == held().end()) return std::nullopt;
    Held body = std::move(found->second);
    held().erase(found);
    if (window && body.window.lock() == window && window->document == body.document) return body;
    g_bytes_unref(body.bytes);
    return std::nullopt;
}

// The window of a web view that has bodies held; no other can ask for one.
std::shared_ptr<WindowCore> window_of(WebKitWebView* view) {
    for (auto& entry : held())
        if (auto window = entry.second.window.lock(); window && window->view == view) return window;
    return nullptr;
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto taken = take_body(path ? path : "", window_of(webkit_uri_scheme_request_get_web_view(request)));
    if (!taken) return refuse(request, "no such body");
    Held& body = *taken;
    GInputStream* stream = g_memory_input_stream_new_from_bytes(body.bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body.bytes)));
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The address is the secret, and the web view was checked above.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(body.bytes);
}

}  // namespace

void register_body_scheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, scheme, on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
}

json body_in_answer(GBytes* bytes, bool binary) {
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    if (!binary) return std::string(data ? data : "", size);  // invalid UTF-8 is replaced when sent
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data), size);
    json text = encoded;
    g_free(encoded);
    return text;
}

std::string hold_body(const std::shared_ptr<WindowCore>& window, GBytes* bytes, bool binary) {
    std::string id = random_id();
    held().emplace(id, Held{window, window->document, g_bytes_ref(bytes), binary});
    return std::string(scheme) + ":" + id;
}

void read_held_body(const Window& window, const json& args, Responder& responder) {
    const std::string prefix = std::string(scheme) + ":";
    const json* address = args.is_object() && args.contains("address") ? &args["address"] : nullptr;
    std::optional<Held> body;
    if (address && address->is_string() && address->get_ref<const std::string&>().starts_with(prefix))
        body = take_body(std::string_view(address->get_ref<const std::string&>()).substr(prefix.size()), window.core());
    if (!body) {
        responder.reject("no such body");
        return;
    }
    json answer = {{"data", body_in_answer(body->bytes, body->binary)}};
    g_bytes_unref(body->bytes);
    responder.resolve(std::move(answer));
}

void forget_bodies(const std::shared_ptr<WindowCore>& window) {
    for (auto it = held().begin(); it != held().end();) {
        auto owner = it->second.window.lock();
        if (!owner || (owner == window && (!owner->alive || owner->document != it->second.document))) {
            g_bytes_unref(it->second.bytes);
            it = held().erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace shell::detail
