#pragma once

#include <string>

#include "shell/shell.hpp"

namespace tovi {

// Has the shell evaluate a script in the window; a refusal is printed and otherwise dropped.
void eval_script(const shell::Window& window, std::string script);

}  // namespace tovi
