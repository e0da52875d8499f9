// The application menu and what its items do.
#pragma once

#include <string>

#include "shell/shell.hpp"

namespace tovi {

shell::Menu build_menu();
void on_menu_event(const shell::Window& window, const std::string& id);

}  // namespace tovi
