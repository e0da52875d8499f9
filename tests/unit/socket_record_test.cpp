// The record and its operations, driven directly, with real loopback peers.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "peers/microsocks.hpp"
#include "peers/scripted_socks5.hpp"
#include "peers/tcp_peer.hpp"
#include "socket/descriptor_reserve.hpp"
#include "socket/socket.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using peers::ScriptedSocks5;
using peers::TcpPeer;
using tovi::socket::Socket;
using Do = ScriptedSocks5::Do;

// A handler that counts its calls and whose capture shows whether it is still held somewhere.
struct Probe {
    std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
    tovi::socket::SocketHandler handler() const {
        return [calls = calls](tovi::socket::ReceivedBytes) { ++*calls; };
    }
    bool released() const { return calls.use_count() == 1; }
};

// Events wait for their own handler, in order: a test that watches one event binds the others too.
void bind_others(Socket& record, const Probe& probe) {
    record.set_onconnect(probe.handler());
    record.set_ondata(probe.handler());
    record.set_onerror(probe.handler());
}

// A record whose reader is connected to a sink.
struct SinkConnection {
    SinkConnection() {
        record.connect();
        EXPECT_TRUE(peers::wait_until([&] { return record.stream().read()->stream.has_value(); })) << "never connected";
    }
    TcpPeer sink{{TcpPeer::Mode::sink}};
    Socket record{"127.0.0.1", sink.port(), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
};

// An exception leaves sections that hold the cells exclusively, which marks them for good.
void fail_holding() { throw std::runtime_error("a failure while the locks are held"); }
template <class Cell, class... Rest>
void fail_holding(const Cell& cell, const Rest&... rest) {
    const auto guard = cell.write();
    fail_holding(rest...);
}
template <class... Cells>
void poison(const Cells&... cells) {
    try {
        fail_holding(cells...);
    } catch (const std::runtime_error&) {
    }
}

TEST(SocketRecord, BeforeItConnectsWritesAreRefusedAndHandlersWaitForTheEvents) {
    TcpPeer sink({TcpPeer::Mode::sink});
    Socket record("127.0.0.1", sink.port(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    const Probe connected, others;
    record.set_onconnect(connected.handler());
    record.set_ondata(others.handler());
    record.set_onclose(others.handler());
    record.set_onerror(others.handler());
    {
        StderrCapture capture;
        record.write("early");
        EXPECT_EQ(capture.text(), "Error writing to stream: stream closed\n");
    }
    EXPECT_FALSE(connected.released());
    EXPECT_EQ(*connected.calls, 0);
    record.connect();
    ASSERT_TRUE(peers::wait_until([&] { return *connected.calls == 1; })) << "no connect event";
    record.write("late");
    ASSERT_TRUE(sink.wait_received(4));
    record.shutdown();
    ReaderWatch(record).wait_ended();
    EXPECT_EQ(sink.received(), "late");
    EXPECT_EQ(*others.calls, 1);  // the close
}

TEST(SocketRecord, ConnectStartsOneReaderOnly) {
    TcpPeer sink({TcpPeer::Mode::sink});
    Socket record("127.0.0.1", sink.port(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    record.connect();
    record.connect();
    EXPECT_TRUE(record.started());
    // The record and one reader hold the cells; the sink keeps that reader alive.
    EXPECT_EQ(record.closed().use_count(), 2);
    ASSERT_TRUE(peers::wait_until([&] { return record.stream().read()->stream.has_value() && sink.connections() == 1; }));
    record.shutdown();
    ReaderWatch(record).wait_ended();
}

TEST(SocketRecord, AReplacedHandlerIsReleasedAndNeverCalledAgain) {
    TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", "x"});
    Socket record("127.0.0.1", peer.port(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    Probe first, second;
    bind_others(record, Probe());
    record.set_onclose(first.handler());
    record.set_onclose(second.handler());
    EXPECT_TRUE(first.released());
    record.connect();
    ReaderWatch(record).wait_ended();
    EXPECT_EQ(*first.calls, 0);
    EXPECT_EQ(*second.calls, 1);
    EXPECT_TRUE(second.released()) << "the reader clears the table at the end";
}

TEST(SocketRecord, AfterTheEndEveryCellIsEmptyAndHandlersOfferedLaterAreReleased) {
    TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", "bye"});
    Socket record("127.0.0.1", peer.port(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    bind_others(record, Probe());
    record.set_onclose(Probe().handler());
    record.connect();
    const ReaderWatch watch(record);
    watch.wait_ended();
    EXPECT_FALSE(record.stream().read()->stream.has_value());
    EXPECT_TRUE(record.handlers().read()->handlers.empty());
    EXPECT_TRUE(peers::wait_until([&] { return watch.holders() == 2; })) << "the reader keeps its cells";

    StderrCapture capture;
    const Probe late;
    record.set_onconnect(late.handler());
    record.set_ondata(late.handler());
    record.set_onclose(late.handler());
    record.set_onerror(late.handler());
    EXPECT_TRUE(late.released());
    EXPECT_TRUE(record.handlers().read()->handlers.empty());
    record.shutdown();
    record.write("late");
    EXPECT_EQ(capture.text(), "Error writing to stream: stream closed\n");
}

TEST(SocketRecord, WritesBeforeTheConnectionIsUpReportAClosedStream) {
    ScriptedSocks5 proxy({{Do::read_greeting}, {Do::send, ScriptedSocks5::choose(0)}, {Do::read_request}, {Do::hold}});
    Socket record("127.0.0.1", 9, std::nullopt, proxy.address(), std::nullopt, std::nullopt);
    record.connect();
    ASSERT_TRUE(proxy.wait_seen([](const auto& seen) { return !seen.empty() && !seen[0].request.empty(); }));
    StderrCapture capture;
    record.write("abc");
    record.write("");
    record.shutdown();
    EXPECT_EQ(capture.text(), "Error writing to stream: stream closed\nError writing to stream: stream closed\n");
}

TEST(SocketRecord, APoisonedStreamSlotRefusesWrites) {
    SinkConnection connection;
    auto& [sink, record] = connection;
    poison(record.stream());
    StderrCapture capture;
    record.write("never");
    EXPECT_EQ(capture.text(), "Error obtaining write lock on stream\n");
    // Shutdown still works through the poisoned slot.
    record.shutdown();
    ReaderWatch(record).wait_ended();
    EXPECT_EQ(sink.received(), "");
}

TEST(SocketRecord, PoisonedFlagAndTableLocksKeepServing) {
    SinkConnection connection;
    auto& [sink, record] = connection;
    poison(record.closed(), record.handlers());
    ASSERT_TRUE(record.closed().read().poisoned());
    ASSERT_TRUE(record.handlers().read().poisoned());
    const Probe close;
    bind_others(record, Probe());
    record.set_onclose(close.handler());
    StderrCapture capture;
    record.write("still");
    ASSERT_TRUE(sink.wait_received(5));
    record.shutdown();
    ReaderWatch(record).wait_ended();
    EXPECT_EQ(*close.calls, 1);
    EXPECT_EQ(sink.received(), "still");
    EXPECT_EQ(capture.text(), "");
}

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

// Leaves too little address space for a thread's stack, so that starting one fails.
void starve_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    long kilobytes = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) kilobytes = std::stol(line.substr(7));
    const rlim_t limit = static_cast<rlim_t>(kilobytes + 1024) * 1024;
    const rlimit cap{limit, limit};
    setrlimit(RLIMIT_AS, &cap);
}

TEST(SocketRecord, AReaderThatCannotStartEndsTheRecordAsAFailedConnect) {
    if (sanitized) GTEST_SKIP() << "a sanitizer's address space cannot be capped";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Socket record("127.0.0.1", 9, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
            const Probe error;
            record.set_onerror(error.handler());
            starve_threads();
            record.connect();
            const bool ended = record.started() && *record.closed().read() && record.handlers().read()->handlers.empty();
            std::exit(ended && *error.calls == 1 && error.released() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^Error starting reader thread: Resource temporarily unavailable \\(os error 11\\)\n$");
}

// Takes every file descriptor still free.
void use_up_descriptors() {
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
}

// Runs in a child process: 0 when a connection whose descriptors ran out between its start and its
// duplicate for the main thread ended as after a failed connect.
int run_out_while_connecting() {
    const ScriptedSocks5 granting(ScriptedSocks5::granting());
    ScriptedSocks5 held({{Do::read_greeting},
                         {Do::send, ScriptedSocks5::choose(0)},
                         {Do::read_request},
                         {Do::hold},
                         {Do::send, ScriptedSocks5::reply(0)}});
    if (sanitized) {
        // The sanitizer opens a pipe the first time it checks the type of an object: the same path runs
        // once while descriptors are to spare, so that its checks need none once they have run out.
        Socket rehearsal("127.0.0.1", 9, std::nullopt, granting.address(), std::nullopt, std::nullopt);
        rehearsal.set_onconnect(Probe().handler());
        rehearsal.connect();
        if (!peers::wait_until([&] { return rehearsal.stream().read()->stream.has_value(); })) return 1;
        rehearsal.shutdown();
        if (!peers::wait_until([&] { return *rehearsal.closed().read(); })) return 1;
    }
    Socket record("127.0.0.1", 9, std::nullopt, held.address(), std::nullopt, std::nullopt);
    const Probe connected;
    const Probe failed;
    record.set_onconnect(connected.handler());
    record.set_onerror(failed.handler());
    record.connect();
    // The proxy holds its grant; meanwhile someone else takes what the connection was counted on.
    if (!held.wait_seen([](const auto& seen) { return !seen.empty() && !seen[0].request.empty(); })) return 1;
    use_up_descriptors();
    held.release();
    const bool ended = peers::wait_until([&] { return *record.closed().read(); });
    const bool as_failed_connect = ended && *connected.calls == 0 && *failed.calls == 1 &&
                                   !record.stream().read()->stream.has_value() && record.handlers().read()->handlers.empty();
    return as_failed_connect ? 0 : 1;
}

// A connection whose handle for the main thread cannot be made ends like a failed connect.
TEST(SocketRecord, AConnectionThatCannotBeDuplicatedCountsAsAFailedConnect) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(run_out_while_connecting()), testing::ExitedWithCode(0), "");
}

// Runs in a child process: opens connections under a low limit of open files and binds each one only
// once all have started, as a page does. 0 when every one got exactly one event, connect or error, some
// got each, and the descriptors that connections leave to the rest of the process are still free.
int connect_under_a_low_limit() {
    constexpr std::size_t count = 100;
    const peers::Listener target("127.0.0.1", 256);  // the kernel completes the handshakes
    const long limit = tovi::socket::open_descriptors() + 200;
    const rlimit cap{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    setrlimit(RLIMIT_NOFILE, &cap);
    std::vector<Socket> records;
    records.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        records.emplace_back("127.0.0.1", target.port(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
        records.back().connect();
    }
    const auto settled = [](const Socket& record) {
        return record.stream().read()->stream.has_value() || *record.closed().read();
    };
    if (!peers::wait_until([&] { return std::all_of(records.begin(), records.end(), settled); })) return 2;
    std::vector<Probe> connected(count), failed(count);
    for (std::size_t i = 0; i < count; ++i) {
        records[i].set_onconnect(connected[i].handler());
        records[i].set_ondata(Probe().handler());
        records[i].set_onclose(Probe().handler());
        records[i].set_onerror(failed[i].handler());
    }
    std::size_t connects = 0, errors = 0;
    const bool each_one = peers::wait_until([&] {
        connects = errors = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (*connected[i].calls + *failed[i].calls != 1) return false;
            connects += *connected[i].calls;
            errors += *failed[i].calls;
        }
        return true;
    });
    const long free = limit - tovi::socket::open_descriptors();
    // Ended before the listener goes, which would reset them, with a line each.
    for (auto& record : records) record.shutdown();
    if (!peers::wait_until([&] { return std::all_of(records.begin(), records.end(), [](const Socket& record) {
            return *record.closed().read();
        }); }))
        return 3;
    return each_one && connects > 0 && errors > 0 && free >= tovi::socket::descriptor_reserve(limit) ? 0 : 1;
}

// Connections stop short of the reserve: the ones past it are refused, each with its line and its error
// event, which waits for the binding like any other.
TEST(SocketRecord, ConnectionsPastTheDescriptorReserveAreRefusedWithTheirErrorEvent) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(connect_under_a_low_limit()), testing::ExitedWithCode(0),
                "^(Error connecting: too few file descriptors are free \\([0-9]+ of [0-9]+, [0-9]+ kept for the web "
                "engine\\)\n)+$");
}

}  // namespace
