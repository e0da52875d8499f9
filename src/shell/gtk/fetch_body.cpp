// The bodies of fetches. A small one is copied into the answer. A large one reaches the page as responses
// of its own, a piece at a time read from libsoup when the page asks for it, so that the program never
// holds more of it than a piece (the engine reads a response as fast as it can and queues what the page
// has not yet taken). The page reads it once, by an address only its window knows, through a script
// world that the page's content security policy does not govern.
#include <map>
#include <regex>

#include <libsoup/soup.h>

#include "shell/gtk/page_api.hpp"

namespace tovi::embedded {
std::string_view shell_body_reader_js();
}

namespace shell::detail {

namespace {

constexpr const char* scheme = "tovi-body";
constexpr const char* reader_world = "tovi-body";
// Unread bodies wait with their connections paused, each with at most large_body bytes read ahead.
// Past this many a fetch fails rather than let a page pile them up.
constexpr std::size_t max_unread = 16;
// What one response to the page carries; a shorter one is the last.
constexpr gsize piece_size = 4 << 20;

struct Held {
    std::shared_ptr<FetchLife> life;
    GInputStream* stream = nullptr;  // owned; none once failed
    bool reading = false;            // a piece is on its way
    std::string failure;             // why reading it failed, for the page to ask
};

// Main thread only.
std::map<std::string, Held>& held() {
    static std::map<std::string, Held> bodies;
    return bodies;
}

void close_stream(GInputStream* stream) {
    g_input_stream_close_async(stream, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
    g_object_unref(stream);
}

json body_in_answer(const void* bytes, gsize size, bool binary) {
    const auto* data = static_cast<const char*>(bytes);
    if (!binary) return std::string(data ? data : "", size);  // invalid UTF-8 is replaced when sent
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(data), size);
    json text = encoded;
    g_free(encoded);
    return text;
}

// Takes the stream over.
void hold(Arrival& arrival, GInputStream* stream) {
    if (!arrival.life->current_window()) {
        close_stream(stream);
        arrival.responder->reject(arrival.life->failure(nullptr));
        return;
    }
    if (held().size() >= max_unread) {
        close_stream(stream);
        arrival.responder->reject("too many response bodies are waiting to be read (" + std::to_string(max_unread) +
                                  ")");
        return;
    }
    std::string id = random_hex(16);
    held().emplace(id, Held{arrival.life, stream, false, {}});
    arrival.head["body"] = std::string(scheme) + ":" + id;
    arrival.responder->resolve(std::move(arrival.head));
}

// A body of unknown or small length is read ahead until it ends (it goes into the answer) or passes
// large_body (it is held, the bytes read so far first).
struct Filling {
    Arrival arrival;
    GBufferedInputStream* buffered;
};

void fill(std::unique_ptr<Filling> filling);

void on_filled(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Filling> filling(static_cast<Filling*>(data));
    GError* error = nullptr;
    const gssize got = g_buffered_input_stream_fill_finish(filling->buffered, result, &error);
    auto* stream = G_INPUT_STREAM(filling->buffered);
    if (got < 0) {
        filling->arrival.responder->reject(filling->arrival.life->failure(error));
        g_clear_error(&error);
        close_stream(stream);
        return;
    }
    gsize size = 0;
    const void* bytes = g_buffered_input_stream_peek_buffer(filling->buffered, &size);
    if (got == 0) {
        Arrival& arrival = filling->arrival;
        arrival.head["data"] = body_in_answer(bytes, size, arrival.binary);
        arrival.responder->resolve(std::move(arrival.head));
        close_stream(stream);
    } else if (size > large_body) {
        hold(filling->arrival, stream);
    } else {
        fill(std::move(filling));
    }
}

void fill(std::unique_ptr<Filling> filling) {
    Filling* pending = filling.release();
    g_buffered_input_stream_fill_async(pending->buffered, -1, G_PRIORITY_DEFAULT, pending->arrival.life->cancellable(),
                                       on_filled, pending);
}

void refuse(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// The held body `id` of the window's current document, if there is one.
Held* find_body(std::string_view id, const std::shared_ptr<WindowCore>& window) {
    auto found = held().find(std::string(id));
    if (found == held().end() || !window || found->second.life->current_window() != window) return nullptr;
    return &found->second;
}

// The window of a web view that has bodies held; no other can ask for one.
std::shared_ptr<WindowCore> window_showing(WebKitWebView* view) {
    for (auto& entry : held())
        if (auto window = entry.second.life->current_window(); window && window->view == view) return window;
    return nullptr;
}

void respond(WebKitURISchemeRequest* request, GBytes* bytes) {
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The address is the secret, and the web view was checked when the piece was asked for.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// One piece being read for the page.
struct Piece {
    std::string id;
    WebKitURISchemeRequest* request;  // owned
    GInputStream* stream;             // owned: the held entry may be dropped meanwhile
    guint8* bytes = static_cast<guint8*>(g_malloc(piece_size));

    ~Piece() {
        g_free(bytes);
        g_object_unref(stream);
        g_object_unref(request);
    }
};

void on_piece(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Piece> piece(static_cast<Piece*>(data));
    gsize got = 0;
    GError* error = nullptr;
    const bool read = g_input_stream_read_all_finish(piece->stream, result, &got, &error);
    if (read) g_clear_error(&error);
    auto found = held().find(piece->id);
    // Dropped with its document meanwhile: nothing of it goes to a later one.
    if (found == held().end() || found->second.stream != piece->stream) {
        g_clear_error(&error);
        return refuse(piece->request, "no such body");
    }
    Held& body = found->second;
    body.reading = false;
    if (!read) {
        body.failure = body.life->failure(error);
        g_clear_error(&error);
        close_stream(std::exchange(body.stream, nullptr));
        return refuse(piece->request, "the body could not be read");
    }
    if (got < piece_size) {
        close_stream(body.stream);
        held().erase(found);
    }
    GBytes* bytes = g_bytes_new_take(std::exchange(piece->bytes, nullptr), got);
    respond(piece->request, bytes);
    g_bytes_unref(bytes);
}

void on_request(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    std::string id = path ? path : "";
    Held* body = find_body(id, window_showing(webkit_uri_scheme_request_get_web_view(request)));
    if (!body || body->reading || !body->stream) return refuse(request, "no such body");
    body->reading = true;
    auto* piece = new Piece{id, WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), G_INPUT_STREAM(g_object_ref(body->stream))};
    g_input_stream_read_all_async(piece->stream, piece->bytes, piece_size, G_PRIORITY_DEFAULT, body->life->cancellable(),
                                  on_piece, piece);
}

void on_reader_run(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Responder>> responder(static_cast<std::shared_ptr<Responder>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) {
        g_object_unref(value);
        (*responder)->resolve(nullptr);
    } else {
        g_clear_error(&error);
        (*responder)->reject("the response body could not be read");
    }
}

}  // namespace

void register_body_scheme() {
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, scheme, on_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
}

void answer_arrival(Arrival arrival) {
    GInputStream* body = std::exchange(arrival.body, nullptr);
    if (arrival.length >= static_cast<goffset>(large_body)) return hold(arrival, body);
    auto filling = std::make_unique<Filling>();
    filling->buffered = G_BUFFERED_INPUT_STREAM(g_buffered_input_stream_new_sized(body, large_body + 1));
    g_object_unref(body);
    filling->arrival = std::move(arrival);
    fill(std::move(filling));
}

void read_held_body(const Window& window, const json& args, std::shared_ptr<Responder> responder) {
    static const std::regex reply_name("tovi-body-[0-9a-f]{8,64}");
    const std::string prefix = std::string(scheme) + ":";
    const json* address = args.is_object() && args.contains("address") ? &args["address"] : nullptr;
    const json* reply = args.is_object() && args.contains("reply") ? &args["reply"] : nullptr;
    const auto core = window.core();
    const std::string_view text =
        address && address->is_string() ? std::string_view(address->get_ref<const std::string&>()) : std::string_view();
    Held* body = text.starts_with(prefix) ? find_body(text.substr(prefix.size()), core) : nullptr;
    if (!body || !core->view) return responder->reject("no such body");
    if (!body->stream) {
        // Its reading failed: the page asks why, once.
        const std::string failure = std::move(body->failure);
        held().erase(std::string(text.substr(prefix.size())));
        return responder->reject(failure);
    }
    if (!reply || !reply->is_string() || !std::regex_match(reply->get_ref<const std::string&>(), reply_name))
        return responder->reject("invalid reply event name");
    const std::string script =
        std::string(tovi::embedded::shell_body_reader_js()) + "(" + address->dump() + ", " + reply->dump() + ", " + std::to_string(piece_size) + ");";
    webkit_web_view_evaluate_javascript(core->view, script.data(), static_cast<gssize>(script.size()), reader_world,
                                        nullptr, nullptr, on_reader_run, new std::shared_ptr<Responder>(responder));
}

void drop_bodies(const std::shared_ptr<WindowCore>& window) {
    for (auto it = held().begin(); it != held().end();) {
        if (it->second.life->made_by(window) && !it->second.life->current_window()) {
            if (it->second.stream) close_stream(it->second.stream);
            it = held().erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace shell::detail
