// The forwarders: one event in, one page-callback script out.
#include <gtest/gtest.h>

#include "main/socket_events.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using tovi::PageCallback;
using Span = std::span<const std::uint8_t>;

// The forwarders only queue their scripts, so each test drains the app before reading what the
// page received; the expected JSON puts "data" before "event" because the keys are sorted.
TEST(SocketEvents, EachForwarderWritesCompactJsonWithSortedKeys) {
    Program program;
    const PageCallback callback{"__nimbra_callback__7", *program.main, 0, nullptr};
    const std::uint8_t hi[] = {'h', 'i'};
    tovi::forward_connect(callback, std::nullopt);
    tovi::forward_data(callback, Span(hi));
    tovi::forward_close(callback, std::nullopt);
    tovi::forward_error(callback, std::nullopt);
    hl::drain(*program.app);
    EXPECT_EQ(hl::scripts(*program.main), (std::vector<std::string>{
                                              R"(__nimbra_callback__7({"event":"connect"}))",
                                              R"(__nimbra_callback__7({"data":"aGk=","event":"data"}))",
                                              R"(__nimbra_callback__7({"event":"close"}))",
                                              R"(__nimbra_callback__7({"event":"error"}))",
                                          }));
}

TEST(SocketEvents, DataEventSizes) {
    Program program;
    const PageCallback callback{"cb", *program.main, 0, nullptr};
    std::vector<std::uint8_t> bytes(1024);
    // Since 31 is odd, each of the 256 byte values appears four times, including zero and values
    // above 127.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31);
    tovi::forward_data(callback, Span(bytes));
    tovi::forward_data(callback, Span(bytes.data(), 1));
    hl::drain(*program.app);
    const auto scripts = hl::scripts(*program.main);
    ASSERT_EQ(scripts.size(), 2u);
    const Event full = parse_event(scripts[0]);
    // 1024 bytes encode to 342 base64 groups of four characters: 342 × 4 = 1368.
    EXPECT_EQ(full.base64_length, 1368u);
    EXPECT_EQ(full.bytes, std::string(bytes.begin(), bytes.end()));
    // A single zero byte is one padded base64 group, "AA==".
    EXPECT_EQ(scripts[1], R"(cb({"data":"AA==","event":"data"}))");
}

TEST(SocketEvents, DataWithoutBytesSendsNothingAndTheOthersIgnoreBytes) {
    Program program;
    const PageCallback callback{"cb", *program.main, 0, nullptr};
    const std::uint8_t byte[] = {1};
    // Missing bytes make forward_data send nothing at all, not an empty data event.
    tovi::forward_data(callback, std::nullopt);
    hl::drain(*program.app);
    EXPECT_TRUE(hl::scripts(*program.main).empty());
    // The connect, close and error events carry no data key even when bytes are passed.
    tovi::forward_connect(callback, Span(byte));
    tovi::forward_close(callback, Span(byte));
    tovi::forward_error(callback, Span(byte));
    hl::drain(*program.app);
    EXPECT_EQ(summary(hl::scripts(*program.main)), (std::vector<std::string>{"cb:connect", "cb:close", "cb:error"}));
}

TEST(SocketEvents, CallbackNameGoesIntoTheScriptUnchanged) {
    Program program;
    // The name is not escaped or checked: quotes, spaces, an empty name and stray parentheses all
    // go into the script as given.
    for (const std::string name : {"window.handlers['a b']", "", "f)(x"}) {
        hl::clear_scripts(*program.main);
        tovi::forward_close(PageCallback{name, *program.main, 0, nullptr}, std::nullopt);
        hl::drain(*program.app);
        EXPECT_EQ(hl::scripts(*program.main), std::vector<std::string>{name + R"(({"event":"close"}))"});
    }
}

TEST(SocketEvents, AScriptThatCannotBeHandedOverIsPrintedAndLost) {
    Program program;
    // Once the loop has ended, the script cannot be handed over, so the forwarder prints the error
    // at once and the page gets nothing.
    hl::end_loop(*program.app);
    StderrCapture capture;
    tovi::forward_connect(PageCallback{"cb", *program.main, 0, nullptr}, std::nullopt);
    EXPECT_EQ(capture.text(), "Error executing JavaScript: the main loop has ended\n");
    EXPECT_TRUE(hl::scripts(*program.main).empty());
}

}  // namespace
