/*
 * Tests how page loads, window destruction, window events and window creation act on the shared
 * store of a RunningApp. Sockets are keyed by window label, a dot, then a name. Only keys that
 * begin with exactly the label and its dot belong to that window, so near matches such as other
 * labels, other case, or a missing dot must survive. Zoom entries are keyed by label and appear
 * only once a zoom menu item is used. Each load evaluates the zoom statement and then the bridge
 * script; a failure of either is printed without stopping the other.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "main/bridge.hpp"
#include "main/zoom.hpp"
#include "running_app.hpp"
#include "stderr_capture.hpp"

namespace {

namespace hl = shell::headless;
using Scripts = std::vector<std::string>;

// The bridge script text is compared whole, as the second statement of every load.
const std::string bridge(tovi::embedded::bridge_js());

void add_socket(tovi::Store& store, const std::string& key) {
    // The address and port are never used here; the tests only look at which keys remain.
    store.sockets.table.emplace(key, tovi::socket::Socket("127.0.0.1", 1, {}, {}, {}, {}));
}

std::vector<std::string> socket_keys(const tovi::Store& store) {
    std::vector<std::string> keys;
    for (const auto& [key, socket] : store.sockets.table) keys.push_back(key);
    // Sorting makes the result comparable with the sorted others list, whatever order the table
    // iterates in.
    std::sort(keys.begin(), keys.end());
    return keys;
}

struct Sockets : testing::Test {
    Sockets() {
        for (const char* label : {"label1", "label10", "label11"}) program.open(label);
        for (const char* key : {"label1.a", "label1.label10.b", "label1.", "label10.a", "label11.a", "main.a",
                                "main.label1.a", "Label1.a", "label1a"})
            add_socket(*program.store, key);
    }
    RunningApp program;
    // These keys are kept because none starts with "label1.": they differ in case, have longer
    // labels, lack the dot, or have label1 only after main.
    const std::vector<std::string> others = {"Label1.a",  "label10.a",     "label11.a",
                                             "label1a",   "main.a",        "main.label1.a"};
};

TEST_F(Sockets, APageLoadDropsOnlyTheWindowsOwnSockets) {
    // Loading label1's page drops "label1.a", "label1.label10.b" and even the empty name
    // "label1.".
    hl::load(program.window("label1"));
    EXPECT_EQ(socket_keys(*program.store), others);
}

TEST_F(Sockets, ADestroyedWindowLosesItsSocketsAndZoom) {
    const auto window = program.window("label1");
    hl::menu(window, "zoomin");
    hl::menu(program.window("label10"), "zoomin");
    hl::destroy(window);
    EXPECT_EQ(socket_keys(*program.store), others);
    // Destruction removes label1's zoom entry, while label10's entry, made by its own zoomin,
    // stays.
    EXPECT_FALSE(program.store->zoom.table.contains("label1"));
    EXPECT_TRUE(program.store->zoom.table.contains("label10"));

    // A window that takes the label over starts at level 1.
    const auto again = program.open("label1");
    hl::load(again);
    // The reopened window loads at level 1 because the destroyed window's 1.1 entry is gone.
    EXPECT_EQ(hl::scripts(again), (Scripts{"document.body.style.zoom=1", bridge}));
}

TEST(PageLoad, ZoomStatementThenBridgeOnEveryLoad) {
    RunningApp program;
    const auto window = program.main();
    hl::load(window);
    EXPECT_EQ(hl::scripts(window), (Scripts{"document.body.style.zoom=1", bridge}));
    // A load with no zoom entry still states level 1 but does not create an entry.
    EXPECT_TRUE(program.store->zoom.table.empty());

    hl::menu(window, "zoomin");
    hl::clear_scripts(window);
    // Loading another page repeats both statements with the stored level 1.1.
    hl::load(window, "http://127.0.0.1:40127/tovi-helpers/other.html");
    hl::load(window);
    EXPECT_EQ(hl::scripts(window), (Scripts{"document.body.style.zoom=1.1", bridge, "document.body.style.zoom=1.1",
                                            bridge}));
}

TEST(PageLoad, AFailedZoomStatementDoesNotStopTheBridge) {
    RunningApp program;
    const auto window = program.main();
    hl::fail_eval(window, "refused");
    StderrCapture err;
    hl::load(window);
    // The bridge is still evaluated after the zoom statement fails, and each failure prints its
    // own line.
    EXPECT_EQ(err.text(),
              "Error applying zoom: refused\nError evaluating the page-bridge script: refused\n");
}

TEST(WindowEvents, OnlyDestructionTouchesTheWindowsState) {
    RunningApp program;
    const auto window = program.main();
    hl::menu(window, "zoomin");
    add_socket(*program.store, "main.a");
    using Kind = shell::WindowEventKind;
    // None of these event kinds clears the window's sockets or zoom.
    for (Kind kind : {Kind::CloseRequested, Kind::Focused, Kind::Unfocused, Kind::Resized, Kind::Moved,
                      Kind::ScaleFactorChanged})
        tovi::on_window_event(window, shell::WindowEvent{kind});
    EXPECT_TRUE(program.store->sockets.table.contains("main.a"));
    EXPECT_TRUE(program.store->zoom.table.contains("main"));
    tovi::forget_zoom(window);
    // forget_zoom on a label without an entry does nothing.
    tovi::forget_zoom(window);  // nothing left to forget
    EXPECT_TRUE(program.store->zoom.table.empty());
}

TEST(CreateWindow, CopiesTheFirstWindowEntryAndReportsATakenLabel) {
    RunningApp program;
    const auto window = program.open("label7");
    const auto entry = hl::entry_of(window);
    EXPECT_EQ(entry.label, "label7");
    // The title, size and resizable flag come from the first window entry, and the URL is the
    // helpers page.
    EXPECT_EQ(entry.title, "Quorin助手");
    EXPECT_EQ(entry.width, 320.0);
    EXPECT_EQ(entry.height, 568.0);
    EXPECT_TRUE(entry.resizable);
    EXPECT_EQ(hl::url_of(window), "http://127.0.0.1:40127/tovi-helpers/");

    StderrCapture err;
    // label7 is already open, so this call prints the error line.
    tovi::create_window(*program.app, "label7");
    EXPECT_EQ(err.text(),
              "Error creating window: a window with label `label7` already exists\n");
}

}  // namespace
