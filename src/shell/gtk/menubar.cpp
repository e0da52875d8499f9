// The menu bar: drawn with the window-lifecycle work; until then windows have none.
#include "shell/gtk/core.hpp"

namespace shell::detail {

GtkWidget* build_menubar(const std::shared_ptr<WindowCore>&, const Menu&) { return nullptr; }

}  // namespace shell::detail
