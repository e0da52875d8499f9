#include "main/menu.hpp"

namespace tovi {

shell::Menu build_menu() {
    using shell::CustomItem;
    using shell::NativeItem;
    shell::Menu menu;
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
    menu.submenus.push_back(
        {"同步", {CustomItem{"sync.server", "开关主控", std::nullopt}, CustomItem{"sync.client", "开关被控", std::nullopt}}});
    menu.submenus.push_back({"帮助", {CustomItem{"help", "更多帮助", std::nullopt}}});
    return menu;
}

// The items' actions come with the window lifecycle.
void on_menu_event(const shell::Window&, const std::string&) {}

}  // namespace tovi
