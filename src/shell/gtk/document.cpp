// The end of a document. Where the next document commits, the window closes or the page's web process
// ends, one step ends everything the departed document owns: its admission, its page calls, its bodies
// and fetches, its event listeners, and then what the program keeps for it (its connections).
#include "shell/gtk/page_api.hpp"

namespace shell::detail {

void end_document(const std::shared_ptr<WindowCore>& window) {
    const std::uint64_t ended = window->document++;
    window->current_secret.clear();
    window->page_token.clear();
    settle_calls(window);
    end_fetches(window);
    forget_listeners(Window(window));
    auto app = window->app.lock();
    if (app && app->parts->document_end_handler) app->parts->document_end_handler(Window(window), ended);
}

}  // namespace shell::detail
