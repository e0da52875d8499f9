// Flow control and documents: the reader holds back while the page has a megabyte of data events not
// yet run, whatever ends the connection wakes it, and no event reaches a document other than the one
// that bound it.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peers/tcp_peer.hpp"
#include "socket/control.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using peers::TcpPeer;
using tovi::socket::in_flight_limit;

bool is_event(const std::string& script) { return script.rfind("cb(", 0) == 0; }

TEST(SocketFlow, AFloodWaitsForThePageAndArrivesWholeInOrder) {
    const std::string payload = pattern(2u << 20);
    TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", payload});
    Program program;
    auto& record = program.connect_bound(*program.main, "a", "127.0.0.1", peer.port());
    // Nothing drains: the page has not run anything.
    ASSERT_TRUE(peers::wait_until([&] { return record.control()->in_flight() >= in_flight_limit; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(record.control()->in_flight(), in_flight_limit + 1024) << "the reader went on receiving";
    const auto scripts = program.scripts_until_end(*program.main);
    EXPECT_EQ(parse_event(scripts.front()).word, "connect");
    EXPECT_EQ(parse_event(scripts.back()).word, "close");
    EXPECT_EQ(joined_data({scripts.begin() + 1, scripts.end() - 1}), payload);
    EXPECT_EQ(record.control()->in_flight(), 0u);
}

// A reader that waits for the page is woken by each kind of end, and the close is the last event.
TEST(SocketFlow, EveryEndWakesAReaderThatWaitsForThePage) {
    const std::string payload = pattern(3u << 20);
    for (const char* end : {"destroy", "page load", "window destroyed"}) {
        SCOPED_TRACE(end);
        TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", payload});
        Program program;
        const auto window = program.open_window("label1");
        auto& record = program.connect_bound(window, "a", "127.0.0.1", peer.port());
        const ReaderWatch watch(record);
        ASSERT_TRUE(peers::wait_until([&] { return record.control()->in_flight() >= in_flight_limit; }));
        const std::string what = end;
        if (what == "destroy") program.destroy(window, "a");
        if (what == "page load") hl::load(window);
        if (what == "window destroyed") hl::destroy(window);
        watch.wait_ended();
        if (what != "destroy") continue;
        hl::drain(*program.app);
        const auto scripts = hl::scripts(window);
        EXPECT_EQ(parse_event(scripts.back()).word, "close");
        EXPECT_LT(joined_data({scripts.begin() + 1, scripts.end() - 1}).size(), payload.size());
        for (std::size_t i = 1; i + 1 < scripts.size(); ++i) EXPECT_EQ(parse_event(scripts[i]).word, "data");
    }
}

TEST(SocketFlow, NoEventReachesALaterDocument) {
    const std::string payload = pattern(2u << 20);
    TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", payload});
    TcpPeer echo({TcpPeer::Mode::echo});
    Program program;
    program.connect(*program.main, "flood", "127.0.0.1", peer.port());
    program.bind(*program.main, "flood");
    program.connect(*program.main, "echo", "127.0.0.1", echo.port());
    program.bind(*program.main, "echo");
    const ReaderWatch flood_watch(*program.record(*program.main, "flood"));
    const ReaderWatch echo_watch(*program.record(*program.main, "echo"));
    program.scripts_until_count(*program.main, 3);
    hl::load(*program.main);  // ends both; their close events belong to the document that is gone
    hl::clear_scripts(*program.main);
    flood_watch.wait_ended();
    echo_watch.wait_ended();
    EXPECT_TRUE(echo.wait_ended(1));
    hl::drain(*program.app);
    for (const auto& script : hl::scripts(*program.main)) EXPECT_FALSE(is_event(script)) << script;
}

}  // namespace
