// Routes the shell-served calls of the script API object; every other name goes on to the program.
#include "shell/gtk/page_api.hpp"

namespace shell::detail {

bool serve_page_api(const Window& window, const std::string& command, const json& args,
                    const std::shared_ptr<Responder>& responder) {
    if (command == emit_command)
        emit_event(window, args, *responder);
    else if (command == listen_command)
        listen_event(window, args, *responder);
    else if (command == unlisten_command)
        unlisten_event(window, args, *responder);
    else if (command == fetch_command)
        http_fetch(window, args, responder);
    else if (command == body_command)
        read_held_body(window, args, responder);
    else
        return false;
    return true;
}

}  // namespace shell::detail
