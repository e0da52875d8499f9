// Windows: a GtkWindow holding the menu bar and one web view, its events and its page loads.
#include <algorithm>
#include <cstdio>
#include <random>

#include "shell/gtk/core.hpp"
#include "shell/gtk/page_api.hpp"

namespace shell {

namespace detail {

std::optional<Error> queue_script(const std::shared_ptr<WindowCore>& window, std::string script);
void evaluate_on_main(WindowCore& window, const std::string& script);

namespace {

std::atomic<std::uint64_t> next_window_id{1};

std::string random_secret() {
    std::random_device device;
    static const char digits[] = "0123456789abcdef";
    std::string secret;
    for (int i = 0; i < 8; ++i) {
        unsigned value = device();
        for (int j = 0; j < 4; ++j, value >>= 8) {
            secret += digits[value & 0xF];
            secret += digits[(value >> 4) & 0xF];
        }
    }
    return secret;
}

// The window handle the handlers get: the same core the app keeps, while the window lives.
std::shared_ptr<WindowCore> core_of(gpointer data) {
    return static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
}

void delete_weak(gpointer data, GClosure*) { delete static_cast<std::weak_ptr<WindowCore>*>(data); }

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<WindowCore>& core) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowCore>(core), delete_weak,
                          GConnectFlags(0));
}

void report(const std::shared_ptr<WindowCore>& core, WindowEvent event) {
    auto app = core->app.lock();
    if (app && app->parts->window_handler) app->parts->window_handler(Window(core), event);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto core = core_of(data);
    if (!core) return;
    if (event == WEBKIT_LOAD_COMMITTED) {
        const char* uri = webkit_web_view_get_uri(view);
        core->committed_uri = uri ? uri : "";
        ++core->document;
        settle_calls(core);
        end_fetches(core);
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

// A crashed web process leaves a blank page that no script reaches, so the menu's reload could not help
// and the page's connections would stay open. Reloading brings a new document, whose page load ends
// them. A page that crashes again at once is left blank, so that it cannot crash in a loop.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto core = core_of(data);
    if (!core || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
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
    if (auto core = core_of(data)) report(core, {WindowEventKind::CloseRequested});
    return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
    auto core = core_of(data);
    if (!core || !core->alive) return;
    core->alive = false;
    core->view = nullptr;
    settle_calls(core);
    end_fetches(core);
    auto app = core->app.lock();
    if (!app) return;
    auto& windows = app->windows;
    windows.erase(std::remove(windows.begin(), windows.end(), core), windows.end());
    forget_page_api(Window(core));
    report(core, {WindowEventKind::Destroyed});
    if (windows.empty()) gtk_main_quit();
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto core = core_of(data)) report(core, {WindowEventKind::Focused});
    return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
    if (auto core = core_of(data)) report(core, {WindowEventKind::Unfocused});
    return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    auto core = core_of(data);
    if (!core) return FALSE;
    report(core, {WindowEventKind::Moved, event->x, event->y, event->width, event->height});
    report(core, {WindowEventKind::Resized, event->x, event->y, event->width, event->height});
    return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer data) {
    if (auto core = core_of(data)) report(core, {WindowEventKind::ScaleFactorChanged});
}

}  // namespace

Result<Window> build_window(const App& app, const WindowEntry& entry) {
    AppCore& app_core = *app.core();
    if (app.get_window(entry.label)) return Error{"a window with label `" + entry.label + "` already exists"};

    auto core = std::make_shared<WindowCore>();
    core->id = next_window_id++;
    core->label = entry.label;
    core->app = app.core();
    core->secret = random_secret();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    attach_command_channel(core, content);
    attach_call_channel(core, content);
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

    connect(core->view, "load-changed", on_load_changed, core);
    connect(core->view, "web-process-terminated", on_web_process_terminated, core);
    connect(core->window, "delete-event", on_delete, core);
    connect(core->window, "destroy", on_destroy, core);
    connect(core->window, "focus-in-event", on_focus_in, core);
    connect(core->window, "focus-out-event", on_focus_out, core);
    connect(core->window, "configure-event", on_configure, core);
    connect(core->window, "notify::scale-factor", on_scale, core);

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
    if (!detail::on_main_thread()) return detail::queue_script(core_, std::move(script));
    detail::evaluate_on_main(*core_, script);
    return std::nullopt;
}

std::uint64_t Window::document() const { return core_->document; }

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
