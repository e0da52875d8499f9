// The reader thread against real loopback peers: what it reports, what it prints, how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "peers/tcp_peer.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using peers::TcpPeer;

// The page's own road: connect_socket, then on_socket. The gated peer lets the connection come up only
// once the callback is bound, so the connect event cannot come too early.
TEST(SocketReader, EventsComeInOrderThroughTheCommands) {
    const std::pair<std::string, std::string> cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"::1", "::1"},       // a bare IPv6 literal, split at the last colon
        {"[::1]", "::1"},     // a literal socket address
        {"localhost", "127.0.0.1"},
    };
    for (const auto& [host, peer_host] : cases) {
        SCOPED_TRACE(host);
        Program program;
        TcpPeer echo({TcpPeer::Mode::echo, peer_host, "", true});
        StderrCapture capture;
        program.connect(*program.main, "a", host, echo.port());
        program.bind(*program.main, "a");
        echo.open_gate();
        program.scripts_until_count(*program.main, 1);
        program.write_bytes(*program.main, "a", "ping");
        program.scripts_until_count(*program.main, 2);
        program.write_bytes(*program.main, "a", "pong");
        program.scripts_until_count(*program.main, 3);
        const ReaderWatch watch(*program.record(*program.main, "a"));
        program.destroy(*program.main, "a");
        watch.wait_ended();
        hl::drain(*program.app);
        EXPECT_EQ(summary(hl::scripts(*program.main)),
                  (std::vector<std::string>{"cb:connect", "cb:data:ping", "cb:data:pong", "cb:close"}));
        EXPECT_EQ(capture.text(), "");
    }
}

TEST(SocketReader, AFailedConnectGivesTheErrorEventAloneAndPrintsNothing) {
    TcpPeer live({TcpPeer::Mode::sink});
    const std::pair<std::string, int> cases[] = {
        {"127.0.0.1", -1},
        {"127.0.0.1", -70000},
        {"127.0.0.1", 70000},
        {"127.0.0.1", 65536},
        {"peer.invalid", 80},
        {"", 80},
        {"127.0.0.1", peers::free_port()},         // refused
        {"::1", peers::free_port("::1")},          // refused
        {"[::1", 80},                               // neither an address nor a name
        {std::string("127.0.0.1\0evil", 14), live.port()},  // the resolver must not see a shortened name
    };
    for (const auto& [host, port] : cases) {
        SCOPED_TRACE(host + " port " + std::to_string(port));
        Program program;
        StderrCapture capture;
        auto& record = program.connect_bound(*program.main, "a", host, port);
        const ReaderWatch watch(record);
        watch.wait_ended();
        hl::drain(*program.app);
        EXPECT_EQ(summary(hl::scripts(*program.main)), std::vector<std::string>{"cb:error"});
        EXPECT_FALSE(record.stream().read()->stream.has_value());
        EXPECT_TRUE(record.handlers().read()->handlers.empty());
        EXPECT_EQ(capture.text(), "");
    }
    EXPECT_EQ(live.connections(), 0);
}

TEST(SocketReader, DataComesInEventsOfAtMost1024BytesInOrder) {
    const std::size_t sizes[] = {1, 1024, 3000, 100000};
    for (const std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string payload = pattern(size);
        TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", payload});
        Program program;
        program.connect_bound(*program.main, "a", "127.0.0.1", peer.port());
        const auto scripts = program.scripts_until_end(*program.main);
        ASSERT_GE(scripts.size(), 3u);
        EXPECT_EQ(parse_event(scripts.front()).word, "connect");
        EXPECT_EQ(parse_event(scripts.back()).word, "close");
        const std::vector<std::string> data(scripts.begin() + 1, scripts.end() - 1);
        EXPECT_GE(data.size(), (size + 1023) / 1024);
        for (const auto& script : data) {
            const Event event = parse_event(script);
            ASSERT_EQ(event.word, "data");
            EXPECT_GE(event.bytes.size(), 1u);
            EXPECT_LE(event.bytes.size(), 1024u);
            EXPECT_EQ(event.base64_length, (event.bytes.size() + 2) / 3 * 4);
        }
        EXPECT_EQ(joined_data(data), payload);
    }
}

TEST(SocketReader, ExactlyOneKilobyteWaitingIsOneEventOf1368Characters) {
    TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", pattern(1024)});
    Program program;
    program.connect_bound(*program.main, "a", "127.0.0.1", peer.port());
    const auto scripts = program.scripts_until_end(*program.main);
    ASSERT_EQ(scripts.size(), 3u);
    EXPECT_EQ(parse_event(scripts[1]).base64_length, 1368u);
    EXPECT_EQ(parse_event(scripts[1]).bytes, pattern(1024));
}

TEST(SocketReader, AReceiveErrorGivesTheErrorEventThenTheLineAndNoClose) {
    TcpPeer peer({TcpPeer::Mode::reset});
    Program program;
    StderrCapture capture;
    auto& record = program.connect_bound(*program.main, "a", "127.0.0.1", peer.port());
    const ReaderWatch watch(record);
    watch.wait_ended();
    hl::drain(*program.app);
    EXPECT_EQ(summary(hl::scripts(*program.main)), (std::vector<std::string>{"cb:connect", "cb:error"}));
    EXPECT_EQ(capture.text(), "Error reading data: Connection reset by peer (os error 104)\n");
    EXPECT_FALSE(record.stream().read()->stream.has_value());
    EXPECT_TRUE(record.handlers().read()->handlers.empty());
}

// Runs in a child process: 0 when a reader whose wait fails ends with the error event alone. (The wait
// refuses more descriptors than the limit of open files allows, so lowering the limit under it makes it
// fail.)
int fail_a_wait() {
    TcpPeer sink({TcpPeer::Mode::sink});
    tovi::socket::Socket record("127.0.0.1", sink.port(), std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    auto counts = std::make_shared<std::array<std::atomic<int>, 4>>();
    const auto counting = [&counts](std::size_t which) {
        return [counts, which](tovi::socket::ReceivedBytes) { ++(*counts)[which]; };
    };
    record.set_onconnect(counting(0));
    record.set_ondata(counting(1));
    record.set_onclose(counting(2));
    record.set_onerror(counting(3));
    record.connect();
    // Connected, and the sink's session running: nothing but the reader needs a descriptor from here on.
    if (!peers::wait_until([&] { return record.stream().read()->stream.has_value() && sink.connections() == 1; }))
        return 2;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = 1;
    setrlimit(RLIMIT_NOFILE, &limit);
    record.control()->wake();  // the reader looks again and waits anew
    const bool ended = peers::wait_until([&] { return *record.closed().read(); });
    const auto& c = *counts;
    return ended && c[0] == 1 && c[1] == 0 && c[2] == 0 && c[3] == 1 ? 0 : 1;
}

// A wait that fails for another reason than a signal ends the connection as a failed receive does,
// instead of being tried again and again.
TEST(SocketReader, AFailedWaitGivesTheErrorEventThenTheLine) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _exit: the child has almost no descriptors left, too few for the leak checker's exit-time scan.
    EXPECT_EXIT(::_exit(fail_a_wait()), testing::ExitedWithCode(0),
                "^Error reading data: Invalid argument \\(os error 22\\)\n$");
}

TEST(SocketReader, AnEmptyHandlerTableAtTheEndStillCleansUp) {
    TcpPeer peer({TcpPeer::Mode::send_then_close, "127.0.0.1", "unheard"});
    Program program;
    program.connect(*program.main, "a", "127.0.0.1", peer.port());
    const ReaderWatch watch(*program.record(*program.main, "a"));
    watch.wait_ended();
    EXPECT_TRUE(peers::wait_until([&] { return watch.holders() == 2; }));
    EXPECT_FALSE(program.record(*program.main, "a")->stream().read()->stream.has_value());
    hl::drain(*program.app);
    EXPECT_TRUE(hl::scripts(*program.main).empty());
}

std::set<int> tasks() {
    std::set<int> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        out.insert(std::stoi(task.path().filename().string()));
    return out;
}

// Signals that interrupt the reader's connect, receives, sends and waits (a handler without SA_RESTART,
// sent to the reader over and over): every call is retried, and the run is as without them.
TEST(SocketReader, SignalsInterruptNothing) {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    struct sigaction saved{};
    sigaction(SIGUSR1, &action, &saved);
    {
        Program program;
        TcpPeer echo({TcpPeer::Mode::echo, "127.0.0.1", "", true});  // gated: its sessions start later
        StderrCapture capture;
        const auto before = tasks();
        auto& record = program.connect_bound(*program.main, "a", "127.0.0.1", echo.port());
        std::set<int> reader;
        ASSERT_TRUE(peers::wait_until([&] {
            reader.clear();
            for (int task : tasks())
                if (!before.contains(task)) reader.insert(task);
            return reader.size() == 1;
        }));
        std::atomic<bool> stop{false};
        std::thread pester([&] {
            while (!stop) {
                syscall(SYS_tgkill, getpid(), *reader.begin(), SIGUSR1);
                std::this_thread::sleep_for(std::chrono::microseconds(100));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        echo.open_gate();  // the connect has been waiting, and interrupted, meanwhile
        program.scripts_until_count(*program.main, 1);
        const std::string payload = pattern(2u << 20);
        record.write(payload);
        const ReaderWatch watch(record);
        const auto scripts = program.scripts_when(*program.main, [&](const auto& s) {
            std::size_t bytes = 0;
            for (std::size_t i = 1; i < s.size(); ++i) bytes += parse_event(s[i]).bytes.size();
            return bytes >= payload.size();
        });
        EXPECT_EQ(parse_event(scripts.front()).word, "connect");
        EXPECT_TRUE(joined_data({scripts.begin() + 1, scripts.end()}) == payload) << "the echo came back changed";
        program.destroy(*program.main, "a");
        watch.wait_ended();
        stop = true;
        pester.join();
        EXPECT_EQ(capture.text(), "");
    }
    sigaction(SIGUSR1, &saved, nullptr);
}

}  // namespace
