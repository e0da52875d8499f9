// The shell's own page API (event bus, HTTP fetch) comes with the page bridge.
#include "shell/gtk/core.hpp"

namespace shell::detail {

bool serve_page_api(const Window&, const std::string&, const json&, const std::shared_ptr<Responder>&) { return false; }
void forget_page_api(const Window&) {}

}  // namespace shell::detail
