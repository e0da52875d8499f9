// Calls to the page: the calls that other threads (and the main thread) make of page functions, handed
// to the window's document in their order, never to a later document, each `done` run once.
//
// The engine's cost is per evaluation, not per byte, so the calls queued for a window go over together,
// as one call of the deliverer that the script API object defines in every document (api.js). The
// deliverer runs each call in a task of its own and tells the shell when a batch has run; only then do
// its calls count as run, so that a slow page holds the callers back instead of piling calls up. With at
// most two batches in flight, batches grow while the page is behind and stay at one call while it keeps
// up.
#include <string_view>

#include "shell/gtk/core.hpp"

namespace shell::detail {

// Calls handed to the web view in one evaluation, until the page has run them or they were dropped.
struct Batch {
    std::weak_ptr<WindowCore> window;
    std::uint64_t number = 0;
    std::uint64_t previous = 0;  // the batch sent to the document before this one, or 0
    std::vector<PageCall> calls;
    int tries = 0;  // failed evaluations of this batch
    bool settled = false;
};

namespace {

constexpr std::size_t max_in_flight = 2;
// A batch ends after this much argument text: one evaluation holds the page for a bounded time.
constexpr std::size_t max_batch_text = 256 << 10;
// An evaluation the engine could not make (no descriptor for its memory, say) is tried again after this.
constexpr guint retry_ms = 100;
constexpr int max_tries = 50;

void pump(const std::shared_ptr<WindowCore>& window);
void evaluate(const std::shared_ptr<WindowCore>& window, const std::string& script, std::shared_ptr<Batch> batch);
std::string deliverer_script(const std::string& token, const Batch& batch);
gboolean on_retry(gpointer data);

void run_done(PageCall& call) {
    if (auto done = std::exchange(call.done, nullptr)) done();
}

void settle(Batch& batch) {
    if (batch.settled) return;
    batch.settled = true;
    for (auto& call : batch.calls) run_done(call);
}

bool identifier(std::string_view word) {
    if (word.empty() || (word[0] >= '0' && word[0] <= '9')) return false;
    for (char c : word)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$'))
            return false;
    return true;
}

// A name that evaluating `name(argument)` would resolve as a path of names and call: `take`, `holder.take`.
// Not a word of the language at its head (`typeof(x)` calls nothing, `this` names no binding), nor one
// that a caller's own body would see differently (`arguments`). Any other goes to the page as script.
bool name_path(std::string_view name) {
    static constexpr std::string_view reserved[] = {
        "await", "break", "case", "catch", "class", "const", "continue", "debugger", "default", "delete",
        "do", "else", "enum", "eval", "export", "extends", "false", "finally", "for", "function", "if",
        "import", "in", "instanceof", "let", "new", "null", "return", "super", "switch", "this", "throw",
        "true", "try", "typeof", "var", "void", "while", "with", "yield", "arguments", "async", "static",
        "implements", "interface", "package", "private", "protected", "public"};
    const auto dot = name.find('.');
    const auto head = name.substr(0, dot);
    for (auto word : reserved)
        if (head == word) return false;
    if (!identifier(head)) return false;
    for (auto rest = dot; rest != std::string_view::npos;) {
        const auto end = name.find('.', rest + 1);
        if (!identifier(name.substr(rest + 1, end == std::string_view::npos ? end : end - rest - 1))) return false;
        rest = end;
    }
    return true;
}

gboolean on_pump(gpointer data) {
    const auto& window = *static_cast<std::shared_ptr<WindowCore>*>(data);
    {
        std::lock_guard guard(window->calls_lock);
        window->calls_scheduled = false;
    }
    pump(window);
    return G_SOURCE_REMOVE;
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Batch>> holder(static_cast<std::shared_ptr<Batch>*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    const bool accepted = value && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
    if (value) g_object_unref(value);
    // A script that ran and threw found no deliverer: nothing in that document asked for these calls.
    // Any other failure is the engine's, and the calls wait for another try.
    const bool failed = error != nullptr;
    const bool engine_failed = failed && error->domain != WEBKIT_JAVASCRIPT_ERROR;
    g_clear_error(&error);
    auto& batch = **holder;
    if (batch.settled || accepted) return;  // accepted: the page tells when it has run them
    auto window = batch.window.lock();
    if (window && failed && window->alive && window->view && !window->process_ended) {
        // The same batch goes again, still in flight; the page holds any later one until it has it.
        if (engine_failed && ++batch.tries <= max_tries) {
            g_timeout_add_full(G_PRIORITY_DEFAULT, retry_ms, on_retry, holder.release(),
                               delete_data<std::shared_ptr<Batch>>);
            return;
        }
        // Given up, or the deliverer threw: an empty batch in its place lets the page go on to the later
        // ones it holds (where there is no deliverer, it throws too, and nothing changes).
        Batch empty;
        empty.number = batch.number;
        empty.previous = batch.previous;
        evaluate_script(*window, deliverer_script(window->page_token, empty));
    }
    if (window) std::erase(window->in_flight, *holder);
    settle(batch);
    if (window) pump(window);
}

// A batch that the engine failed to evaluate, unless its document has ended since (which settles it).
gboolean on_retry(gpointer data) {
    const auto& batch = *static_cast<std::shared_ptr<Batch>*>(data);
    auto window = batch->window.lock();
    if (window && !batch->settled && window->alive && window->view)
        evaluate(window, deliverer_script(window->page_token, *batch), batch);
    return G_SOURCE_REMOVE;
}

void evaluate(const std::shared_ptr<WindowCore>& window, const std::string& script, std::shared_ptr<Batch> batch) {
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, new std::shared_ptr<Batch>(std::move(batch)));
}

// Takes the next evaluation's calls from the front of the queue, dropping those of other documents into
// `dropped`; a script at the front comes alone, a script after calls waits for the next turn. Under the
// queue's lock.
std::vector<PageCall> take_calls(WindowCore& window, std::vector<PageCall>& dropped) {
    std::vector<PageCall> calls;
    std::size_t text = 0;
    const bool open = window.alive && window.view;
    while (!window.calls.empty()) {
        PageCall& front = window.calls.front();
        if (front.script && open) {
            if (calls.empty()) {
                calls.push_back(std::move(front));
                window.calls.pop_front();
            }
            break;
        }
        if (!open || front.script || front.document != window.document) {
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

// __tovi_callers__(["token","name",function(){return name(arguments[0])},...]) for the names of `calls`
// that the document has no caller for yet; empty when it has them all. The names are checked paths of
// identifiers, so nothing else of the script's text can change.
std::string callers_script(WindowCore& window, const std::vector<PageCall>& calls) {
    std::string script;
    for (const auto& call : calls) {
        if (!name_path(call.function) || !window.named.insert(call.function).second) continue;
        script += script.empty() ? "__tovi_callers__([\"" + window.page_token + "\"" : std::string();
        script += ",\"" + call.function + "\",function(){return " + call.function + "(arguments[0])}";
    }
    if (!script.empty()) script += "])";
    return script;
}

// __tovi_calls__(["token",batch,previous,"name",argument,...,0,"script",...]): JSON inside, which the
// engine reads without compiling anything.
std::string deliverer_script(const std::string& token, const Batch& batch) {
    std::size_t size = token.size() + 64;
    for (const auto& call : batch.calls) size += call.function.size() + call.argument.size() + 6;
    std::string script;
    script.reserve(size);
    script += "__tovi_calls__([\"";
    script += token;  // hex digits
    script += "\",";
    script += std::to_string(batch.number);
    script += ',';
    script += std::to_string(batch.previous);
    for (const auto& call : batch.calls) {
        if (name_path(call.function)) {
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
        if (calls.front().script) {
            evaluate_script(*window, calls.front().function);
            continue;
        }
        auto batch = std::make_shared<Batch>();
        batch->window = window;
        batch->number = ++window->batches;
        batch->previous = std::exchange(window->last_batch, batch->number);
        batch->calls = std::move(calls);
        const std::string callers = callers_script(*window, batch->calls);
        const std::string script = deliverer_script(window->page_token, *batch);
        window->in_flight.push_back(batch);
        if (!callers.empty()) evaluate_script(*window, callers);
        evaluate(window, script, std::move(batch));
    }
}

}  // namespace

void evaluate_script(WindowCore& window, const std::string& script) {
    if (!window.alive || !window.view) return;
    webkit_web_view_evaluate_javascript(window.view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

std::optional<Error> queue_call(const std::shared_ptr<WindowCore>& window, PageCall call) {
    if (!main_loop_running()) return Error{"the event loop is gone"};
    std::lock_guard guard(window->calls_lock);
    window->calls.push_back(std::move(call));
    if (!window->calls_scheduled) {
        window->calls_scheduled = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, on_pump, new std::shared_ptr<WindowCore>(window),
                        delete_data<std::shared_ptr<WindowCore>>);
    }
    return std::nullopt;
}

void batch_ran(const std::shared_ptr<WindowCore>& window, std::uint64_t number) {
    // The page runs its batches in order: this one and every one before it are done.
    auto& in_flight = window->in_flight;
    std::vector<std::shared_ptr<Batch>> ran;
    std::erase_if(in_flight, [&](const std::shared_ptr<Batch>& batch) {
        if (batch->number > number) return false;
        ran.push_back(batch);
        return true;
    });
    for (auto& batch : ran) settle(*batch);
    pump(window);
}

void settle_calls(const std::shared_ptr<WindowCore>& window) {
    auto in_flight = std::move(window->in_flight);
    window->in_flight.clear();
    for (auto& batch : in_flight) settle(*batch);
    pump(window);
}

}  // namespace shell::detail
