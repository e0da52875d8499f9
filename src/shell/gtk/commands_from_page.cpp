// Commands from the page: the command channel and its admission. The page's script API object posts
// {s: secret, c: command, a: args}, as JSON text, to the "tovi" message handler and gets a promise of
// {ok: answer} or {err: text}, which the object turns into a resolved or rejected promise.
//
// The engine does not say which document sent a message, and a departed document keeps running the
// promise jobs of its replies after the next one has committed. So each top-level navigation injects an
// object with a secret of its own, issued before the navigation goes to the web process; the document,
// once started, tells that secret (with the token that names it to page calls), and only messages with
// the current document's secret act. Nothing a departed document knows is admitted.
#include <string_view>

#include "shell/gtk/core.hpp"
#include "shell/responder.hpp"

namespace tovi::embedded {
std::string_view shell_api_js();
}

namespace shell::detail {

namespace {

constexpr const char* handler_name = "tovi";
// Values are copied and written out recursively further on; a call nested deeper than this is refused.
constexpr int max_depth = 512;

bool nested_deeper_than(const json& value, int depth) {
    if (!value.is_structured()) return false;
    if (depth == 0) return true;
    for (const auto& item : value)
        if (nested_deeper_than(item, depth - 1)) return true;
    return false;
}

class MessageResponder final : public Responder {
public:
    MessageResponder(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~MessageResponder() override {
        if (reply_) send({{"err", "the call was dropped"}});
        g_object_unref(context_);
    }
    void resolve(json value) override { send({{"ok", std::move(value)}}); }
    void reject(std::string text) override { send({{"err", std::move(text)}}); }

private:
    void send(const json& envelope) {
        if (!reply_) return;
        const std::string text = envelope.dump(-1, ' ', false, json::error_handler_t::replace);
        if (JSCValue* value = jsc_value_new_from_json(context_, text.c_str())) {
            webkit_script_message_reply_return_value(reply_, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply_, "the answer cannot be read");
        }
        webkit_script_message_reply_unref(reply_);
        reply_ = nullptr;
    }
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

std::string origin_of(const std::string& uri) {
    auto url = Url::parse(uri);
    if (!url) return uri.empty() ? "(no page)" : uri;
    std::string origin = url->scheme + "://" + url->host;
    if (url->port) origin += ":" + std::to_string(*url->port);
    return origin;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
    auto core = window_of(data);
    auto responder = std::make_shared<MessageResponder>(reply, jsc_value_get_context(message));
    if (!core || !core->alive) {
        responder->reject("the window is gone");
        return TRUE;
    }
    json call;
    // The script API object sends JSON text; other senders (frames, which are refused below) may send
    // an object.
    gchar* text = jsc_value_is_string(message)   ? jsc_value_to_string(message)
                  : jsc_value_is_object(message) ? jsc_value_to_json(message, 0)
                                                 : nullptr;
    if (text) call = json::parse(text, nullptr, false);
    g_free(text);
    if (!call.is_object() || !call.contains("s") || !call["s"].is_string() || !call.contains("c") ||
        !call["c"].is_string()) {
        responder->reject("malformed command call");
        return TRUE;
    }
    if (nested_deeper_than(call, max_depth)) {
        responder->reject("the arguments are nested too deeply");
        return TRUE;
    }
    // Only the current top-level document knows its secret: frames, and documents that have left the
    // window, are refused here.
    if (!is_current(*core, call["s"].get_ref<const std::string&>())) {
        responder->reject("command calls are only allowed from the window's current top-level page");
        return TRUE;
    }
    auto app = core->app.lock();
    const std::string command = call["c"].get<std::string>();
    const auto page = Url::parse(core->committed_uri);
    if (!app || !page || !app->config.admits_commands(*page, core->label)) {
        responder->reject("command " + command + " not allowed: pages of " + origin_of(core->committed_uri) +
                          " in window `" + core->label + "` may not call commands");
        return TRUE;
    }
    json args = call.contains("a") ? std::move(call["a"]) : json(nullptr);
    Window window(core);
    if (serve_page_api(window, command, args, responder)) return TRUE;
    if (!app->parts->command_handler) {
        responder->reject("command " + command + " not found");
        return TRUE;
    }
    app->parts->command_handler(Invocation(window, command, std::move(args), responder));
    return TRUE;
}

// "SECRET WORD": the words of a message from a script API object, when it has one of the shapes.
std::optional<std::pair<std::string, std::string>> secret_and_word(WebKitJavascriptResult* result) {
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(message)) return std::nullopt;
    gchar* text = jsc_value_to_string(message);
    if (!text) return std::nullopt;
    const std::string_view words(text);
    const auto space = words.find(' ');
    std::optional<std::pair<std::string, std::string>> found;
    if (space != std::string_view::npos && space > 0 && space + 1 < words.size())
        found.emplace(words.substr(0, space), words.substr(space + 1));
    g_free(text);
    return found;
}

// A document has started: its script API object tells its secret and its token, once. Only a secret
// issued for a navigation and not yet told makes a current document; one told after it takes its place
// and ends the claim of every secret issued before it.
void on_document_started(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto window = window_of(data);
    auto words = secret_and_word(result);
    if (!window || !window->alive || !words) return;
    auto& issued = window->issued;
    for (auto it = issued.begin(); it != issued.end(); ++it) {
        if (it->second != words->first) continue;
        window->current_secret = std::move(it->second);
        window->page_token = std::move(words->second);
        window->named.clear();
        window->last_batch = 0;
        issued.erase(issued.begin(), std::next(it));
        return;
    }
}

// The current document has run a batch of page calls.
void on_batch_ran(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto window = window_of(data);
    auto words = secret_and_word(result);
    if (!window || !words || !is_current(*window, words->first)) return;
    std::uint64_t batch = 0;
    for (char c : words->second) {
        if (c < '0' || c > '9') return;
        batch = batch * 10 + static_cast<std::uint64_t>(c - '0');
    }
    batch_ran(window, batch);
}

std::string replace_all(std::string text, std::string_view from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace

bool is_current(const WindowCore& window, std::string_view secret) {
    return !window.current_secret.empty() && secret == window.current_secret;
}

void issue_secret(const std::shared_ptr<WindowCore>& window) {
    if (!window->content) return;
    std::string secret = random_hex(16);
    std::string source(tovi::embedded::shell_api_js());
    source = replace_all(source, "\"@LABEL@\"", json(window->label).dump());
    source = replace_all(source, "\"@SECRET@\"", json(secret).dump());
    window->issued.emplace(++window->issues, std::move(secret));
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_remove_all_scripts(window->content);
    webkit_user_content_manager_add_script(window->content, script);
    webkit_user_script_unref(script);
}

void attach_command_channel(const std::shared_ptr<WindowCore>& window, WebKitUserContentManager* content) {
    window->content = content;
    issue_secret(window);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, handler_name, nullptr);
    connect_window(content, "script-message-with-reply-received::tovi", on_message, window);
    webkit_user_content_manager_register_script_message_handler(content, "toviDocument");
    connect_window(content, "script-message-received::toviDocument", on_document_started, window);
    webkit_user_content_manager_register_script_message_handler(content, "toviRan");
    connect_window(content, "script-message-received::toviRan", on_batch_ran, window);
}

}  // namespace shell::detail
