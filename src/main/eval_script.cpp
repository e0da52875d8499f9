/*
 * Evaluates a script in a window and prints any error the shell returns to stderr.
 */
#include "main/eval_script.hpp"

#include <cstdio>

namespace tovi {

void eval_script(const shell::Window& window, std::string script) {
    if (auto error = window.eval(std::move(script)))
        std::fprintf(stderr, "Error executing JavaScript: %s\n", error->description.c_str());
}

}  // namespace tovi
