// Events that a connection reports before the page has bound its callback: kept in order, within a bound,
// and delivered by the binding, also after the connection has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "peers/tcp_peer.hpp"
#include "socket/control.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using peers::TcpPeer;

std::size_t kept_count(const tovi::socket::Socket& record) { return record.handlers().read()->kept.size(); }

TEST(SocketKeptEvents, EventsBeforeTheBindingReachIt) {
    TcpPeer echo({TcpPeer::Mode::echo});
    TcpPeer greeter({TcpPeer::Mode::send_then_close, "127.0.0.1", "hello"});
    TcpPeer resetter({TcpPeer::Mode::reset});
    struct Case {
        const char* name;
        int port;
        std::size_t settled;  // events the reader has reported by then
        std::vector<std::string> events;
    };
    const Case cases[] = {
        {"connect", echo.port(), 1, {"cb:connect"}},
        {"refused port", peers::free_port(), 1, {"cb:error"}},
        {"negative port", -1, 1, {"cb:error"}},
        {"greeting then close", greeter.port(), 3, {"cb:connect", "cb:data:hello", "cb:close"}},
        {"error after the connect", resetter.port(), 2, {"cb:connect", "cb:error"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Program program;
        StderrCapture capture;
        program.connect(*program.main, "a", "127.0.0.1", c.port);
        auto& record = *program.record(*program.main, "a");
        ASSERT_TRUE(peers::wait_until([&] { return kept_count(record) >= c.settled; })) << kept_count(record);
        hl::drain(*program.app);
        EXPECT_TRUE(hl::scripts(*program.main).empty());
        program.bind(*program.main, "a");
        EXPECT_EQ(summary(program.scripts_until_count(*program.main, c.events.size())), c.events);
        EXPECT_TRUE(peers::wait_until([&] { return kept_count(record) == 0; }));
    }
}

// Past the bound the reader stops receiving until the binding: TCP holds the peer back, nothing is lost.
TEST(SocketKeptEvents, KeptDataIsBoundedAndArrivesWholeOnceBound) {
    const std::string payload = pattern(3u << 20);
    TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", payload});
    Program program;
    program.connect(*program.main, "a", "127.0.0.1", peer.port());
    auto& record = *program.record(*program.main, "a");
    ASSERT_TRUE(peers::wait_until([&] { return record.control()->kept_bytes() >= tovi::socket::kept_limit; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a reader that went on receiving would keep more by now
    EXPECT_LT(record.control()->kept_bytes(), tovi::socket::kept_limit + 1024);
    EXPECT_FALSE(*record.closed().read());
    program.bind(*program.main, "a");
    const auto scripts = program.scripts_until_end(*program.main);
    ASSERT_GE(scripts.size(), 3u);
    EXPECT_EQ(parse_event(scripts.front()).word, "connect");
    EXPECT_EQ(parse_event(scripts.back()).word, "close");
    EXPECT_EQ(joined_data({scripts.begin() + 1, scripts.end() - 1}), payload);
}

// A connection that is never bound, whether it waits for the binding or is still being made, ends with
// the window's others when the window loads a page or is destroyed.
TEST(SocketKeptEvents, ANeverBoundConnectionEndsWithTheWindowsOthers) {
    const std::string payload = pattern(3u << 20);
    for (const bool destroy_window : {false, true}) {
        SCOPED_TRACE(destroy_window ? "window destroyed" : "page load");
        Program program;
        TcpPeer flood({TcpPeer::Mode::send_then_close, "127.0.0.1", payload});
        TcpPeer slow({TcpPeer::Mode::sink, "127.0.0.1", "", true});
        const auto window = program.open_window("label1");
        program.connect(window, "flood", "127.0.0.1", flood.port());
        program.connect(window, "slow", "127.0.0.1", slow.port());
        const ReaderWatch flood_watch(*program.record(window, "flood"));
        const ReaderWatch slow_watch(*program.record(window, "slow"));
        auto& record = *program.record(window, "flood");
        ASSERT_TRUE(peers::wait_until([&] { return record.control()->kept_bytes() >= tovi::socket::kept_limit; }));
        if (destroy_window) hl::destroy(window);
        else hl::load(window);
        EXPECT_TRUE(program.store->sockets.table.empty());
        flood_watch.wait_ended();
        slow.open_gate();
        slow_watch.wait_ended();
        EXPECT_TRUE(slow.wait_ended(1)) << "the connection that was being made never ended";
    }
}

}  // namespace
