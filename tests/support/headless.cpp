/*
 * Implements the shell's App and Window against in-memory state so unit tests run without a
 * display. AppCore owns the windows and a queue of pending work. Scripts from other threads, page
 * calls and failed open_url reports go into that queue under queue_lock, and drain, which the test
 * calls as one main-loop turn, swaps the queue out and hands each item over. Delivered scripts
 * land in each WindowCore's scripts list under its own lock, where scripts() reads them. load and
 * destroy bump a window's document counter before calling the registered handlers, so a queued
 * call naming the old document is dropped at drain.
 */
#include "headless.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "shell/app_common.hpp"
#include "shell/responder.hpp"

namespace shell::detail {

// Shared by every copy of a Window. app is weak because AppCore holds its windows by shared_ptr.
struct WindowCore {
    std::uint64_t id = 0;
    std::string label;
    std::weak_ptr<AppCore> app;
    WindowEntry entry;
    std::string url;
    // Cleared by destroy; from then on deliver drops every script for this window.
    std::atomic<bool> alive{true};
    std::uint64_t document = 0;  // main thread: counts `load`
    // Guards scripts, which eval and drain fill and which the test reads or clears.
    std::mutex lock;
    std::vector<std::string> scripts;
    // Set by fail_eval; only an eval on the main thread returns it.
    std::optional<std::string> eval_error;
    bool stuck = false;                      // the page runs no script
    std::vector<std::string> loaded_afresh;  // by load_afresh, in order
};

// What waits for the next turn of the main loop: a script from another thread, a page call (from any
// thread; it names its document), or only a task to run.
struct Queued {
    // Weak, so an item for a window destroyed before the turn skips delivery, while its done still
    // runs.
    std::weak_ptr<WindowCore> window;
    std::string script;
    // Set only for page calls. With no window and no document, the item is a task that only runs
    // done.
    std::optional<std::uint64_t> document;
    std::function<void()> done;
};

struct AppCore {
    std::shared_ptr<Builder::Parts> parts;
    Config config;
    // The thread that called headless::start; eval compares against it to choose between
    // delivering at once and queuing.
    std::thread::id main_thread;
    std::vector<std::shared_ptr<WindowCore>> windows;
    std::mutex queue_lock;
    std::deque<Queued> queue;
    // Cleared by end_loop; eval and call then return an error instead of queuing.
    std::atomic<bool> loop_alive{true};
    std::optional<std::string> close_error, open_url_error;
    std::vector<std::string> opened_urls;
};

namespace {
// Shared by every app in the process and starting at 1, so each window gets its own id.
std::atomic<std::uint64_t> next_window_id{1};

void deliver(WindowCore& window, std::string script) {
    if (!window.alive) return;
    std::lock_guard guard(window.lock);
    window.scripts.push_back(std::move(script));
}

// Main thread: runs a call in its document, or drops it; either way its `done` runs.
void deliver_call(WindowCore* window, std::string script, std::uint64_t document, const std::function<void()>& done) {
    // A call whose document ended after it was queued, through load or destroy, is dropped, but
    // done still runs.
    if (window && window->document == document) deliver(*window, std::move(script));
    if (done) done();
}
}  // namespace

// A label that is already taken is refused. The address comes from the config's resolve_page, and
// no page load is reported here.
Result<Window> build_window(const App& app, const WindowEntry& entry) {
    auto& core = *app.core();
    if (app.get_window(entry.label)) return Error{"a window with label `" + entry.label + "` already exists"};
    auto window = std::make_shared<WindowCore>();
    window->id = next_window_id++;
    window->label = entry.label;
    window->app = app.core();
    window->entry = entry;
    window->url = core.config.resolve_page(entry.page);
    core.windows.push_back(window);
    return Window(window);
}

// Tests use headless::start and drain instead.
Error run(const std::shared_ptr<Builder::Parts>&, Config) { return Error{"the headless shell has no main loop"}; }

}  // namespace shell::detail

namespace shell {

const Config& App::config() const { return core_->config; }

std::optional<Window> App::get_window(std::string_view label) const { return detail::find_window(*core_, label); }

std::vector<Window> App::windows() const { return detail::all_windows(*core_); }

void* App::state_of(std::type_index type) const { return detail::managed_state(*core_->parts, type); }

// With no failure set, the URL is recorded at once. With one set, the report is queued, so
// on_failure runs at the next drain and not inside open_url.
void App::open_url(const std::string& url, std::function<void(const Error&)> on_failure) const {
    if (!core_->open_url_error) {
        core_->opened_urls.push_back(url);
        return;
    }
    std::lock_guard guard(core_->queue_lock);
    // The error text is copied now, so a later fail_open_url does not change a report that is
    // already queued.
    core_->queue.push_back({{}, {}, std::nullopt, [error = Error{*core_->open_url_error}, on_failure = std::move(on_failure)] {
                                if (on_failure) on_failure(error);
                            }});
}

const std::string& Window::label() const { return core_->label; }
std::uint64_t Window::id() const { return core_->id; }
App Window::app() const { return App(core_->app.lock()); }

// On the main thread the script reaches the view at once, or the fail_eval description is
// returned. From any other thread it waits for drain, and eval_error is not checked.
std::optional<Error> Window::eval(std::string script) const {
    auto app = core_->app.lock();
    if (!app || !app->loop_alive) return Error{"the main loop has ended"};
    if (std::this_thread::get_id() == app->main_thread) {
        if (core_->eval_error) return Error{*core_->eval_error};
        detail::deliver(*core_, std::move(script));
        return std::nullopt;
    }
    std::lock_guard guard(app->queue_lock);
    app->queue.push_back({core_, std::move(script), std::nullopt, {}});
    return std::nullopt;
}

std::uint64_t Window::document() const { return core_->document; }
std::optional<Error> Window::navigate(const std::string& script, const std::string& url) const {
    // Only a live, stuck window loads natively and records the url; every other navigation
    // evaluates the script.
    if (!core_->alive || !core_->stuck) return eval(script);
    core_->loaded_afresh.push_back(url);
    return std::nullopt;
}

// Always queued, on the main thread too, so done runs at the next drain. The script text is
// function(argument): f with argument 1 gives f(1).
std::optional<Error> Window::call(std::uint64_t document, std::string function, std::string argument,
                                  std::function<void()> done) const {
    auto app = core_->app.lock();
    if (!app || !app->loop_alive) return Error{"the main loop has ended"};
    std::string script = std::move(function) + "(" + argument + ")";
    std::lock_guard guard(app->queue_lock);
    app->queue.push_back({core_, std::move(script), document, std::move(done)});
    return std::nullopt;
}

// With a close failure set the window stays open; otherwise it is destroyed with the same reports
// that destroy gives.
std::optional<Error> Window::close() const {
    auto app = core_->app.lock();
    if (app->close_error) return Error{*app->close_error};
    headless::destroy(*this);
    return std::nullopt;
}

namespace headless {

namespace {
// Writes straight into the Answer that invoke returns; answered stays false when the handler
// neither resolves nor rejects.
struct RecordingResponder : detail::Responder {
    explicit RecordingResponder(Answer& out) : answer(out) {}
    void resolve(json value) override {
        answer.answered = answer.resolved = true;
        answer.value = std::move(value);
    }
    void reject(std::string text) override {
        answer.answered = true;
        answer.error = std::move(text);
    }
    Answer& answer;
};
}  // namespace

App start(Builder& builder, Config config) {
    auto core = std::make_shared<detail::AppCore>();
    core->parts = builder.parts();
    core->config = std::move(config);
    core->main_thread = std::this_thread::get_id();
    App app(core);
    for (const auto& entry : app.config().windows) {
        auto built = detail::build_window(app, entry);
        // A label that repeats in the config makes build_window fail, and the test process aborts.
        if (std::holds_alternative<Error>(built)) std::abort();
    }
    return app;
}

std::vector<std::string> scripts(const Window& window) {
    std::lock_guard guard(window.core()->lock);
    return window.core()->scripts;
}

void clear_scripts(const Window& window) {
    std::lock_guard guard(window.core()->lock);
    window.core()->scripts.clear();
}

// Swapping the queue out under the lock lets the items queue new work while this turn runs, and
// that work waits for the next drain. The count includes dropped calls and tasks that only run
// done.
std::size_t drain(const App& app) {
    std::deque<detail::Queued> queued;
    {
        std::lock_guard guard(app.core()->queue_lock);
        queued.swap(app.core()->queue);
    }
    for (auto& item : queued) {
        auto target = item.window.lock();
        if (item.document) {
            detail::deliver_call(target.get(), std::move(item.script), *item.document, item.done);
            continue;
        }
        if (target) detail::deliver(*target, std::move(item.script));
        if (item.done) item.done();
    }
    return queued.size();
}

void end_loop(const App& app) { app.core()->loop_alive = false; }
void fail_eval(const Window& window, std::optional<std::string> description) { window.core()->eval_error = description; }
void fail_close(const App& app, std::optional<std::string> description) { app.core()->close_error = description; }
void fail_open_url(const App& app, std::optional<std::string> description) {
    app.core()->open_url_error = description;
}

namespace {
void end_document(const Window& window) {
    // Post-increment: the handler gets the document that ended, e.g. 0 on the first load, while
    // the window now shows document 1.
    const std::uint64_t ended = window.core()->document++;
    auto& parts = *window.app().core()->parts;
    if (parts.document_end_handler) parts.document_end_handler(window, ended);
}
}  // namespace

void load(const Window& window, const std::string& url) {
    // An empty url loads the current address again.
    if (!url.empty()) window.core()->url = url;
    end_document(window);
    auto& parts = *window.app().core()->parts;
    if (parts.page_load_handler) parts.page_load_handler(window, PageLoad{window.core()->url});
}

void destroy(const Window& window) {
    auto app = window.app();
    auto& windows = app.core()->windows;
    // Removed from the app's list first, so get_window no longer finds it when the destroyed
    // handler runs.
    windows.erase(std::remove(windows.begin(), windows.end(), window.core()), windows.end());
    window.core()->alive = false;
    end_document(window);
    auto& parts = *app.core()->parts;
    if (parts.window_handler) parts.window_handler(window, WindowEvent{WindowEventKind::Destroyed});
}

void menu(const Window& window, const std::string& id) {
    auto& parts = *window.app().core()->parts;
    if (parts.menu_handler) parts.menu_handler(window, id);
}

Answer invoke(const Window& window, const std::string& command, json args) {
    Answer answer;
    auto& parts = *window.app().core()->parts;
    {
        // The block ends the Invocation before answer is returned, so the result holds only what
        // the handler answered by then.
        Invocation call(window, command, std::move(args), std::make_shared<RecordingResponder>(answer));
        if (parts.command_handler) parts.command_handler(std::move(call));
    }
    return answer;
}

void stick(const Window& window, bool stuck) { window.core()->stuck = stuck; }
std::vector<std::string> loaded_afresh(const Window& window) { return window.core()->loaded_afresh; }
std::string url_of(const Window& window) { return window.core()->url; }
WindowEntry entry_of(const Window& window) { return window.core()->entry; }
bool alive(const Window& window) { return window.core()->alive; }
std::vector<std::string> opened_urls(const App& app) { return app.core()->opened_urls; }

}  // namespace headless
}  // namespace shell
