// The headless shell backend: windows, evaluated scripts and answers kept in memory, for unit tests of
// the program's logic without a display. Same shell.hpp as the real backend, plus these test controls.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace shell::headless {

// Builds the application like `run` does, opens the configured windows (no page load yet) and makes the
// calling thread the main thread. No loop runs: queued scripts wait for `drain`.
App start(Builder& builder, Config config);

// The scripts that reached a window's web view, in order.
std::vector<std::string> scripts(const Window& window);
void clear_scripts(const Window& window);
// One turn of the main loop: hands over, in order, the scripts that other threads queued and the page
// calls (from any thread, the main one too, as the real shell queues them), runs the calls' `done` and
// the reports of failed `open_url`, and returns how many it handled. A call runs as the script text
// `function(argument)` when its document is still shown. What these queue again waits for the next turn.
std::size_t drain(const App& app);
// From now on scripts from other threads and page calls fail to queue, as when the main loop has ended.
void end_loop(const App& app);
// Makes the window's evaluate-script fail with this description (none: succeed again).
void fail_eval(const Window& window, std::optional<std::string> description);
void fail_close(const App& app, std::optional<std::string> description);
void fail_open_url(const App& app, std::optional<std::string> description);

// Makes the page one that runs no script (its web process ended or is stuck), or one that runs them again.
void stick(const Window& window, bool stuck);
// What Window::navigate loaded natively, in order ("" for the page's own address).
std::vector<std::string> loaded_afresh(const Window& window);

// What the shell would report. `load` ends the document (a new one commits), then announces the new one;
// `destroy` ends the document, then reports the window destroyed.
void load(const Window& window, const std::string& url = "");
void destroy(const Window& window);
void menu(const Window& window, const std::string& id);

struct Answer {
    bool answered = false;
    bool resolved = false;
    json value;         // when resolved
    std::string error;  // when rejected
};
Answer invoke(const Window& window, const std::string& command, json args);

// State of the fake platform.
std::string url_of(const Window& window);
WindowEntry entry_of(const Window& window);
bool alive(const Window& window);
std::vector<std::string> opened_urls(const App& app);

}  // namespace shell::headless
