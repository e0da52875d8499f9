// The HTTP fetch of pages, on libsoup and the main loop, held to the configuration's HTTP scope. Redirects
// are followed here rather than by libsoup, so that every hop is checked against the scope before it goes.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include <libsoup/soup.h>

#include "shell/base64.hpp"
#include "shell/gtk/page_api.hpp"

namespace shell::detail {

namespace {

constexpr int max_redirects = 20;

struct Request {
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;  // bytes; none for no body
    bool binary = false;
    std::optional<double> timeout;  // seconds
};

bool is_token(const std::string& text) {
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    if (text.empty()) return false;
    for (unsigned char c : text)
        if (!std::isalnum(c) && extra.find(static_cast<char>(c)) == std::string_view::npos) return false;
    return true;
}

bool is_header_value(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Headers that libsoup frames the request with, and Host, which would pick another site at an admitted
// address. Pages copy them from a browser's requests, whose fetch leaves them out too: so does this one.
bool is_left_out(std::string name) {
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::string_view forbidden[] = {"host",    "content-length", "transfer-encoding",
                                                     "connection", "upgrade",     "expect"};
    return std::find(std::begin(forbidden), std::end(forbidden), name) != std::end(forbidden);
}

// The options the script API object sends: method, headers, body ({text} or {base64}), timeout in seconds,
// responseType "text" or "binary".
Result<Request> read_request(const json& args) {
    Request request;
    if (auto method = args.find("method"); method != args.end() && !method->is_null()) {
        if (!method->is_string() || !is_token(method->get<std::string>())) return Error{"invalid HTTP method"};
        request.method = method->get<std::string>();
    }
    if (auto headers = args.find("headers"); headers != args.end() && !headers->is_null()) {
        if (!headers->is_object()) return Error{"the headers must be an object of names to values"};
        for (const auto& [name, value] : headers->items()) {
            std::string text = value.is_string() ? value.get<std::string>() : value.is_number() ? value.dump() : "";
            if (!value.is_string() && !value.is_number()) return Error{"the value of header " + name + " is no text"};
            if (!is_token(name) || !is_header_value(text)) return Error{"invalid header " + name};
            if (is_left_out(name)) continue;
            request.headers.emplace_back(name, std::move(text));
        }
    }
    if (auto body = args.find("body"); body != args.end() && !body->is_null()) {
        if (body->contains("text") && (*body)["text"].is_string())
            request.body = (*body)["text"].get<std::string>();
        else if (body->contains("base64") && (*body)["base64"].is_string()) {
            // Strict: a text that is not exactly base64 would otherwise send other bytes than meant.
            request.body = base64_decode((*body)["base64"].get_ref<const std::string&>());
            if (!request.body) return Error{"the body is not valid base64"};
        } else
            return Error{"unsupported body"};
    }
    if (auto timeout = args.find("timeout"); timeout != args.end() && !timeout->is_null()) {
        if (!timeout->is_number() || !(timeout->get<double>() >= 0)) return Error{"the timeout must be a number of seconds"};
        if (timeout->get<double>() > 0) request.timeout = timeout->get<double>();
    }
    if (auto type = args.find("responseType"); type != args.end() && !type->is_null()) {
        if (*type != "text" && *type != "binary") return Error{"the response type must be text or binary"};
        request.binary = *type == "binary";
    }
    return request;
}

SoupSession* session() {
    // One session for the life of the process; it keeps connections alive between fetches. An unread
    // body holds its connection: more per host than bodies may wait unread (see fetch_body.cpp), so that
    // they never starve a site's other fetches.
    static SoupSession* shared = soup_session_new_with_options("max-conns-per-host", 32, "max-conns", 64, nullptr);
    return shared;
}

// Main thread only: the fetches alive, for end_fetches.
std::vector<FetchLife*>& lives() {
    static std::vector<FetchLife*> all;
    return all;
}

// One fetch until its final response has come. Owned by the pending libsoup call.
struct Fetch {
    std::shared_ptr<Responder> responder;
    Request request;
    Url url;
    std::shared_ptr<AppCore> app;
    std::shared_ptr<FetchLife> life;
    int redirects = 0;
    SoupMessage* message = nullptr;

    ~Fetch() {
        if (message) g_object_unref(message);
    }
};

void send(std::unique_ptr<Fetch> fetch);

json response_headers(SoupMessage* message) {
    json headers = json::object();
    soup_message_headers_foreach(
        soup_message_get_response_headers(message),
        [](const char* name, const char* value, gpointer data) {
            std::string key(name);
            for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            auto& all = *static_cast<json*>(data);
            // Repeated headers are combined the way HTTP allows: one value, comma-separated.
            if (all.contains(key))
                all[key] = all[key].get<std::string>() + ", " + value;
            else
                all[key] = value;
        },
        &headers);
    return headers;
}

bool follows(SoupStatus status) {
    return status == SOUP_STATUS_MOVED_PERMANENTLY || status == SOUP_STATUS_FOUND || status == SOUP_STATUS_SEE_OTHER ||
           status == SOUP_STATUS_TEMPORARY_REDIRECT || status == SOUP_STATUS_PERMANENT_REDIRECT;
}

// The next hop of a redirect, or an error text; none when the response is to be answered as it is.
std::optional<Result<Url>> redirect_target(const Fetch& fetch) {
    const auto status = static_cast<SoupStatus>(soup_message_get_status(fetch.message));
    const char* location = soup_message_headers_get_one(soup_message_get_response_headers(fetch.message), "Location");
    if (!follows(status) || !location) return std::nullopt;
    GUri* base = soup_message_get_uri(fetch.message);
    GUri* resolved = g_uri_parse_relative(base, location, GUriFlags(SOUP_HTTP_URI_FLAGS), nullptr);
    std::optional<Url> next;
    // GLib cannot write back a location without a host whose path starts with "//", and complains.
    const char* host = resolved ? g_uri_get_host(resolved) : nullptr;
    if (host && *host && !writes_encoded_host(location)) {
        if (gchar* text = g_uri_to_string(resolved)) {
            next = Url::parse_http(text);
            g_free(text);
        }
    }
    if (resolved) g_uri_unref(resolved);
    if (!next) return Result<Url>(Error{std::string("invalid redirect location ") + location});
    if (!fetch.app || !fetch.app->config.http_scope_admits(*next))
        return Result<Url>(Error{"redirect to " + next->text + " is outside the HTTP scope"});
    if (fetch.redirects >= max_redirects) return Result<Url>(Error{"too many redirects"});
    return Result<Url>(std::move(*next));
}

// A body that is not read: closing it gives its connection up.
void discard(GInputStream* body) {
    g_input_stream_close_async(body, G_PRIORITY_DEFAULT, nullptr, nullptr, nullptr);
    g_object_unref(body);
}

// The length of the body that follows, when the response announces one.
goffset announced_length(const Fetch& fetch) {
    const auto status = soup_message_get_status(fetch.message);
    if (fetch.request.method == "HEAD" || status == SOUP_STATUS_NO_CONTENT || status == SOUP_STATUS_NOT_MODIFIED)
        return 0;
    SoupMessageHeaders* headers = soup_message_get_response_headers(fetch.message);
    if (soup_message_headers_get_encoding(headers) != SOUP_ENCODING_CONTENT_LENGTH) return -1;
    return soup_message_headers_get_content_length(headers);
}

void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Fetch> fetch(static_cast<Fetch*>(data));
    GError* error = nullptr;
    GInputStream* body = soup_session_send_finish(SOUP_SESSION(source), result, &error);
    if (!body) {
        fetch->responder->reject(fetch->life->failure(error));
        g_clear_error(&error);
        return;
    }
    auto next = redirect_target(*fetch);
    if (!next) {
        Arrival arrival{fetch->responder, fetch->life,
                        {{"status", soup_message_get_status(fetch->message)}, {"headers", response_headers(fetch->message)}},
                        body, announced_length(*fetch), fetch->request.binary};
        answer_arrival(std::move(arrival));
        return;
    }
    discard(body);
    if (auto* refused = std::get_if<Error>(&*next)) {
        fetch->responder->reject(refused->description);
        return;
    }
    // Browsers' rules: 303 always, and 301 or 302 after a POST, go on as a GET without a body.
    const auto status = soup_message_get_status(fetch->message);
    if (status == SOUP_STATUS_SEE_OTHER || (status != SOUP_STATUS_TEMPORARY_REDIRECT &&
                                            status != SOUP_STATUS_PERMANENT_REDIRECT && fetch->request.method == "POST")) {
        if (fetch->request.method != "HEAD") fetch->request.method = "GET";
        fetch->request.body.reset();
    }
    fetch->url = std::get<Url>(std::move(*next));
    ++fetch->redirects;
    send(std::move(fetch));
}

void send(std::unique_ptr<Fetch> fetch) {
    if (fetch->message) g_object_unref(fetch->message);
    fetch->message = soup_message_new(fetch->request.method.c_str(), fetch->url.text.c_str());
    if (!fetch->message) {
        fetch->responder->reject("invalid URL " + fetch->url.text);
        return;
    }
    soup_message_set_flags(fetch->message, SOUP_MESSAGE_NO_REDIRECT);
    SoupMessageHeaders* headers = soup_message_get_request_headers(fetch->message);
    for (const auto& [name, value] : fetch->request.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    if (const auto& body = fetch->request.body) {
        GBytes* bytes = g_bytes_new(body->data(), body->size());
        soup_message_set_request_body_from_bytes(fetch->message, nullptr, bytes);
        g_bytes_unref(bytes);
    }
    Fetch* pending = fetch.release();
    soup_session_send_async(session(), pending->message, G_PRIORITY_DEFAULT, pending->life->cancellable(), on_sent,
                            pending);
}

}  // namespace

FetchLife::FetchLife(const std::shared_ptr<WindowCore>& window, std::optional<double> timeout)
    : window_(window), document_(window->document), cancellable_(g_cancellable_new()) {
    if (timeout) {
        const double ms = std::min(*timeout * 1000.0, double(G_MAXUINT));
        timer_ = g_timeout_add(static_cast<guint>(std::ceil(ms)), on_timeout, this);
    }
    lives().push_back(this);
}

FetchLife::~FetchLife() {
    std::erase(lives(), this);
    if (timer_) g_source_remove(timer_);
    g_object_unref(cancellable_);
}

gboolean FetchLife::on_timeout(gpointer data) {
    auto* life = static_cast<FetchLife*>(data);
    life->timer_ = 0;
    life->timed_out_ = true;
    life->cancel();
    return G_SOURCE_REMOVE;
}

std::shared_ptr<WindowCore> FetchLife::current_window() const {
    auto window = window_.lock();
    return window && window->alive && window->document == document_ ? window : nullptr;
}

bool FetchLife::made_by(const std::shared_ptr<WindowCore>& window) const {
    auto owner = window_.lock();
    return !owner || owner == window;
}

std::string FetchLife::failure(const GError* error) const {
    if (timed_out_) return "request timed out";
    if (!current_window()) return "the page that made the request is gone";
    return error ? error->message : "request failed";
}

void end_fetches(const std::shared_ptr<WindowCore>& window) {
    // Cancelling may end a fetch at once, which takes it off the list: the ones to end are picked first.
    std::vector<GCancellable*> ending;
    for (FetchLife* life : lives())
        if (life->made_by(window) && !life->current_window()) ending.push_back(G_CANCELLABLE(g_object_ref(life->cancellable())));
    for (GCancellable* cancellable : ending) {
        g_cancellable_cancel(cancellable);
        g_object_unref(cancellable);
    }
    drop_bodies(window);
}

void http_fetch(const Window& window, const json& args, std::shared_ptr<Responder> responder) {
    if (!args.is_object()) {
        responder->reject("the fetch options must be an object");
        return;
    }
    const json* text = args.contains("url") && args["url"].is_string() ? &args["url"] : nullptr;
    auto url = text ? Url::parse_http(text->get<std::string>()) : std::nullopt;
    if (!url) {
        responder->reject("invalid URL " + (text ? text->get<std::string>() : std::string("(none)")));
        return;
    }
    auto app = window.core()->app.lock();
    if (!app || !app->config.http_scope_admits(*url)) {
        responder->reject("URL " + url->text + " is outside the HTTP scope");
        return;
    }
    auto request = read_request(args);
    if (auto* error = std::get_if<Error>(&request)) {
        responder->reject(error->description);
        return;
    }
    auto fetch = std::make_unique<Fetch>();
    fetch->responder = std::move(responder);
    fetch->request = std::get<Request>(std::move(request));
    fetch->url = std::move(*url);
    fetch->app = std::move(app);
    fetch->life = std::make_shared<FetchLife>(window.core(), fetch->request.timeout);
    send(std::move(fetch));
}

}  // namespace shell::detail
