// Placeholder bodies until the socket bridge lands: the commands read their arguments and do nothing.
#include "main/socket_commands.hpp"

namespace tovi {

std::string socket_key(const shell::Window& window, const std::string& id) { return window.label() + "." + id; }

void connect_socket(const shell::Window&, std::string, std::int32_t, std::optional<std::int32_t>,
                    std::optional<std::string>, std::optional<std::string>, std::optional<std::string>, std::string,
                    Store&) {}
void on_socket(const shell::Window&, std::string, std::string, Store&) {}
void invoke_socket(const shell::Window&, std::string, std::string, std::optional<std::string>, Store&) {}

}  // namespace tovi
