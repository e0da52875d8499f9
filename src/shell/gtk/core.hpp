// What the GTK backend keeps of the application and of each window. Main thread only, except where a
// member says otherwise.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/shell.hpp"

namespace shell::detail {

// A page call waiting for its turn: see Window::call.
struct PageCall {
    std::uint64_t document = 0;
    std::string function;
    std::string argument;
    std::function<void()> done;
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
    std::string secret;         // known only to the script API object of the window's top-level pages
    std::string committed_uri;  // the top-level document's address, as of its last committed load
    std::uint64_t document = 0;   // committed top-level loads so far
    std::uint64_t announced = 0;  // the document the page-load handler last ran for
    gint64 crash_reloaded = 0;    // monotonic time of the last reload after the web process crashed

    // Page calls: queued from any thread under `calls_lock`, handed to the page on the main thread.
    std::mutex calls_lock;
    std::deque<PageCall> calls;
    bool calls_scheduled = false;
    // Main thread: evaluations handed over and not yet answered; the token that the current document's
    // script API object told.
    std::vector<std::shared_ptr<Batch>> in_flight;
    std::string page_token;
};

struct AppCore {
    std::shared_ptr<Builder::Parts> parts;
    Config config;
    std::vector<std::shared_ptr<WindowCore>> windows;  // open windows, in the order they were opened
};

bool on_main_thread();
bool main_loop_running();

// Page calls (calls.cpp). Queues one from any thread; the other two run on the main thread.
std::optional<Error> queue_call(const std::shared_ptr<WindowCore>& window, PageCall call);
void attach_call_channel(const std::shared_ptr<WindowCore>& window, WebKitUserContentManager* content);
// A new document was committed, or the window is gone: what was meant for the old one is dropped.
void settle_calls(const std::shared_ptr<WindowCore>& window);

// Pieces of the backend in files of their own.
void attach_command_channel(const std::shared_ptr<WindowCore>& window, WebKitUserContentManager* content);
// The menu bar of a window, or nullptr when the menu is empty; its accelerators go to `window->accelerators`.
GtkWidget* build_menubar(const std::shared_ptr<WindowCore>& window, const Menu& menu);
// Shell-served page API calls (event bus, HTTP fetch): true when `command` was one of them.
bool serve_page_api(const Window& window, const std::string& command, const json& args,
                    const std::shared_ptr<Responder>& responder);
// Forgets what a destroyed window registered with the page API (event listeners).
void forget_page_api(const Window& window);

}  // namespace shell::detail
