// The headless backend's page calls, which the socket tests rely on: queued from other threads until
// drained, run only in the document they name, `done` run once whether they ran or were dropped.
#include <gtest/gtest.h>

#include <thread>

#include "headless.hpp"
#include "main/config.hpp"

namespace {

namespace hl = shell::headless;

TEST(HeadlessCall, RunsOnlyInItsDocumentAndAlwaysReportsDone) {
    shell::Builder builder;
    auto app = hl::start(builder, tovi::build_config(true));
    auto window = *app.get_window("main");
    hl::load(window);
    const auto first = window.document();
    int done = 0;
    std::thread([&] {
        window.call(first, "cb", R"({"event":"connect"})", [&] { ++done; });
        window.call(first, "cb", R"({"event":"close"})", [&] { ++done; });
    }).join();
    EXPECT_TRUE(hl::scripts(window).empty());
    EXPECT_EQ(hl::drain(app), 2u);
    EXPECT_EQ(hl::scripts(window), (std::vector<std::string>{R"(cb({"event":"connect"}))", R"(cb({"event":"close"}))"}));
    EXPECT_EQ(done, 2);

    hl::clear_scripts(window);
    std::thread([&] { window.call(first, "cb", "1", [&] { ++done; }); }).join();
    hl::load(window);  // a new document before the call was handed over
    EXPECT_NE(window.document(), first);
    window.call(first, "cb", "2", [&] { ++done; });  // on the main thread: dropped at once
    hl::drain(app);
    EXPECT_EQ(done, 4);
    window.call(window.document(), "cb", "3", [&] { ++done; });
    EXPECT_EQ(done, 5);
    EXPECT_EQ(hl::scripts(window), (std::vector<std::string>{"cb(3)"}));

    hl::destroy(window);
    window.call(window.document(), "cb", "4", [&] { ++done; });
    EXPECT_EQ(done, 6);
    EXPECT_EQ(hl::scripts(window), (std::vector<std::string>{"cb(3)"}));
    hl::end_loop(app);
    EXPECT_TRUE(window.call(window.document(), "cb", "5", [&] { ++done; }).has_value());
    EXPECT_EQ(done, 6);
}

}  // namespace
