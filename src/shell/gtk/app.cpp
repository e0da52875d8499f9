// The application: GTK start-up, the main loop, the default browser.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <unistd.h>

#include "shell/app_common.hpp"
#include "shell/gtk/core.hpp"
#include "shell/gtk/page_api.hpp"

namespace shell {

namespace detail {

namespace {

// Set before the first window is built and cleared when gtk_main returns or a window fails; atomic
// because main_loop_running is read from any thread.
std::atomic<bool> loop_running{false};
std::thread::id main_thread_id;

GdkPixbuf* icon_pixbuf(const Icon& icon) {
    // The buffer must be exactly width × height × 4 bytes: a 16 by 16 icon needs 1024.
    if (icon.width <= 0 || icon.height <= 0 || icon.rgba.size() != static_cast<std::size_t>(icon.width * icon.height * 4))
        return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    // The pixbuf holds its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

bool on_main_thread() { return loop_running && std::this_thread::get_id() == main_thread_id; }
bool main_loop_running() { return loop_running; }

Error run(const std::shared_ptr<Builder::Parts>& parts, Config config) {
    // Without a display nothing else runs: the error names the DISPLAY value or says there is
    // none.
    if (!gtk_init_check(nullptr, nullptr)) {
        const char* display = std::getenv("DISPLAY");
        return Error{std::string("failed to initialize GTK: cannot open display ") + (display ? display : "(none)")};
    }
    auto core = std::make_shared<AppCore>();
    core->parts = parts;
    core->config = std::move(config);
    g_set_prgname(core->config.identifier.c_str());
    g_set_application_name(core->config.package.description.c_str());
    if (GdkPixbuf* icon = icon_pixbuf(core->config.default_icon)) {
        gtk_window_set_default_icon(icon);
        // GTK keeps its own reference to the default icon.
        g_object_unref(icon);
    }

    register_body_scheme();
    main_thread_id = std::this_thread::get_id();
    // Both are set before any window is built, so on_main_thread holds during build_window.
    loop_running = true;
    App app(core);
    for (const auto& entry : core->config.windows) {
        auto built = build_window(app, entry);
        if (auto* error = std::get_if<Error>(&built)) {
            // Windows built before the failure are not closed; the loop never starts.
            loop_running = false;
            return *error;
        }
    }
    gtk_main();
    loop_running = false;
    // The last window has closed. Reader threads may still block in a receive: end the process here
    // rather than unwind under them.
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips stdio's own flushing at exit, hence the explicit flushes above, and the function
    // never returns once gtk_main has run.
    _exit(0);
}

}  // namespace detail

const Config& App::config() const { return core_->config; }

std::optional<Window> App::get_window(std::string_view label) const { return detail::find_window(*core_, label); }

std::vector<Window> App::windows() const { return detail::all_windows(*core_); }

void* App::state_of(std::type_index type) const { return detail::managed_state(*core_->parts, type); }

namespace {

struct UrlLaunch {
    std::string url;
    std::function<void(const Error&)> on_failure;
};

void on_url_launched(GObject*, GAsyncResult* result, gpointer data) {
    // The launch record made in open_url is owned here and freed on every path.
    std::unique_ptr<UrlLaunch> launch(static_cast<UrlLaunch*>(data));
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri_finish(result, &error)) return;
    std::string description = error ? error->message : "no application can open " + launch->url;
    g_clear_error(&error);
    // Without a handler GIO only says "Operation not supported"; name the missing handler too.
    if (gchar* scheme = g_uri_parse_scheme(launch->url.c_str())) {
        // Only when no default handler exists for the scheme is the description widened: "foo:x"
        // would read "no application is registered for foo URLs (...)".
        if (GAppInfo* handler = g_app_info_get_default_for_uri_scheme(scheme))
            g_object_unref(handler);
        else
            description = std::string("no application is registered for ") + scheme + " URLs (" + description + ")";
        g_free(scheme);
    }
    if (launch->on_failure) launch->on_failure(Error{description});
}

}  // namespace

// Returns at once; success is silent and on_failure, if set, runs later from the main loop.
void App::open_url(const std::string& url, std::function<void(const Error&)> on_failure) const {
    g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_url_launched,
                                            new UrlLaunch{url, std::move(on_failure)});
}

}  // namespace shell
