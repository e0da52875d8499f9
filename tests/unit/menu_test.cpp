/*
 * Drives the menu handler through RunningApp, which registers every handler as main does, and
 * simulates clicks with hl::menu. The tests check that each custom item has a visible effect and a
 * distinct accelerator, and that open takes the lowest free labelN up to 99. They also check that
 * script items evaluate in the clicked window, that close and help act on windows and URLs, that
 * each failure has its own printed prefix, and that unknown ids are ignored.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>
#include <vector>

#include "running_app.hpp"
#include "shell/accelerator.hpp"
#include "stderr_capture.hpp"

namespace {

namespace hl = shell::headless;
using Scripts = std::vector<std::string>;

// The expected vectors below list labels in the order the windows were opened.
std::vector<std::string> labels(const shell::App& app) {
    std::vector<std::string> all;
    for (const auto& window : app.windows()) all.push_back(window.label());
    return all;
}

// Each item of the menu reaches an action of the menu handler, and each accelerator names a key that no
// other item takes.
TEST(Menu, EveryItemActsAndEveryAcceleratorIsItsOwn) {
    // Modifier flags plus key, so the same key with other modifiers counts as distinct, and a
    // repeat makes emplace report false.
    std::set<std::tuple<bool, bool, bool, bool, std::string>> keys;
    for (const auto& submenu : tovi::build_menu().submenus)
        for (const auto& entry : submenu.entries) {
            const auto* item = std::get_if<shell::CustomItem>(&entry);
            if (!item) continue;
            // A fresh program per item, so one item's effect, such as closing or opening a window,
            // cannot hide the next item's effect.
            RunningApp program;
            const auto window = program.open("label1");
            StderrCapture err;
            hl::menu(window, item->id);
            // An item has acted if it evaluated a script, closed the window, changed the count
            // from main plus label1, or opened a URL.
            const bool acted = !hl::scripts(window).empty() || !hl::alive(window) ||
                               program.app->windows().size() != 2 || !hl::opened_urls(*program.app).empty();
            EXPECT_TRUE(acted) << item->id;
            EXPECT_EQ(err.text(), "") << item->id;
            if (!item->accelerator) continue;
            const auto accelerator = shell::parse_accelerator(*item->accelerator);
            ASSERT_TRUE(accelerator) << *item->accelerator;
            EXPECT_TRUE(keys.emplace(accelerator->control, accelerator->shift, accelerator->alt, accelerator->super,
                                     accelerator->key)
                            .second)
                << *item->accelerator << " is taken twice";
        }
    // Ensures the menu has at least one accelerator, so the uniqueness check compared something.
    EXPECT_FALSE(keys.empty());
}

// open takes the lowest number no labelN window holds, whichever window it is clicked in. With
// label1 and label3 open, the first open gives label2 and the second gives label4. After label1
// closes, the next open gives label1 again.
TEST(MenuOpen, TakesTheLowestFreeNumber) {
    RunningApp program;
    program.open("label1");
    const auto third = program.open("label3");
    hl::menu(third, "open");
    hl::menu(program.main(), "open");
    EXPECT_EQ(labels(*program.app), (std::vector<std::string>{"main", "label1", "label3", "label2", "label4"}));
    const auto entry = hl::entry_of(program.window("label2"));
    EXPECT_EQ(entry.title, "Quorin助手");
    EXPECT_EQ(entry.width, 320.0);
    EXPECT_EQ(entry.height, 568.0);
    // In the debug build a new window loads the dev start URL.
    EXPECT_EQ(hl::url_of(program.window("label4")), "http://127.0.0.1:40127/tovi-helpers/");

    // A number set free is taken again.
    hl::menu(program.window("label1"), "close");
    hl::menu(program.window("label4"), "open");
    EXPECT_EQ(labels(*program.app), (std::vector<std::string>{"main", "label3", "label2", "label4", "label1"}));
}

// With label1 through label99 open, open from main or from label50 adds nothing and prints
// nothing; 99 is the highest number used.
TEST(MenuOpen, DoesNothingWhenAllNinetyNineAreOpen) {
    RunningApp program;
    for (int n = 1; n <= 99; ++n) program.open("label" + std::to_string(n));
    StderrCapture err;
    hl::menu(program.main(), "open");
    hl::menu(program.window("label50"), "open");
    EXPECT_EQ(err.text(), "");
    EXPECT_EQ(program.app->windows().size(), 100u);
}

// label1 is first loaded at another page and cleared. Each item's script must then appear in
// label1 only, and never in main.
TEST(MenuItems, EvaluateTheirScriptsInTheWindowUsed) {
    const std::pair<const char*, const char*> cases[] = {
        {"reload", "window.location.replace('http://127.0.0.1:40127/tovi-helpers/')"},
        {"reload_force", "window.location.reload(true)"},
        {"sync.server", "toggleSyncServer()"},
        {"sync.client", "toggleSyncClient()"},
        {"zoomin", "document.body.style.zoom=1.1"},
        {"zoomout", "document.body.style.zoom=0.9"},
        {"resetzoom", "document.body.style.zoom=1"},
    };
    for (const auto& [id, script] : cases) {
        RunningApp program;
        const auto other = program.open("label1");
        hl::load(other, "http://127.0.0.1:40127/tovi-helpers/other.html");
        hl::clear_scripts(other);
        hl::menu(other, id);
        EXPECT_EQ(hl::scripts(other), Scripts{script}) << id;
        EXPECT_TRUE(hl::scripts(program.main()).empty()) << id;
    }
}

// With build_config(false), reload targets the companion host's https start address. Only the menu
// handler is registered here.
TEST(MenuItems, ReloadGoesToTheReleaseStartBaseInTheReleaseBuild) {
    shell::Builder builder;
    builder.manage(std::make_shared<tovi::Store>()).on_menu_event(tovi::on_menu_event);
    const auto app = hl::start(builder, tovi::build_config(false));
    const auto window = *app.get_window("main");
    hl::menu(window, "reload");
    EXPECT_EQ(hl::scripts(window), Scripts{"window.location.replace('https://" + tovi::companion_host() +
                                           "/tovi-helpers/')"});
}

// close destroys the clicked window and frees its label. help opens the help page through the
// app's URL opener and evaluates no script.
TEST(MenuItems, CloseAndHelp) {
    RunningApp program;
    const auto window = program.open("label1");
    hl::menu(window, "close");
    EXPECT_FALSE(hl::alive(window));
    EXPECT_FALSE(program.app->get_window("label1"));

    hl::menu(program.main(), "help");
    EXPECT_EQ(hl::opened_urls(*program.app),
              std::vector<std::string>{"https://" + tovi::companion_host() + "/tovi/helper/index.html"});
    EXPECT_TRUE(hl::scripts(program.main()).empty());
}

// Eval, close and URL opening all fail at once, and each item prints only the line for the action
// it took. The sync and zoom items share the eval failure but print it with their own prefixes. In
// every case the window stays alive and no URL counts as opened.
TEST(MenuItems, FailuresArePrintedWithTheirOwnPrefix) {
    const std::pair<const char*, const char*> cases[] = {
        {"close", "Failed to close window: cannot close\n"},
        {"reload", "Failed to evaluate JavaScript: cannot evaluate\n"},
        {"reload_force", "Failed to evaluate JavaScript: cannot evaluate\n"},
        {"sync.server", "Error executing JavaScript: cannot evaluate\n"},
        {"sync.client", "Error executing JavaScript: cannot evaluate\n"},
        {"zoomin", "Error applying zoom: cannot evaluate\n"},
        {"help", "Error opening URL: no handler for https\n"},
    };
    for (const auto& [id, line] : cases) {
        RunningApp program;
        const auto window = program.main();
        hl::fail_eval(window, "cannot evaluate");
        hl::fail_close(*program.app, "cannot close");
        hl::fail_open_url(*program.app, "no handler for https");
        StderrCapture err;
        hl::menu(window, id);
        hl::drain(*program.app);  // a browser that fails to start says so later
        EXPECT_EQ(err.text(), line) << id;
        EXPECT_TRUE(hl::alive(window));
        EXPECT_TRUE(hl::opened_urls(*program.app).empty());
    }
}

// Ids match exactly: wrong case, a trailing space, a bare sync, sync.Server and the empty id all
// do nothing, and the store's zoom table stays empty.
TEST(MenuItems, UnknownIdsDoNothing) {
    RunningApp program;
    const auto window = program.main();
    StderrCapture err;
    for (const char* id : {"Open", "ZOOMIN", "Close", "help ", "sync", "sync.Server", "undo", "copy", ""})
        hl::menu(window, id);
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(hl::scripts(window).empty());
    EXPECT_EQ(labels(*program.app), std::vector<std::string>{"main"});
    EXPECT_TRUE(hl::opened_urls(*program.app).empty());
    EXPECT_TRUE(program.store->zoom.table.empty());
}

}  // namespace
