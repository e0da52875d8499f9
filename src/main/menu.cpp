/*
 * Builds the application menu of five submenus and maps each custom item id to its action: opening
 * or closing a window, reloading, stepping the zoom, calling the page's sync toggles, and opening
 * the help URL. The ids checked in on_menu_event are the CustomItem ids given in build_menu;
 * native items have no branch there. Failures are printed to stderr and otherwise dropped.
 */
#include "main/menu.hpp"

#include <cstdio>

#include "main/build_config.hpp"
#include "main/eval_script.hpp"
#include "main/windows.hpp"
#include "main/zoom.hpp"

namespace tovi {

shell::Menu build_menu() {
    using shell::CustomItem;
    using shell::NativeItem;
    shell::Menu menu;
    // Accelerator strings use the syntax that parse_accelerator reads, with "CommandOrControl"
    // mapping to the Control flag.
    menu.submenus.push_back({"文件",
                             {CustomItem{"open", "新建窗口", "CommandOrControl+N"},
                              CustomItem{"close", "关闭窗口", "CommandOrControl+W"}}});
    menu.submenus.push_back({"编辑",
                             {NativeItem::Undo, NativeItem::Redo, NativeItem::Separator, NativeItem::Cut,
                              NativeItem::Copy, NativeItem::Paste, NativeItem::Separator, NativeItem::SelectAll}});
    menu.submenus.push_back({"视图",
                             {CustomItem{"reload", "重新加载", "CommandOrControl+R"},
                              CustomItem{"reload_force", "强制重载", "CommandOrControl+Shift+R"},
                              CustomItem{"resetzoom", "重置缩放", "CommandOrControl+0"},
                              CustomItem{"zoomout", "缩小", "CommandOrControl+-"},
                              CustomItem{"zoomin", "放大", "CommandOrControl+="}}});
    // These two items have no accelerator.
    menu.submenus.push_back(
        {"同步", {CustomItem{"sync.server", "开关主控", std::nullopt}, CustomItem{"sync.client", "开关被控", std::nullopt}}});
    menu.submenus.push_back({"帮助", {CustomItem{"help", "更多帮助", std::nullopt}}});
    return menu;
}

namespace {

// Windows are numbered label1 to label99; once all 99 exist, "open" does nothing.
constexpr int max_numbered_windows = 99;

void print_failure(const char* prefix, const std::optional<shell::Error>& error) {
    if (error) std::fprintf(stderr, "%s%s\n", prefix, error->description.c_str());
}

// The lowest free "labelN"; a number set free by a closed window is taken again.
void open_next_window(const shell::App& app) {
    // Example: with label1 and label3 open, n = 2 is the first free number, so label2 is created.
    for (int n = 1; n <= max_numbered_windows; ++n) {
        std::string label = "label" + std::to_string(n);
        if (!app.get_window(label)) {
            create_window(app, std::move(label));
            return;
        }
    }
}

// A page that can run no script (its web process ended, or is stuck) is loaded natively instead.
void reload(const shell::Window& window, const std::string& script, const std::string& url) {
    // navigate receives both a script and a URL; reload_force passes an empty URL.
    print_failure("Failed to evaluate JavaScript: ", window.navigate(script, url));
}

}  // namespace

void on_menu_event(const shell::Window& window, const std::string& id) {
    // An id that matches no branch does nothing.
    if (id == "open")
        open_next_window(window.app());
    else if (id == "close")
        print_failure("Failed to close window: ", window.close());
    else if (id == "reload")
        reload(window, "window.location.replace('" + window.app().config().start_base.text + "')",
               window.app().config().start_base.text);
    else if (id == "reload_force")
        reload(window, "window.location.reload(true)", "");
    else if (id == "zoomin")
        change_zoom(window, zoom_step);
    else if (id == "zoomout")
        change_zoom(window, -zoom_step);
    else if (id == "resetzoom")
        change_zoom(window, 0.0f);
    else if (id == "sync.server")
        eval_script(window, "toggleSyncServer()");
    else if (id == "sync.client")
        eval_script(window, "toggleSyncClient()");
    else if (id == "help")
        window.app().open_url(help_url(), [](const shell::Error& error) { print_failure("Error opening URL: ", error); });
}

}  // namespace tovi
