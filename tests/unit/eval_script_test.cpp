/*
 * Checks tovi::eval_script on the headless shell. A call on the main thread evaluates the script
 * in the window at once. A call from another thread queues it for the main loop and returns
 * without waiting, and drain hands the queue over in call order. Scripts aimed at a destroyed
 * window are dropped without output. Once the main loop has ended, a call prints the refusal to
 * stderr and returns.
 */
#include <gtest/gtest.h>

#include <thread>

#include "headless.hpp"
#include "main/build_config.hpp"
#include "main/eval_script.hpp"
#include "stderr_capture.hpp"

namespace {

namespace hl = shell::headless;

// Member order matters: builder exists before start uses it, and app before window is read from
// it.
struct Shell {
    Shell() : app(hl::start(builder, tovi::build_config(true))), window(*app.get_window("main")) {}
    shell::Builder builder;
    shell::App app;
    shell::Window window;
};

TEST(EvalScript, MainThreadScriptsArriveAtOnceInOrder) {
    Shell shell;
    StderrCapture err;
    tovi::eval_script(shell.window, "first()");
    tovi::eval_script(shell.window, "");
    tovi::eval_script(shell.window, "second()");
    EXPECT_EQ(hl::scripts(shell.window), (std::vector<std::string>{"first()", "", "second()"}));
    EXPECT_EQ(err.text(), "");
}

// 500 calls from a thread joined before any drain. Nothing reaches the window until drain, which
// reports 500 and delivers them in call order.
TEST(EvalScript, OtherThreadsQueueInOrderAndNeverWait) {
    Shell shell;
    std::thread reader([&] {
        for (int i = 0; i < 500; ++i) tovi::eval_script(shell.window, "e(" + std::to_string(i) + ")");
    });
    reader.join();  // the main thread was not serving the queue: every call returned anyway
    EXPECT_TRUE(hl::scripts(shell.window).empty());
    EXPECT_EQ(hl::drain(shell.app), 500u);
    auto scripts = hl::scripts(shell.window);
    ASSERT_EQ(scripts.size(), 500u);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(scripts[i], "e(" + std::to_string(i) + ")");
}

// late() is queued while the window lives, and later() is sent after destroy. Neither reaches the
// new window that reuses the label main, and nothing is printed.
TEST(EvalScript, ScriptsForAClosedWindowAreDroppedSilently) {
    Shell shell;
    auto old_window = shell.window;
    StderrCapture err;
    std::thread([&] { tovi::eval_script(old_window, "late()"); }).join();
    hl::destroy(old_window);
    tovi::eval_script(old_window, "later()");
    // A new window that takes the label never gets the old window's scripts.
    auto built = shell::WindowBuilder(shell.app, "main", "index.html").build();
    ASSERT_TRUE(std::holds_alternative<shell::Window>(built));
    hl::drain(shell.app);
    EXPECT_TRUE(hl::scripts(std::get<shell::Window>(built)).empty());
    EXPECT_EQ(err.text(), "");
}

// After end_loop the queue refuses the script; the call prints the refusal once and still returns,
// so join completes.
TEST(EvalScript, ARefusalIsPrintedAndTheCallerGoesOn) {
    Shell shell;
    StderrCapture err;
    hl::end_loop(shell.app);
    std::thread([&] { tovi::eval_script(shell.window, "x()"); }).join();
    EXPECT_EQ(err.text(), "Error executing JavaScript: the main loop has ended\n");
}

}  // namespace
