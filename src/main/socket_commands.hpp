// The three commands that give a page TCP connections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "main/store.hpp"
#include "shell/shell.hpp"

namespace tovi {

// The window label, a dot and the page's socket id.
std::string socket_key(const shell::Window& window, const std::string& id);

void connect_socket(const shell::Window& window, std::string host, std::int32_t port,
                    std::optional<std::int32_t> timeout, std::optional<std::string> proxy,
                    std::optional<std::string> username, std::optional<std::string> password, std::string id,
                    Store& store);
void on_socket(const shell::Window& window, std::string id, std::string callback_name, Store& store);
// "write" with data that is not canonical base64 writes nothing and answers an error.
std::optional<shell::Error> invoke_socket(const shell::Window& window, std::string id, std::string method,
                                          std::optional<std::string> data, Store& store);

}  // namespace tovi
