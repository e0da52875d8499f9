// Start-up: the menu, the managed state and the handlers, then the shell's main loop.
#include <cstdio>
#include <memory>

#include "main/build_config.hpp"
#include "main/dispatcher.hpp"
#include "main/menu.hpp"
#include "main/store.hpp"
#include "main/windows.hpp"
#include "shell/descriptors.hpp"
#include "shell/shell.hpp"

int main() {
    shell::prepare_descriptors();
    shell::Menu menu = tovi::build_menu();
    shell::Builder builder;
    // The Store is registered before run, so the state<Store>() lookups made by commands and hooks
    // find it.
    builder.manage(std::make_shared<tovi::Store>())
        .invoke_handler(tovi::dispatch)
        .menu(std::move(menu))
        .on_menu_event(tovi::on_menu_event)
        .on_page_load(tovi::on_page_load)
        .on_document_end(tovi::on_document_end)
        .on_window_event(tovi::on_window_event);
    // run hands back an Error value. It is printed, and the process exits with status 101.
    const shell::Error error = builder.run(tovi::build_config());
    std::fprintf(stderr, "error while running tovi-helper application: %s\n", error.description.c_str());
    return 101;
}
