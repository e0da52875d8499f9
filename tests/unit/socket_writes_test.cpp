// Writes to a peer that reads slowly or not at all: the main thread never waits, every byte goes out in
// order, a "destroy" sends what was written before it, and past the bound the connection ends loudly.
#include <gtest/gtest.h>

#include "peers/tcp_peer.hpp"
#include "socket/control.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using peers::TcpPeer;

// Writes `count` chunks of 1 MiB through invoke_socket; returns all that was written.
std::string write_chunks(Program& program, std::size_t count) {
    std::string all;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string bytes = pattern(1u << 20, i);
        program.write_bytes(*program.main, "a", bytes);
        all += bytes;
    }
    return all;
}

TEST(SocketWrites, APeerThatDoesNotReadHoldsNothingUpAndGetsEveryByteInOrder) {
    TcpPeer peer({TcpPeer::Mode::paused_sink});
    Program program;
    StderrCapture capture;
    auto& record = program.connect_up(*program.main, "a", peer.port());
    const std::string written = write_chunks(program, 24);
    // The commands returned with most of it still waiting.
    EXPECT_GT(record.control()->unsent.load(), 8u << 20);
    peer.resume();
    ASSERT_TRUE(peer.wait_received(written.size(), std::chrono::seconds(30)));
    EXPECT_TRUE(peer.received() == written) << "the bytes arrived out of order or changed";
    EXPECT_EQ(record.control()->unsent.load(), 0u);
    EXPECT_EQ(capture.text(), "");
}

TEST(SocketWrites, DestroyAfterWritesSendsThemFirstAndEndsWithTheClose) {
    TcpPeer peer({TcpPeer::Mode::paused_sink});
    Program program;
    auto& record = program.connect_up(*program.main, "a", peer.port());
    const ReaderWatch watch(record);
    const std::string written = write_chunks(program, 12);
    program.destroy(*program.main, "a");
    EXPECT_EQ(program.record(*program.main, "a"), nullptr);
    peer.resume();
    watch.wait_ended();
    EXPECT_TRUE(peer.wait_ended(1));
    EXPECT_TRUE(peer.received() == written) << peer.received().size() << " of " << written.size() << " bytes";
    hl::drain(*program.app);
    EXPECT_EQ(summary(hl::scripts(*program.main)), (std::vector<std::string>{"cb:connect", "cb:close"}));
}

// A destroyed connection whose peer takes nothing at all does not keep its reader for ever: after ten
// seconds without progress what is left goes, with the line, and the page gets the close.
TEST(SocketWrites, APeerThatNeverReadsCannotHoldADestroyedConnection) {
    TcpPeer peer({TcpPeer::Mode::paused_sink});
    Program program;
    StderrCapture capture;
    auto& record = program.connect_up(*program.main, "a", peer.port());
    const ReaderWatch watch(record);
    const std::string bytes = pattern(1u << 20);
    for (int i = 0; i < 16; ++i) record.write(bytes);
    ASSERT_GT(record.control()->unsent.load(), 0u);
    program.destroy(*program.main, "a");
    ASSERT_TRUE(peers::wait_until([&] { return watch.ended(); }, std::chrono::seconds(20)));
    EXPECT_EQ(capture.text(), "Error writing to stream: Connection timed out (os error 110)\n");
    hl::drain(*program.app);
    EXPECT_EQ(summary(hl::scripts(*program.main)), (std::vector<std::string>{"cb:connect", "cb:close"}));
    peer.resume();
    EXPECT_TRUE(peer.wait_ended(1));
}

// The bound is for a peer that does not read: a write is taken while less than the bound waits before
// it, however big it is itself; the first write that finds the bound reached ends the connection.
TEST(SocketWrites, PastTheBoundTheConnectionEndsWithTheErrorEventAndTheLine) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    for (const std::size_t first : {mib, 100 * mib}) {
        SCOPED_TRACE(std::to_string(first / mib) + " MiB first");
        TcpPeer peer({TcpPeer::Mode::paused_sink});
        Program program;
        StderrCapture capture;
        auto& record = program.connect_up(*program.main, "a", peer.port());
        const ReaderWatch watch(record);
        const std::string failure = "Error writing to stream: No buffer space available (os error 105)\n";
        // The system takes some megabytes itself; the bound holds what it does not. (Straight to the
        // record: the commands' base64 is not what this is about.)
        std::vector<std::size_t> waiting;  // before each write
        for (std::size_t i = 0; i < 130 && capture.text().empty(); ++i) {
            waiting.push_back(record.control()->unsent.load());
            record.write(pattern(i == 0 ? first : mib, i));
        }
        EXPECT_EQ(capture.text(), failure);
        ASSERT_GE(waiting.size(), 2u);
        EXPECT_GE(waiting.back(), tovi::socket::unsent_limit) << "a write was refused before the bound";
        EXPECT_LT(waiting[waiting.size() - 2], tovi::socket::unsent_limit) << "a write passed the bound";
        watch.wait_ended();
        program.write_bytes(*program.main, "a", "late");
        EXPECT_EQ(capture.text(), failure + "Error writing to stream: stream closed\n");
        peer.resume();
        EXPECT_TRUE(peer.wait_ended(1));
        hl::drain(*program.app);
        EXPECT_EQ(summary(hl::scripts(*program.main)), (std::vector<std::string>{"cb:connect", "cb:error"}));
    }
}

// One write far bigger than the bound, to a peer that reads as fast as it can, arrives whole.
TEST(SocketWrites, OneHugeWriteReachesAFastReaderWholeAndInOrder) {
    TcpPeer peer({TcpPeer::Mode::sink});
    Program program;
    StderrCapture capture;
    auto& record = program.connect_up(*program.main, "a", peer.port());
    const std::string bytes = pattern(std::size_t{100} << 20);
    record.write(bytes);
    EXPECT_TRUE(peers::wait_until([&] { return peer.received_size() >= bytes.size() || !capture.text().empty(); },
                                  std::chrono::seconds(60)));
    EXPECT_EQ(capture.text(), "");
    EXPECT_EQ(peer.received_size(), bytes.size());
    EXPECT_TRUE(peer.received() == bytes) << "the bytes arrived out of order or changed";
    hl::drain(*program.app);
    EXPECT_EQ(summary(hl::scripts(*program.main)), (std::vector<std::string>{"cb:connect"}));
}

}  // namespace
