// connect_socket, on_socket and invoke_socket through the dispatcher, against real loopback peers.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>

#include "peers/scripted_socks5.hpp"
#include "peers/tcp_peer.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using peers::ScriptedSocks5;
using peers::TcpPeer;
using Do = ScriptedSocks5::Do;

// True once the proxy's first connection has read a non-empty CONNECT request, the point where
// held_grant stops.
bool has_request(const std::vector<ScriptedSocks5::Seen>& seen) { return !seen.empty() && !seen[0].request.empty(); }

// A proxy that grants the CONNECT only on release, then sends "late" and closes.
ScriptedSocks5::Script held_grant() {
    return {{Do::read_greeting}, {Do::send, ScriptedSocks5::choose(0)}, {Do::read_request}, {Do::hold},
            {Do::send, ScriptedSocks5::reply(0)}, {Do::send, {'l', 'a', 't', 'e'}}, {Do::close}};
}

// After the connect event, destroy removes the record from the table at once. The reader thread
// ends afterwards and only then queues the close, so draining gives connect then close. The
// holders count falls to one once the reader has let go of its cells.
TEST(SocketCommands, DestroyEndsAWaitingReceiveAndTheCloseComesAfterTheRecordLeft) {
    TcpPeer sink({TcpPeer::Mode::sink});
    Program program;
    StderrCapture capture;
    auto& record = program.connect_bound(*program.main, "a", "127.0.0.1", sink.port());
    // Waits for the connect script, so destroy meets an established connection.
    program.scripts_until_count(*program.main, 1);
    const ReaderWatch watch(record);
    program.destroy(*program.main, "a");
    EXPECT_EQ(program.record(*program.main, "a"), nullptr);
    watch.wait_ended();
    hl::drain(*program.app);
    EXPECT_EQ(summary(hl::scripts(*program.main)), (std::vector<std::string>{"cb:connect", "cb:close"}));
    EXPECT_TRUE(peers::wait_until([&] { return watch.holders() == 1; })) << "the reader releases its cells";
    EXPECT_EQ(capture.text(), "");
}

// "destroy" of a connection still being made: in its SOCKS5 handshake it ends at once, even with a proxy
// that never answers; a slow connect ends as soon as it is up. The peer sees the end, the page the close.
TEST(SocketCommands, DestroyEndsAConnectionStillBeingMade) {
    {
        SCOPED_TRACE("a proxy that holds its answer");
        // The proxy reads the request and then holds, so destroy arrives while the handshake is
        // unfinished.
        ScriptedSocks5 proxy({{Do::read_greeting}, {Do::send, ScriptedSocks5::choose(0)}, {Do::read_request}, {Do::hold}});
        Program program;
        StderrCapture capture;
        program.connect(*program.main, "a", "peer.invalid", 7, {{"proxy", proxy.address()}});
        program.bind(*program.main, "a");
        // Waiting for the request ensures the proxy has been reached before destroy runs.
        ASSERT_TRUE(proxy.wait_seen(has_request));
        const ReaderWatch watch(*program.record(*program.main, "a"));
        program.destroy(*program.main, "a");
        EXPECT_EQ(program.record(*program.main, "a"), nullptr);
        watch.wait_ended();
        EXPECT_TRUE(proxy.wait_seen([](const auto& seen) { return seen[0].ended; })) << "the proxy never saw the end";
        hl::drain(*program.app);
        // Only close, because the connection never came up.
        EXPECT_EQ(summary(hl::scripts(*program.main)), std::vector<std::string>{"cb:close"});
        EXPECT_EQ(capture.text(), "");
    }
    {
        SCOPED_TRACE("a target whose backlog is full");
        Program program;  // first, so that the peer's acceptor, started by the gate, ends before it counts
        // The gated peer the trace names: its backlog stays full until open_gate, so the connect
        // is still pending when destroy runs.
        TcpPeer peer({TcpPeer::Mode::sink, "127.0.0.1", "", true});
        StderrCapture capture;
        program.connect(*program.main, "a", "127.0.0.1", peer.port());
        program.bind(*program.main, "a");
        const ReaderWatch watch(*program.record(*program.main, "a"));
        program.destroy(*program.main, "a");
        // Opening the gate lets the pending connect complete. The connection then ends at once,
        // and the peer counts that end.
        peer.open_gate();
        watch.wait_ended();
        EXPECT_TRUE(peer.wait_ended(1)) << "the target never saw the end";
        hl::drain(*program.app);
        EXPECT_EQ(summary(hl::scripts(*program.main)), std::vector<std::string>{"cb:close"});
        EXPECT_EQ(capture.text(), "");
    }
}

// The proxy grants only on release, so a write before that fails as stream closed. After release
// the proxy sends late and closes, the reader ends, and both later writes fail the same way, each
// printing one line.
TEST(SocketCommands, WritesBeforeTheConnectionIsUpAndAfterItEndedReportAClosedStream) {
    ScriptedSocks5 proxy(held_grant());
    Program program;
    program.connect(*program.main, "a", "peer.invalid", 7, {{"proxy", proxy.address()}});
    program.bind(*program.main, "a");
    ASSERT_TRUE(proxy.wait_seen(has_request));
    const ReaderWatch watch(*program.record(*program.main, "a"));
    StderrCapture capture;
    program.write_bytes(*program.main, "a", "early");
    EXPECT_EQ(capture.text(), "Error writing to stream: stream closed\n");
    proxy.release();
    watch.wait_ended();
    program.write_bytes(*program.main, "a", "too late");
    program.write(*program.main, "a", "");
    EXPECT_EQ(capture.text(), "Error writing to stream: stream closed\n"
                                  "Error writing to stream: stream closed\n"
                                  "Error writing to stream: stream closed\n");
}

TEST(SocketCommands, AnEmptyWriteIsOneSendOfNoBytes) {
    TcpPeer sink({TcpPeer::Mode::sink});
    Program program;
    auto& record = program.connect_up(*program.main, "a", sink.port());
    StderrCapture capture;
    program.write(*program.main, "a", "");
    program.write_bytes(*program.main, "a", "x");
    // One byte arrives, so the empty write added none.
    ASSERT_TRUE(sink.wait_received(1));
    EXPECT_EQ(capture.text(), "");
    // With the sending side shut, a send of no bytes fails, so the failure shows that the send was made.
    ::shutdown(record.stream().read()->stream->fd(), SHUT_WR);
    program.write(*program.main, "a", "");
    EXPECT_EQ(capture.text(), "Error writing to stream: Broken pipe (os error 32)\n");
    EXPECT_EQ(sink.received(), "x");
}

// The data must be canonical base64. Wrong padding (b2s, b2s==), non-zero padding bits (b2t=),
// whitespace anywhere, or characters outside the standard alphabet are refused. The check comes
// before the id lookup, so none gets the same error. Methods must be exactly write or destroy;
// other spellings, and a write without data, send and end nothing. Only b2s= is sent, giving ok,
// and the record survives.
TEST(SocketCommands, OnlyCanonicalBase64IsWrittenAndOnlyByTheExactMethod) {
    TcpPeer sink({TcpPeer::Mode::sink});
    Program program;
    program.connect_up(*program.main, "a", sink.port());
    StderrCapture capture;
    // Data that is not canonical base64 is refused as such, also for an id that names no connection.
    for (const char* id : {"a", "none"}) {
        for (const char* data : {"b2s", "b2s==", "b2t=", "b2 s=", "b2s=\n", " b2s=", "b2s*", "b-s=", "=b2s"}) {
            const auto answer =
                hl::invoke(*program.main, "invoke_socket", {{"id", id}, {"method", "write"}, {"data", data}});
            EXPECT_FALSE(answer.resolved) << id << " " << data;
            EXPECT_EQ(answer.error, "the data is not valid base64") << id << " " << data;
        }
    }
    for (const char* method : {"Write", "WRITE", "write ", "send"})
        program.command(*program.main, "invoke_socket", {{"id", "a"}, {"method", method}, {"data", "bm8="}});
    program.command(*program.main, "invoke_socket", {{"id", "a"}, {"method", "write"}});
    program.command(*program.main, "invoke_socket", {{"id", "a"}, {"method", "Destroy"}});
    program.write(*program.main, "a", "b2s=");
    ASSERT_TRUE(sink.wait_received(2));
    EXPECT_EQ(sink.received(), "ok");
    EXPECT_EQ(capture.text(), "");
    EXPECT_NE(program.record(*program.main, "a"), nullptr);
}

// Records are keyed per window. Two windows use the same id 0 and get two table entries, each
// window's events reach only its own callback, and destroying one leaves the other. The second
// pair uses labels where one is a prefix of the other.
TEST(SocketCommands, KeysKeepWindowsApart) {
    const std::pair<std::string, std::string> windows[] = {{"main", "label1"}, {"label1", "label10"}};
    for (const auto& [first_label, second_label] : windows) {
        SCOPED_TRACE(first_label + " and " + second_label);
        TcpPeer echo({TcpPeer::Mode::echo});
        Program program;
        // main already exists; other labels are opened.
        const auto first = first_label == "main" ? *program.main : program.open_window(first_label);
        const auto second = program.open_window(second_label);
        auto& first_record = program.connect_bound(first, "0", "127.0.0.1", echo.port(), {}, "one");
        program.connect_bound(second, "0", "127.0.0.1", echo.port(), {}, "two");
        program.scripts_until_count(first, 1);
        program.scripts_until_count(second, 1);
        EXPECT_EQ(program.store->sockets.table.size(), 2u);

        const ReaderWatch first_watch(first_record);
        program.write_bytes(first, "0", "from one");
        program.scripts_until_count(first, 2);
        program.destroy(first, "0");
        first_watch.wait_ended();
        program.write_bytes(second, "0", "from two");
        program.scripts_until_count(second, 2);
        hl::drain(*program.app);
        EXPECT_EQ(summary(hl::scripts(first)),
                  (std::vector<std::string>{"one:connect", "one:data:from one", "one:close"}));
        EXPECT_EQ(summary(hl::scripts(second)), (std::vector<std::string>{"two:connect", "two:data:from two"}));
        EXPECT_NE(program.record(second, "0"), nullptr);
        EXPECT_EQ(echo.connections(), 2);
    }
}

// A second connect under an id whose first connection is still in its proxy handshake ends the
// first. The proxy sees the end and the first reports close, while the table keeps one record, the
// second, which reaches the sink.
TEST(SocketCommands, ASecondConnectUnderTheSameIdEndsTheFirst) {
    ScriptedSocks5 proxy(held_grant());
    TcpPeer sink({TcpPeer::Mode::sink});
    Program program;
    StderrCapture capture;
    // The first connection is still being made when the second takes its key.
    program.connect(*program.main, "a", "peer.invalid", 7, {{"proxy", proxy.address()}});
    program.bind(*program.main, "a", "first");
    ASSERT_TRUE(proxy.wait_seen(has_request));
    const ReaderWatch first_watch(*program.record(*program.main, "a"));
    program.connect(*program.main, "a", "127.0.0.1", sink.port());
    program.bind(*program.main, "a", "second");
    first_watch.wait_ended();
    EXPECT_TRUE(proxy.wait_seen([](const auto& seen) { return seen[0].ended; })) << "the proxy never saw the end";
    // Looked up after the second connect, so this is the second record.
    auto* second = program.record(*program.main, "a");
    // The table holds the second record: the one that comes up, to the sink (the first never can).
    EXPECT_TRUE(peers::wait_until([&] { return second->stream().read()->stream.has_value(); }));
    EXPECT_TRUE(peers::wait_until([&] { return sink.connections() == 1; }));
    EXPECT_EQ(program.store->sockets.table.size(), 1u);
    program.scripts_until_count(*program.main, 2);

    const ReaderWatch second_watch(*second);
    program.destroy(*program.main, "a");
    second_watch.wait_ended();
    EXPECT_TRUE(sink.wait_ended(1));
    hl::drain(*program.app);
    auto events = summary(hl::scripts(*program.main));
    // Sorted because the first's close and the second's events come from different readers in no
    // fixed order.
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"first:close", "second:close", "second:connect"}));
    EXPECT_EQ(capture.text(), "");
}

// on_socket for an id without a record adds nothing. Binding a live record again replaces its
// handlers, so data and close go to second. A record whose connect failed by itself stays in the
// table and takes no handlers.
TEST(SocketCommands, OnSocketBindsOnlyExistingLiveRecordsAndReplacesAllFourHandlers) {
    TcpPeer echo({TcpPeer::Mode::echo});
    Program program;
    program.bind(*program.main, "nobody");
    EXPECT_TRUE(program.store->sockets.table.empty());

    auto& record = program.connect_bound(*program.main, "a", "127.0.0.1", echo.port(), {}, "first");
    program.scripts_until_count(*program.main, 1);
    program.bind(*program.main, "a", "second");
    const ReaderWatch watch(record);
    program.write_bytes(*program.main, "a", "hi");
    program.scripts_until_count(*program.main, 2);
    program.command(*program.main, "invoke_socket", {{"id", "a"}, {"method", "destroy"}});
    watch.wait_ended();

    // The record is gone; one that ended by itself stays in the table and takes no new handlers.
    program.connect_bound(*program.main, "b", "127.0.0.1", peers::free_port(), {}, "third");
    const ReaderWatch ended(*program.record(*program.main, "b"));
    ended.wait_ended();
    program.bind(*program.main, "b", "fourth");
    EXPECT_TRUE(program.record(*program.main, "b")->handlers().read()->handlers.empty());

    hl::drain(*program.app);
    EXPECT_EQ(summary(hl::scripts(*program.main)),
              (std::vector<std::string>{"first:connect", "second:data:hi", "second:close", "third:error"}));
}

// destroy for an unknown id, or a second time for the same id, prints nothing. After a is removed,
// writing to it is silent too, and the table ends empty.
TEST(SocketCommands, DestroyWithoutARecordDoesNothing) {
    Program program;
    StderrCapture capture;
    program.destroy(*program.main, "never");
    program.connect_bound(*program.main, "a", "127.0.0.1", peers::free_port());
    program.destroy(*program.main, "a");
    program.destroy(*program.main, "a");
    program.write(*program.main, "a", "eA==");
    EXPECT_TRUE(program.store->sockets.table.empty());
    EXPECT_EQ(capture.text(), "");
}

}  // namespace
