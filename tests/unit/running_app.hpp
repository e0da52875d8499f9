// The program's handlers registered as main registers them, on the headless shell.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "headless.hpp"
#include "main/build_config.hpp"
#include "main/dispatcher.hpp"
#include "main/menu.hpp"
#include "main/store.hpp"
#include "main/windows.hpp"

// store and builder are declared before app, so both exist when the constructor registers them.
// app is optional because it exists only after start.
struct RunningApp {
    RunningApp() {
        builder.manage(store)
            .invoke_handler(tovi::dispatch)
            .menu(tovi::build_menu())
            .on_menu_event(tovi::on_menu_event)
            .on_page_load(tovi::on_page_load)
        .on_document_end(tovi::on_document_end)
            .on_window_event(tovi::on_window_event);
        app = shell::headless::start(builder, tovi::build_config(true));
    }

    // Dereferences get_window's result, so the label must name an open window.
    shell::Window window(const std::string& label) const { return *app->get_window(label); }
    shell::Window main() const { return window("main"); }
    shell::Window open(const std::string& label) {
        // Opens the window through the program's own create_window, so the window is returned only
        // after that call has made it.
        tovi::create_window(*app, label);
        return window(label);
    }

    std::shared_ptr<tovi::Store> store = std::make_shared<tovi::Store>();
    shell::Builder builder;
    std::optional<shell::App> app;
};
