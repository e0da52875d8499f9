// Page calls: the calls that other threads (and the main thread) make of page functions, handed to the
// window's document in their order, never to a later document, each `done` run once.
//
// The engine's cost is per evaluation, not per byte, so the calls queued for a window go over together,
// as one call of the deliverer that the script API object defines in every document (api.js). With at
// most two evaluations in flight, batches grow while the page is behind and stay at one call while it
// keeps up.
#include <string_view>

#include "shell/gtk/core.hpp"

namespace shell::detail {

// Calls handed to the web view in one evaluation, until the page has run them or they were dropped.
struct Batch {
    std::weak_ptr<WindowCore> window;
    std::vector<PageCall> calls;
    bool settled = false;
};

namespace {

constexpr std::size_t max_in_flight = 2;
// A batch ends after this much argument text: one evaluation holds the page for a bounded time.
constexpr std::size_t max_batch_text = 256 << 10;

void pump(const std::shared_ptr<WindowCore>& window);

void run_done(PageCall& call) {
    if (auto done = std::exchange(call.done, nullptr)) done();
}

// A name the deliverer may look up itself: a plain identifier that evaluating `name(argument)` would
// resolve by name, not a word of the language (`typeof(x)` calls nothing). Any other goes as script.
bool plain_name(const std::string& name) {
    static const char* const reserved[] = {
        "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete",
        "do", "else", "enum", "eval", "export", "extends", "false", "finally", "for", "function", "if",
        "import", "in", "instanceof", "let", "new", "null", "return", "super", "switch", "this", "throw",
        "true", "try", "typeof", "var", "void", "while", "with", "yield", "arguments", "async"};
    if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
            return false;
    for (const char* word : reserved)
        if (name == word) return false;
    return true;
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Batch>> holder(static_cast<std::shared_ptr<Batch>*>(data));
    // The answer says nothing: a failed evaluation found no deliverer, so nothing there asked for these.
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    auto& batch = **holder;
    if (batch.settled) return;
    batch.settled = true;
    auto window = batch.window.lock();
    if (window) std::erase(window->in_flight, *holder);
    for (auto& call : batch.calls) run_done(call);
    if (window) pump(window);
}

void evaluate(const std::shared_ptr<WindowCore>& window, std::string script, std::vector<PageCall> calls) {
    auto batch = std::make_shared<Batch>();
    batch->window = window;
    batch->calls = std::move(calls);
    window->in_flight.push_back(batch);
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, new std::shared_ptr<Batch>(batch));
}

// Takes the next evaluation's calls from the front of the queue, dropping those of other documents into
// `dropped`. Under the queue's lock.
std::vector<PageCall> take_calls(WindowCore& window, std::vector<PageCall>& dropped) {
    std::vector<PageCall> calls;
    std::size_t text = 0;
    const bool open = window.alive && window.view;
    while (!window.calls.empty()) {
        PageCall& front = window.calls.front();
        if (!open || front.document != window.document) {
            dropped.push_back(std::move(front));
            window.calls.pop_front();
            continue;
        }
        if (!calls.empty() && text + front.argument.size() > max_batch_text) break;
        text += front.argument.size();
        calls.push_back(std::move(front));
        window.calls.pop_front();
    }
    return calls;
}

// __tovi_calls__(["token","name",argument,...,0,"script",...]): JSON inside, which the engine reads
// without compiling anything.
std::string deliverer_script(const std::string& token, const std::vector<PageCall>& calls) {
    std::size_t size = token.size() + 24;
    for (const auto& call : calls) size += call.function.size() + call.argument.size() + 6;
    std::string script;
    script.reserve(size);
    script += "__tovi_calls__([\"";
    script += token;  // hex digits and dashes
    script += '"';
    for (const auto& call : calls) {
        if (plain_name(call.function)) {
            script += ",\"";
            script += call.function;  // nothing to escape
            script += "\",";
            script += call.argument;
        } else {
            script += ",0,";
            script += json(call.function + "(" + call.argument + ")").dump(-1, ' ', false, json::error_handler_t::replace);
        }
    }
    script += "])";
    return script;
}

void pump(const std::shared_ptr<WindowCore>& window) {
    for (;;) {
        std::vector<PageCall> dropped, calls;
        {
            std::lock_guard guard(window->calls_lock);
            if (window->in_flight.size() < max_in_flight || !window->alive || !window->view)
                calls = take_calls(*window, dropped);
        }
        for (auto& call : dropped) run_done(call);
        if (calls.empty()) return;
        std::string script = deliverer_script(window->page_token, calls);
        evaluate(window, std::move(script), std::move(calls));
    }
}

gboolean on_idle(gpointer data) {
    const auto& window = *static_cast<std::shared_ptr<WindowCore>*>(data);
    {
        std::lock_guard guard(window->calls_lock);
        window->calls_scheduled = false;
    }
    pump(window);
    return G_SOURCE_REMOVE;
}

void delete_core(gpointer data) { delete static_cast<std::shared_ptr<WindowCore>*>(data); }

// The script API object of each new document tells its token, after the window's secret.
void on_document_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto window = static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
    JSCValue* message = webkit_javascript_result_get_js_value(result);
    if (!window || !jsc_value_is_string(message)) return;
    gchar* text = jsc_value_to_string(message);
    if (!text) return;
    const std::string_view words(text);
    const std::size_t secret = window->secret.size();
    if (words.size() > secret + 1 && words.substr(0, secret) == window->secret && words[secret] == ' ')
        window->page_token = words.substr(secret + 1);
    g_free(text);
}

void delete_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); }

}  // namespace

std::optional<Error> queue_call(const std::shared_ptr<WindowCore>& window, PageCall call) {
    if (!main_loop_running()) return Error{"the event loop is gone"};
    std::lock_guard guard(window->calls_lock);
    window->calls.push_back(std::move(call));
    if (!window->calls_scheduled) {
        window->calls_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, on_idle, new std::shared_ptr<WindowCore>(window), delete_core);
    }
    return std::nullopt;
}

void settle_calls(const std::shared_ptr<WindowCore>& window) {
    auto in_flight = std::move(window->in_flight);
    window->in_flight.clear();
    for (auto& batch : in_flight) {
        batch->settled = true;
        for (auto& call : batch->calls) run_done(call);
    }
    pump(window);
}

void attach_call_channel(const std::shared_ptr<WindowCore>& window, WebKitUserContentManager* content) {
    g_signal_connect_data(content, "script-message-received::toviDocument", G_CALLBACK(on_document_message),
                          new std::weak_ptr<WindowCore>(window), delete_weak, GConnectFlags(0));
    webkit_user_content_manager_register_script_message_handler(content, "toviDocument");
}

}  // namespace shell::detail
