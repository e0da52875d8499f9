#include "main/windows.hpp"

#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "main/bridge.hpp"
#include "main/store.hpp"
#include "main/zoom.hpp"

namespace tovi {

void create_window(shell::App app, std::string label) {
    const shell::WindowEntry& entry = app.config().windows.front();
    auto built = shell::WindowBuilder(app, std::move(label), entry.page)
                     .inner_size(entry.width, entry.height)
                     .resizable(true)
                     .title(entry.title)
                     .build();
    if (auto* error = std::get_if<shell::Error>(&built))
        std::fprintf(stderr, "Error creating window: %s\n", error->description.c_str());
}

void close_window_sockets(const shell::Window& window) {
    // The dot keeps `label1` from taking the sockets of `label10`.
    const std::string prefix = window.label() + ".";
    auto& sockets = window.app().state<Store>().sockets;
    std::vector<std::string> keys;
    {
        std::shared_lock guard(sockets.lock);
        for (auto& [key, socket] : sockets.table)
            if (key.starts_with(prefix)) {
                socket.shutdown();
                keys.push_back(key);
            }
    }
    std::unique_lock guard(sockets.lock);
    for (const auto& key : keys) sockets.table.erase(key);
}

void on_page_load(const shell::Window& window, const shell::PageLoad&) {
    restore_zoom(window);
    if (auto error = window.eval(std::string(embedded::bridge_js())))
        std::fprintf(stderr, "Error evaluating the page-bridge script: %s\n", error->description.c_str());
}

// Only the departed document can own connections when it ends: a document calls commands only once it
// has started, after the end of the one before it.
void on_document_end(const shell::Window& window, std::uint64_t) { close_window_sockets(window); }

void on_window_event(const shell::Window& window, const shell::WindowEvent& event) {
    if (event.kind != shell::WindowEventKind::Destroyed) return;
    close_window_sockets(window);
    forget_zoom(window);
}

}  // namespace tovi
