// The menu bar of a window: the application menu drawn as a GtkMenuBar. Custom items, clicked or reached
// by their accelerators, are reported to the menu-event handler with this window; the native Edit items,
// in the desktop's language, are carried out by the window's web view and reach no handler.
#include <cstdio>
#include <optional>
#include <type_traits>

#include "shell/accelerator.hpp"
#include "shell/gtk/core.hpp"
#include "shell/mnemonic.hpp"

namespace shell::detail {

namespace {

struct CustomTarget {
    std::weak_ptr<WindowCore> window;
    std::string id;
};

struct NativeTarget {
    std::weak_ptr<WindowCore> window;
    const char* command;
};

void on_custom_activate(GtkMenuItem*, gpointer data) {
    const auto& target = *static_cast<CustomTarget*>(data);
    auto core = target.window.lock();
    if (!core || !core->alive) return;
    auto app = core->app.lock();
    // Copied: the handler may close the window, and with it this item.
    const std::string id = target.id;
    if (app && app->parts->menu_handler) app->parts->menu_handler(Window(core), id);
}

void on_native_activate(GtkMenuItem*, gpointer data) {
    const auto& target = *static_cast<NativeTarget*>(data);
    auto core = target.window.lock();
    if (core && core->alive && core->view) webkit_web_view_execute_editing_command(core->view, target.command);
}

guint keyval_of(const std::string& key) {
    if (g_utf8_strlen(key.c_str(), -1) == 1) return gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(key.c_str())));
    guint keyval = gdk_keyval_from_name(key.c_str());
    if (keyval == GDK_KEY_VoidSymbol) {
        gchar* lower = g_ascii_strdown(key.c_str(), -1);
        keyval = gdk_keyval_from_name(lower);
        g_free(lower);
    }
    return keyval == GDK_KEY_VoidSymbol ? 0 : keyval;
}

GdkModifierType modifiers_of(const Accelerator& accelerator) {
    int mask = 0;
    if (accelerator.control) mask |= GDK_CONTROL_MASK;
    if (accelerator.shift) mask |= GDK_SHIFT_MASK;
    if (accelerator.alt) mask |= GDK_MOD1_MASK;
    if (accelerator.super) mask |= GDK_SUPER_MASK;
    return static_cast<GdkModifierType>(mask);
}

GtkWidget* custom_item(const std::shared_ptr<WindowCore>& window, const CustomItem& item) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label.c_str());  // no mnemonics: labels as given
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_custom_activate), new CustomTarget{window, item.id},
                          delete_closure_data<CustomTarget>, GConnectFlags(0));
    if (!item.accelerator) return widget;
    const auto accelerator = parse_accelerator(*item.accelerator);
    const guint keyval = accelerator ? keyval_of(accelerator->key) : 0;
    if (keyval == 0) {
        std::fprintf(stderr, "menu item `%s`: cannot use the accelerator `%s`\n", item.id.c_str(),
                     item.accelerator->c_str());
        return widget;
    }
    gtk_widget_add_accelerator(widget, "activate", window->accelerators, keyval, modifiers_of(*accelerator),
                               GTK_ACCEL_VISIBLE);
    return widget;
}

struct NativeLook {
    const char* gtk_label;  // the label of GTK's own text-field menu, which GTK's translations carry
    const char* command;
    guint key;  // with Control
};

// GTK 3's translation domain: the native items speak the desktop's language, as GTK's text fields do.
constexpr const char* gtk_domain = "gtk30";

// Undo and Redo are not drawn, as on the other platforms' shells.
std::optional<NativeLook> native_look(NativeItem item) {
    switch (item) {
        case NativeItem::Cut: return NativeLook{"Cu_t", WEBKIT_EDITING_COMMAND_CUT, GDK_KEY_x};
        case NativeItem::Copy: return NativeLook{"_Copy", WEBKIT_EDITING_COMMAND_COPY, GDK_KEY_c};
        case NativeItem::Paste: return NativeLook{"_Paste", WEBKIT_EDITING_COMMAND_PASTE, GDK_KEY_v};
        case NativeItem::SelectAll: return NativeLook{"Select _All", WEBKIT_EDITING_COMMAND_SELECT_ALL, GDK_KEY_a};
        case NativeItem::Undo:
        case NativeItem::Redo:
        case NativeItem::Separator: break;
    }
    return std::nullopt;
}

GtkWidget* native_item(const std::shared_ptr<WindowCore>& window, NativeItem item) {
    if (item == NativeItem::Separator) return gtk_separator_menu_item_new();
    const auto look = native_look(item);
    if (!look) return nullptr;
    // Without the mnemonic, like the custom items: the shortcut beside it is the way by keyboard.
    const std::string label = without_mnemonic(g_dgettext(gtk_domain, look->gtk_label));
    GtkWidget* widget = gtk_menu_item_new_with_label(label.c_str());
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_native_activate), new NativeTarget{window, look->command},
                          delete_closure_data<NativeTarget>, GConnectFlags(0));
    // The shortcut is shown but not bound: the web view carries out the same keys itself, so pages still
    // see them and page inputs keep their own handling.
    gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), look->key, GDK_CONTROL_MASK);
    return widget;
}

}  // namespace

GtkWidget* build_menubar(const std::shared_ptr<WindowCore>& window, const Menu& menu) {
    if (menu.submenus.empty()) return nullptr;
    GtkWidget* bar = gtk_menu_bar_new();
    for (const auto& submenu : menu.submenus) {
        GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
        GtkWidget* items = gtk_menu_new();
        for (const auto& entry : submenu.entries) {
            GtkWidget* widget = std::visit(
                [&](const auto& item) {
                    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, CustomItem>)
                        return custom_item(window, item);
                    else
                        return native_item(window, item);
                },
                entry);
            if (widget) gtk_menu_shell_append(GTK_MENU_SHELL(items), widget);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), title);
    }
    return bar;
}

}  // namespace shell::detail
