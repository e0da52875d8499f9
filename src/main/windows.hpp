// Window creation and the hooks that tie per-window state to the windows' lives.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace tovi {

void create_window(shell::App app, std::string label);
void close_window_sockets(const shell::Window& window);
void on_page_load(const shell::Window& window, const shell::PageLoad& load);
// A document's connections end with it; the next document's own live until its own end.
void on_document_end(const shell::Window& window, std::uint64_t ended);
void on_window_event(const shell::Window& window, const shell::WindowEvent& event);

}  // namespace tovi
