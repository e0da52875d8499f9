#include "main/windows.hpp"

#include <cstdio>

#include "main/store.hpp"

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

void close_window_sockets(const shell::Window&) {}
void on_page_load(const shell::Window&, const shell::PageLoad&) {}
void on_window_event(const shell::Window&, const shell::WindowEvent&) {}

}  // namespace tovi
