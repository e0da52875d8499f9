// Page calls: the calls that other threads (and the main thread) make of page functions, handed to the
// window's document in their order, never to a later document, each `done` run once.
#include "shell/gtk/core.hpp"

namespace shell::detail {

// Calls handed to the web view in one evaluation, until the page has run them or they were dropped.
struct Batch {
    std::weak_ptr<WindowCore> window;
    std::vector<std::function<void()>> dones;
    bool settled = false;
};

namespace {

// Evaluations in flight per window: the page never has more than this waiting, so while it is behind the
// calls gather in the queue and go over together.
constexpr std::size_t max_in_flight = 2;

void pump(const std::shared_ptr<WindowCore>& window);

void run_dones(std::vector<std::function<void()>>& dones) {
    for (auto& done : dones)
        if (done) done();
    dones.clear();
}

void settle(Batch& batch) {
    if (batch.settled) return;
    batch.settled = true;
    run_dones(batch.dones);
}

void on_evaluated(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<std::shared_ptr<Batch>> holder(static_cast<std::shared_ptr<Batch>*>(data));
    auto& batch = *holder;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
        g_object_unref(value);
    if (batch->settled) return;
    auto window = batch->window.lock();
    if (window) std::erase(window->in_flight, batch);
    settle(*batch);
    if (window) pump(window);
}

void evaluate(const std::shared_ptr<WindowCore>& window, std::string script, std::vector<std::function<void()>> dones) {
    auto batch = std::make_shared<Batch>();
    batch->window = window;
    batch->dones = std::move(dones);
    window->in_flight.push_back(batch);
    webkit_web_view_evaluate_javascript(window->view, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, on_evaluated, new std::shared_ptr<Batch>(batch));
}

void pump(const std::shared_ptr<WindowCore>& window) {
    for (;;) {
        std::vector<std::function<void()>> dropped;
        std::optional<PageCall> next;
        {
            std::lock_guard guard(window->calls_lock);
            const bool open = window->alive && window->view;
            while (!window->calls.empty()) {
                if (open && window->calls.front().document == window->document) {
                    if (window->in_flight.size() >= max_in_flight) break;
                    next = std::move(window->calls.front());
                    window->calls.pop_front();
                    break;
                }
                dropped.push_back(std::move(window->calls.front().done));
                window->calls.pop_front();
            }
        }
        run_dones(dropped);
        if (!next) return;
        std::vector<std::function<void()>> dones;
        dones.push_back(std::move(next->done));
        evaluate(window, next->function + "(" + next->argument + ")", std::move(dones));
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
    for (auto& batch : in_flight) settle(*batch);
    pump(window);
}

}  // namespace shell::detail
