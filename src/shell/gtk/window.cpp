// Windows: a GtkWindow holding the menu bar and one web view, its events and its page loads.
#include <algorithm>
#include <cstdio>

#include "shell/gtk/core.hpp"
#include "shell/gtk/page_api.hpp"

namespace shell {

namespace detail {

namespace {
std::atomic<std::uint64_t> next_window_id{1};
}  // namespace

// The page can run no script: it is loaded natively, after its web process if that does not answer.
void load_afresh(const std::shared_ptr<WindowCore>& core, std::string url) {
    WebKitWebView* view = core->view;
    core->navigation_asked.reset();
    if (!core->process_ended && !webkit_web_view_get_is_web_process_responsive(view)) {
        // The load goes once the process has gone: one sent before would go to the stuck process.
        core->load_after_end = std::move(url);
        core->process_ended = true;
        end_document(core);
        webkit_web_view_terminate_web_process(view);
        return;
    }
    if (!url.empty())
        webkit_web_view_load_uri(view, url.c_str());
    else
        webkit_web_view_reload_bypass_cache(view);
}

namespace {

void report(const std::shared_ptr<WindowCore>& core, WindowEvent event) {
    auto app = core->app.lock();
    if (app && app->parts->window_handler) app->parts->window_handler(Window(core), event);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto core = window_of(data);
    if (!core) return;
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        core->committed_uri = uri ? uri : "";
        core->process_ended = false;
        core->navigation_asked.reset();
        end_document(core);
        return;
    }
    // Announced once the document has loaded, when its body exists. A load that committed nothing (a 204
    // answer, a download) left the page as it was: no page load.
    if (event != WEBKIT_LOAD_FINISHED || core->announced == core->document) return;
    core->announced = core->document;
    auto app = core->app.lock();
    const char* uri = webkit_web_view_get_uri(view);
    if (app && app->parts->page_load_handler) app->parts->page_load_handler(Window(core), PageLoad{uri ? uri : ""});
}

// Every top-level navigation is decided here before it goes to the web process, so its document gets a
// script API object with a secret of its own (see commands_from_page.cpp).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type, gpointer data) {
    auto core = window_of(data);
    if (core && core->alive && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) issue_secret(core);
    return FALSE;  // the engine's own decision
}

// Runs `step` on the main loop's next turn, while the window is open.
void later(const std::shared_ptr<WindowCore>& core, void (*step)(const std::shared_ptr<WindowCore>&)) {
    struct Later {
        std::weak_ptr<WindowCore> window;
        void (*step)(const std::shared_ptr<WindowCore>&);
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            auto& pending = *static_cast<Later*>(data);
            if (auto window = pending.window.lock(); window && window->alive && window->view) pending.step(window);
            return G_SOURCE_REMOVE;
        },
        new Later{core, step}, delete_data<Later>);
}

// A navigation asked of a page that turns out to be stuck is carried out natively.
void on_responsive_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
    auto core = window_of(data);
    if (!core || !core->alive || !core->navigation_asked || webkit_web_view_get_is_web_process_responsive(view))
        return;
    std::fprintf(stderr, "The page of window `%s` does not answer; loading it afresh\n", core->label.c_str());
    // Not from inside the engine's own notification.
    later(core, [](const std::shared_ptr<WindowCore>& window) {
        if (window->navigation_asked) load_afresh(window, *window->navigation_asked);
    });
}

// A page whose web process has ended is gone at once, with all it owns, whether or not it loads afresh.
// A blank page runs no script, so the window loads the page again; one that ends its process again at
// once is left blank, so that it cannot crash in a loop, and the reload accelerators load it natively.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto core = window_of(data);
    if (!core || !core->alive) return;
    // Ended by us: whoever ended it has ended its document already.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
        // After the engine has finished with the process's end: a load from inside this signal is lost.
        if (core->load_after_end) later(core, [](const std::shared_ptr<WindowCore>& window) {
            if (auto url = std::exchange(window->load_after_end, std::nullopt)) load_afresh(window, *url);
        });
        return;
    }
    core->process_ended = true;
    end_document(core);
    constexpr gint64 again_within = 10 * G_USEC_PER_SEC;
    const gint64 now = g_get_monotonic_time();
    if (core->crash_reloaded && now - core->crash_reloaded < again_within) {
        std::fprintf(stderr, "The page of window `%s` ended its web process again; not reloading it\n",
                     core->label.c_str());
        return;
    }
    core->crash_reloaded = now;
    std::fprintf(stderr, "The page of window `%s` ended its web process; reloading it\n", core->label.c_str());
    webkit_web_view_reload(view);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto core = window_of(data)) report(core, {WindowEventKind::CloseRequested});
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto core = window_of(data);
    if (!core || !core->alive) return;
    // The window's web process is its own. A page stuck in a script would keep it running after the
    // window has gone (the engine may not know that it is stuck yet), so it ends with the window.
    if (core->view && !core->process_ended) webkit_web_view_terminate_web_process(core->view);
    core->alive = false;
    end_document(core);
    core->view = nullptr;
    core->content = nullptr;
    auto app = core->app.lock();
    if (!app) return;
    auto& windows = app->windows;
    windows.erase(std::remove(windows.begin(), windows.end(), core), windows.end());
    report(core, {WindowEventKind::Destroyed});
    if (windows.empty()) gtk_main_quit();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto core = window_of(data)) report(core, {WindowEventKind::Focused});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto core = window_of(data)) report(core, {WindowEventKind::Unfocused});
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto core = window_of(data);
    if (!core) return FALSE;
    report(core, {WindowEventKind::Moved, event->x, event->y, event->width, event->height});
    report(core, {WindowEventKind::Resized, event->x, event->y, event->width, event->height});
    return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
    if (auto core = window_of(data)) report(core, {WindowEventKind::ScaleFactorChanged});
}

}  // namespace

Result<Window> build_window(const App& app, const WindowEntry& entry) {
    AppCore& app_core = *app.core();
    if (app.get_window(entry.label)) return Error{"a window with label `" + entry.label + "` already exists"};

    auto core = std::make_shared<WindowCore>();
    core->id = next_window_id++;
    core->label = entry.label;
    core->app = app.core();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    attach_command_channel(core, content);
    core->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
    g_object_unref(content);
    // Going back loads the page afresh: a page restored from the back/forward cache would come back
    // without a load of its own, its listeners and connections already dropped.
    webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(core->view), FALSE);

    core->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(core->window, entry.title.c_str());
    gtk_window_set_resizable(core->window, entry.resizable);
    core->accelerators = gtk_accel_group_new();
    gtk_window_add_accel_group(core->window, core->accelerators);
    g_object_unref(core->accelerators);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    core->menubar = build_menubar(core, app_core.parts->menu);
    int menubar_height = 0;
    if (core->menubar) {
        gtk_box_pack_start(GTK_BOX(box), core->menubar, FALSE, FALSE, 0);
        gtk_widget_show_all(core->menubar);
        gtk_widget_get_preferred_height(core->menubar, nullptr, &menubar_height);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(core->view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(core->window), box);
    // The configured size is the web view's; the menu bar comes on top of it.
    gtk_window_set_default_size(core->window, static_cast<int>(entry.width),
                                static_cast<int>(entry.height) + menubar_height);

    connect_window(core->view, "load-changed", on_load_changed, core);
    connect_window(core->view, "web-process-terminated", on_web_process_terminated, core);
    connect_window(core->view, "decide-policy", on_decide_policy, core);
    connect_window(core->view, "notify::is-web-process-responsive", on_responsive_changed, core);
    connect_window(core->window, "delete-event", on_delete, core);
    connect_window(core->window, "destroy", on_destroy, core);
    connect_window(core->window, "focus-in-event", on_focus_in, core);
    connect_window(core->window, "focus-out-event", on_focus_out, core);
    connect_window(core->window, "configure-event", on_configure, core);
    connect_window(core->window, "notify::scale-factor", on_scale, core);

    app_core.windows.push_back(core);
    gtk_widget_show_all(GTK_WIDGET(core->window));
    webkit_web_view_load_uri(core->view, app_core.config.resolve_page(entry.page).c_str());
    return Window(core);
}

}  // namespace detail

const std::string& Window::label() const { return core_->label; }
std::uint64_t Window::id() const { return core_->id; }
App Window::app() const { return App(core_->app.lock()); }

std::optional<Error> Window::eval(std::string script) const {
    // From another thread it waits in the window's queue, in order with the page calls.
    if (!detail::on_main_thread()) return detail::queue_call(core_, {0, std::move(script), {}, {}, true});
    detail::evaluate_script(*core_, script);
    return std::nullopt;
}

std::uint64_t Window::document() const { return core_->document; }

std::optional<Error> Window::navigate(const std::string& script, const std::string& url) const {
    if (!core_->alive || !core_->view) return Error{"the window is closed"};
    if (core_->process_ended || !webkit_web_view_get_is_web_process_responsive(core_->view)) {
        detail::load_afresh(core_, url);
        return std::nullopt;
    }
    // A page stuck in a script never runs it: the engine finds out a moment later.
    core_->navigation_asked = url;
    return eval(script);
}

std::optional<Error> Window::call(std::uint64_t document, std::string function, std::string argument,
                                  std::function<void()> done) const {
    return detail::queue_call(core_, {document, std::move(function), std::move(argument), std::move(done)});
}

std::optional<Error> Window::close() const {
    if (!core_->alive || !core_->window) return Error{"the window is already closed"};
    gtk_window_close(core_->window);
    return std::nullopt;
}

}  // namespace shell
