// What the GTK backend keeps of the application and of each window. Main thread only, except where a
// member says otherwise.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace shell::detail {

// A page call waiting for its turn (see Window::call), or a script from another thread (Window::eval),
// which goes to whatever document the window then shows.
struct PageCall {
    std::uint64_t document = 0;
    std::string function;  // the script, for a script
    std::string argument;
    std::function<void()> done;
    bool script = false;
};

struct Batch;

struct WindowCore {
    std::uint64_t id = 0;
    std::string label;
    std::weak_ptr<AppCore> app;
    std::atomic<bool> alive{true};  // read from any thread

    GtkWindow* window = nullptr;  // owned by GTK: the toplevel lives until destroyed
    WebKitWebView* view = nullptr;
    GtkWidget* menubar = nullptr;
    GtkAccelGroup* accelerators = nullptr;
    WebKitUserContentManager* content = nullptr;  // owned by the web view
    std::string committed_uri;  // the top-level document's address, as of its last committed load
    std::uint64_t document = 0;   // documents ended so far; see Window::document
    std::uint64_t announced = 0;  // the document the page-load handler last ran for
    gint64 crash_reloaded = 0;    // monotonic time of the last reload after the web process crashed
    bool process_ended = false;   // the current page's web process has ended
    // A navigation asked by script and not committed yet: the address to load natively should the page
    // turn out to be stuck ("" for its own).
    std::optional<std::string> navigation_asked;
    std::optional<std::string> load_after_end;  // to load once the stuck web process has been ended

    // Admission (commands_from_page.cpp). Every top-level navigation injects a script API object with a
    // secret of its own; a document, once started, tells its secret and its token, and from then on only
    // messages with that secret act. Departed documents keep running promise jobs, but not with this secret.
    std::map<std::uint64_t, std::string> issued;  // secrets of documents yet to start, by issue number
    std::uint64_t issues = 0;
    std::string current_secret;  // the current document's, once it has started; empty before

    // Page calls: queued from any thread under `calls_lock`, handed to the page on the main thread.
    std::mutex calls_lock;
    std::deque<PageCall> calls;
    bool calls_scheduled = false;
    // Main thread: batches handed over and not yet run; the token that the current document's script
    // API object told; the callback names it has callers for (reset with the token).
    std::vector<std::shared_ptr<Batch>> in_flight;
    std::uint64_t batches = 0;
    std::uint64_t last_batch = 0;  // the batch sent last to the current document, or 0
    std::string page_token;
    std::set<std::string> named;
};

struct AppCore {
    std::shared_ptr<Builder::Parts> parts;
    Config config;
    std::vector<std::shared_ptr<WindowCore>> windows;  // open windows, in the order they were opened
};

// The one way heap data given to GLib (a source's or a signal handler's) is released: the destroy notify
// that deletes it as what it was made as.
template <class T>
void delete_data(gpointer data) {
    delete static_cast<T*>(data);
}
template <class T>
void delete_closure_data(gpointer data, GClosure*) {
    delete static_cast<T*>(data);
}

// Signal handlers of a window's widgets and objects get the window as their data, held weakly, since
// GTK may emit a signal while the window's core is going; `window_of` gives it back, or null.
template <class Handler>
void connect_window(gpointer instance, const char* signal, Handler handler, const std::shared_ptr<WindowCore>& window) {
    g_signal_connect_data(instance, signal, G_CALLBACK(handler), new std::weak_ptr<WindowCore>(window),
                          delete_closure_data<std::weak_ptr<WindowCore>>, GConnectFlags(0));
}
inline std::shared_ptr<WindowCore> window_of(gpointer data) {
    return static_cast<std::weak_ptr<WindowCore>*>(data)->lock();
}

bool on_main_thread();
// Loads the page natively, ending its web process first when that does not answer (window.cpp).
void load_afresh(const std::shared_ptr<WindowCore>& window, std::string url);
bool main_loop_running();

// Evaluates a script in the window's web view at once, unless the window is gone. Main thread.
void evaluate_script(WindowCore& window, const std::string& script);
// Page calls (calls_to_page.cpp). Queues one from any thread; the others run on the main thread.
std::optional<Error> queue_call(const std::shared_ptr<WindowCore>& window, PageCall call);
// A new document was committed, or the window is gone: what was meant for the old one is dropped.
void settle_calls(const std::shared_ptr<WindowCore>& window);

// A batch the current document has run (its `done`s run now), told by its script API object.
void batch_ran(const std::shared_ptr<WindowCore>& window, std::uint64_t batch);

// Random hex digits, `bytes` bytes of them, from the system's source.
std::string random_hex(std::size_t bytes);

// The command channel and admission (commands_from_page.cpp).
void attach_command_channel(const std::shared_ptr<WindowCore>& window, WebKitUserContentManager* content);
// A top-level navigation is about to start: its document gets a script API object with a secret of its own.
void issue_secret(const std::shared_ptr<WindowCore>& window);
// The secret of the window's current, started document.
bool is_current(const WindowCore& window, std::string_view secret);
// The one step where a document ends (document.cpp): the next one committed, the window closed or its
// web process ended. Everything the departed document owns ends here.
void end_document(const std::shared_ptr<WindowCore>& window);
// The menu bar of a window, or nullptr when the menu is empty; its accelerators go to `window->accelerators`.
GtkWidget* build_menubar(const std::shared_ptr<WindowCore>& window, const Menu& menu);
// Shell-served page API calls (event bus, HTTP fetch): true when `command` was one of them.
bool serve_page_api(const Window& window, const std::string& command, const json& args,
                    const std::shared_ptr<Responder>& responder);

}  // namespace shell::detail
