// Connections through SOCKS5: microsocks as the real proxy, the scripted proxy for what a real one won't do.
#include <gtest/gtest.h>
#include <fcntl.h>

#include "peers/microsocks.hpp"
#include "peers/scripted_socks5.hpp"
#include "peers/tcp_peer.hpp"
#include "socket/socks5.hpp"
#include "socket_harness.hpp"

namespace {

using namespace socket_harness;
using peers::Bytes;
using peers::Microsocks;
using peers::ScriptedSocks5;
using peers::TcpPeer;
using tovi::socket::ConnectError;
using tovi::socket::Fault;
using Do = ScriptedSocks5::Do;
using Via = Program::Via;

// Runs one connection to its end with the callback bound from the start; the page events and stderr.
struct Outcome {
    // One entry per page script the run produced, as summary renders it, such as "cb:connect" or
    // "cb:data:ok".
    std::vector<std::string> events;
    // Everything written to stderr during the run; the proxy tests expect it empty, so failures
    // reach the page only as an error event.
    std::string printed;
};
// The capture starts before the connection so any line the reader prints is caught, and binding at
// connect means no event waits for a later binding.
Outcome run_through(const std::string& host, int port, const Via& via) {
    Program program;
    StderrCapture capture;
    auto& record = program.connect_bound(*program.main, "a", host, port, via);
    ReaderWatch(record).wait_ended();
    // Draining after the reader has ended lets the last events it queued, the close or the error,
    // run on the page before the scripts are summarized.
    hl::drain(*program.app);
    return {summary(hl::scripts(*program.main)), capture.text()};
}

TEST(SocketSocks5, ThroughMicrosocksWithAndWithoutCredentials) {
    // No credentials makes microsocks open to anyone; the pair makes it demand exactly that user
    // name and password.
    const std::optional<Microsocks::Credentials> accounts[] = {std::nullopt, Microsocks::Credentials{"tovi", "s3cret"}};
    for (const auto& account : accounts) {
        SCOPED_TRACE(account ? "with credentials" : "open");
        Microsocks proxy(account);
        TcpPeer echo({TcpPeer::Mode::echo});
        Program program;
        StderrCapture capture;
        Via via{proxy.address(), {}, {}};
        // Both fields are given only with an account, so only then is the password method offered.
        if (account) via = {proxy.address(), account->username, account->password};
        auto& record = program.connect_bound(*program.main, "a", "127.0.0.1", echo.port(), via);
        // Waiting for the first script, the connect, matters because a write before the connection
        // is up is refused as a closed stream.
        program.scripts_until_count(*program.main, 1);
        program.write_bytes(*program.main, "a", "through the proxy");
        // The second script is the echo of the written bytes coming back through the proxy.
        program.scripts_until_count(*program.main, 2);
        // The watch is taken while the record is still reachable under "a"; destroying it ends the
        // connection, which should end with a close event.
        const ReaderWatch watch(record);
        program.destroy(*program.main, "a");
        watch.wait_ended();
        hl::drain(*program.app);
        EXPECT_EQ(summary(hl::scripts(*program.main)),
                  (std::vector<std::string>{"cb:connect", "cb:data:through the proxy", "cb:close"}));
        EXPECT_EQ(echo.received(), "through the proxy");
        EXPECT_EQ(capture.text(), "");
    }
}

TEST(SocketSocks5, MicrosocksRefusesWrongOrMissingCredentials) {
    Microsocks proxy(Microsocks::Credentials{"tovi", "s3cret"});
    TcpPeer echo({TcpPeer::Mode::echo});
    // A wrong password, a user name alone and no credentials all fail against a proxy that demands
    // both.
    const Via attempts[] = {
        {proxy.address(), "tovi", "wrong"},
        {proxy.address(), "tovi", std::nullopt},  // one of the two: no authentication offered
        {proxy.address(), std::nullopt, std::nullopt},
    };
    for (const auto& via : attempts) {
        const Outcome run = run_through("127.0.0.1", echo.port(), via);
        EXPECT_EQ(run.events, std::vector<std::string>{"cb:error"});
        EXPECT_EQ(run.printed, "");
    }
    // The proxy never reached the target for any of the three attempts.
    EXPECT_EQ(echo.connections(), 0);
}

TEST(SocketSocks5, TheTargetGoesToTheProxyAsTheHostSays) {
    // Each request is version 5, command 1, reserved 0, then the address type: 3 with a length
    // byte for a name (12 for "peer.invalid"), 1 for IPv4, 4 for IPv6; the brackets of "[::1]" are
    // dropped. Port 8080 goes as 0x1F, 0x90, since 31 * 256 + 144 = 8080.
    const std::pair<std::string, Bytes> cases[] = {
        {"peer.invalid", {5, 1, 0, 3, 12, 'p', 'e', 'e', 'r', '.', 'i', 'n', 'v', 'a', 'l', 'i', 'd', 0x1F, 0x90}},
        {"127.0.0.1", {5, 1, 0, 1, 127, 0, 0, 1, 0x1F, 0x90}},
        {"::1", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}},
        {"[::1]", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x1F, 0x90}},
    };
    for (const auto& [host, request] : cases) {
        SCOPED_TRACE(host);
        auto script = ScriptedSocks5::granting();
        // After granting, the proxy sends "ok" and closes, which gives the three events below.
        script.push_back({Do::send, {'o', 'k'}});
        script.push_back({Do::close});
        ScriptedSocks5 proxy(script);
        const Outcome run = run_through(host, 8080, {proxy.address(), {}, {}});
        EXPECT_EQ(run.events, (std::vector<std::string>{"cb:connect", "cb:data:ok", "cb:close"}));
        ASSERT_EQ(proxy.seen().size(), 1u);
        EXPECT_EQ(proxy.seen()[0].request, request);
    }
}

TEST(SocketSocks5, CredentialsAreOfferedOnlyWhenBothAreThere) {
    struct Case {
        std::optional<std::string> username, password;
        Bytes offered;
    };
    // Method 0 alone is offered unless both fields are present, in which case 2 joins it.
    const Case cases[] = {
        {std::nullopt, std::nullopt, {0}},
        {"user", std::nullopt, {0}},
        {std::nullopt, "pass", {0}},
        {"user", "pass", {0, 2}},
        {"", "", {0, 2}},  // an empty text counts as given
    };
    for (const auto& c : cases) {
        ScriptedSocks5 proxy(ScriptedSocks5::granting());
        Program program;
        program.connect_bound(*program.main, "a", "127.0.0.1", 9, {proxy.address(), c.username, c.password});
        // The first script, the connect, means the greeting has been read and recorded before it
        // is checked.
        program.scripts_until_count(*program.main, 1);
        ASSERT_EQ(proxy.seen().size(), 1u);
        EXPECT_EQ(proxy.seen()[0].methods, c.offered);
        // The proxy chose no authentication, so no credentials went to it.
        EXPECT_EQ(proxy.seen()[0].username, std::nullopt);
    }
}

TEST(SocketSocks5, CredentialsOutsideOneTo255BytesFailWhenThePasswordMethodIsChosen) {
    const std::string too_long(256, 'x');
    // Empty and 256-byte fields; an empty field is still offered the password method, as the table
    // above shows, but cannot be sent once that method is chosen.
    const std::pair<std::string, std::string> cases[] = {{"", "pass"}, {"user", ""}, {too_long, "pass"}, {"user", too_long}};
    for (const auto& [username, password] : cases) {
        // The proxy picks method 2 and waits for credentials; the client must give up before
        // writing them.
        ScriptedSocks5 proxy({{Do::read_greeting}, {Do::send, ScriptedSocks5::choose(2)}, {Do::read_password}});
        const Outcome run = run_through("127.0.0.1", 9, {proxy.address(), username, password});
        EXPECT_EQ(run.events, std::vector<std::string>{"cb:error"});
        EXPECT_EQ(run.printed, "");
        // The connection ending on the proxy's side shows the client closed it rather than leaving
        // it open.
        ASSERT_TRUE(proxy.wait_seen([](const auto& seen) { return seen.size() == 1 && seen[0].ended; }));
        EXPECT_EQ(proxy.seen()[0].username, std::nullopt) << "nothing was sent for them";
    }
}

// One broken handshake: a label for the trace, the proxy's script, the fault the client must name,
// and whether credentials are supplied so method 2 is offered.
struct Failure {
    const char* what;
    ScriptedSocks5::Script script;
    Fault fault;
    bool credentials = false;
};

// Every way the scripted proxy breaks the handshake: the client names the reason, the page gets one error
// event, nothing is printed, and the client gives the connection up.
TEST(SocketSocks5, EveryScriptedFailureIsOneErrorEvent) {
    // Method reply choosing no authentication, the start of every case that gets as far as the
    // CONNECT request.
    const Bytes greeting_ok = ScriptedSocks5::choose(0);
    // Each cut-short case sends fewer bytes than its field needs, as in the bound name whose
    // length byte says 9 but only "ho" follows, then closes, so the client reports proxy_closed;
    // {5, 2} without credentials is a method the client never offered.
    const Failure failures[] = {
        {"closes after the greeting", {{Do::read_greeting}, {Do::close}}, Fault::proxy_closed},
        {"no acceptable method", {{Do::read_greeting}, {Do::send, {5, 0xFF}}}, Fault::no_acceptable_method},
        {"a method not offered", {{Do::read_greeting}, {Do::send, {5, 2}}}, Fault::unoffered_method},
        {"method reply of version 4", {{Do::read_greeting}, {Do::send, {4, 0}}}, Fault::bad_version},
        {"method reply cut short", {{Do::read_greeting}, {Do::send, {5}}, {Do::close}}, Fault::proxy_closed},
        {"authentication refused",
         {{Do::read_greeting}, {Do::send, {5, 2}}, {Do::read_password}, {Do::send, {1, 1}}},
         Fault::auth_refused, true},
        {"password reply of version 5",
         {{Do::read_greeting}, {Do::send, {5, 2}}, {Do::read_password}, {Do::send, {5, 0}}},
         Fault::bad_auth_version, true},
        {"closes after the password",
         {{Do::read_greeting}, {Do::send, {5, 2}}, {Do::read_password}, {Do::close}}, Fault::proxy_closed, true},
        {"CONNECT refused",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, ScriptedSocks5::reply(5)}},
         Fault::connect_refused},
        {"general failure",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, ScriptedSocks5::reply(1)}},
         Fault::connect_refused},
        {"reply of version 4",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, {4, 0, 0, 1, 0, 0, 0, 0, 0, 0}}},
         Fault::bad_version},
        {"reserved byte set",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, {5, 0, 7, 1, 0, 0, 0, 0, 0, 0}}},
         Fault::bad_reserved},
        {"unknown address type",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, {5, 0, 0, 9, 0, 0, 0, 0, 0, 0}}},
         Fault::bad_address_type},
        {"reply head cut short",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, {5, 0, 0}}, {Do::close}},
         Fault::proxy_closed},
        {"bound address cut short",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, {5, 0, 0, 1, 127, 0}}, {Do::close}},
         Fault::proxy_closed},
        {"bound name cut short",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::send, {5, 0, 0, 3, 9, 'h', 'o'}},
          {Do::close}},
         Fault::proxy_closed},
        {"closes before the reply",
         {{Do::read_greeting}, {Do::send, greeting_ok}, {Do::read_request}, {Do::close}}, Fault::proxy_closed},
    };
    // Distinctive values, so any leak of them into stderr would break the expectation that nothing
    // is printed.
    const std::string username = "user-that-must-not-show", password = "password-that-must-not-show";
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.what);
        ScriptedSocks5 proxy(failure.script);
        std::optional<tovi::socket::socks5::Credentials> credentials;
        if (failure.credentials) credentials = tovi::socket::socks5::Credentials{username, password};
        // The watch is let go of while the proxy connection is still open: a shutdown through it could
        // otherwise reach another connection that took the number.
        int watched = -1;
        bool open_when_left = false;
        // The first callable receives the proxy connection's descriptor and accepts it; the second
        // runs when the watch is let go and records whether that descriptor was still open then.
        const tovi::socket::HandshakeWatch watch{[&](int fd) { return watched = fd, true; },
                                                 [&] { open_when_left = ::fcntl(watched, F_GETFD) != -1; }};
        // The handshake is driven directly first, without the program, so the exact fault can be
        // compared.
        const auto direct = tovi::socket::socks5_connect(proxy.address(), "127.0.0.1:9", credentials, watch);
        EXPECT_TRUE(open_when_left);
        // By the time the call returns, the descriptor the watch saw has been closed.
        EXPECT_EQ(::fcntl(watched, F_GETFD), -1) << "the proxy connection was left open";
        ASSERT_TRUE(std::holds_alternative<ConnectError>(direct));
        // describe renders the whole error so a mismatch shows what the client reported.
        EXPECT_EQ(std::get<ConnectError>(direct).fault, failure.fault) << describe(std::get<ConnectError>(direct));

        Via via{proxy.address(), {}, {}};
        if (failure.credentials) via = {proxy.address(), username, password};
        // The same failure through the program, with the same proxy, which therefore sees a second
        // connection.
        const Outcome run = run_through("127.0.0.1", 9, via);
        EXPECT_EQ(run.events, std::vector<std::string>{"cb:error"});
        EXPECT_EQ(run.printed, "");
        // Both connections, the direct one and the program's, must have been closed by the client.
        EXPECT_TRUE(proxy.wait_seen([](const auto& seen) {
            return seen.size() == 2 && seen[0].ended && seen[1].ended;
        })) << "the client let go of the proxy";
    }
}

TEST(SocketSocks5, AProxyThatCannotBeReachedOrNamedIsOneErrorEvent) {
    // No listener on a free port, an address without a port, a port above 65535, and a name that
    // cannot resolve.
    for (const std::string& proxy : {"127.0.0.1:" + std::to_string(peers::free_port()), std::string("127.0.0.1"),
                                    std::string("127.0.0.1:70000"), std::string("proxy.invalid:1080")}) {
        SCOPED_TRACE(proxy);
        const Outcome run = run_through("127.0.0.1", 9, {proxy, "user", "pass"});
        EXPECT_EQ(run.events, std::vector<std::string>{"cb:error"});
        EXPECT_EQ(run.printed, "");
    }
}

TEST(SocketSocks5, ABadTargetFailsBeforeAnyProxyIsAsked) {
    ScriptedSocks5 proxy(ScriptedSocks5::granting());
    // Ports -1 and 65536 are out of range, and a 256-byte name does not fit the one length byte of
    // the name form.
    const std::pair<std::string, int> targets[] = {{"peer.invalid", -1}, {"peer.invalid", 65536}, {std::string(256, 'n'), 80}};
    for (const auto& [host, port] : targets) {
        const Outcome run = run_through(host, port, {proxy.address(), {}, {}});
        EXPECT_EQ(run.events, std::vector<std::string>{"cb:error"});
    }
    // All three are rejected before the proxy is contacted.
    EXPECT_TRUE(proxy.seen().empty());
    const std::string longest(255, 'n');
    auto script = ScriptedSocks5::granting();
    script.push_back({Do::close});
    ScriptedSocks5 accepting(script);
    EXPECT_EQ(run_through(longest, 80, {accepting.address(), {}, {}}).events,
              (std::vector<std::string>{"cb:connect", "cb:close"}));
    // 4 head bytes, 1 length byte, 255 name bytes and 2 port bytes make 262.
    EXPECT_EQ(accepting.seen().at(0).request.size(), 4 + 1 + 255 + 2u);
}

// The bound address in the reply is read whole, whatever its type, so the target's first bytes are data.
TEST(SocketSocks5, TheReplyIsReadWholeForEachAddressType) {
    // IPv4 reply of 10 bytes, IPv6 of 22, a four-byte name of 4 + 1 + 4 + 2 = 11, and an empty
    // name of 7.
    const Bytes replies[] = {
        {5, 0, 0, 1, 10, 0, 0, 1, 0, 80},
        {5, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80},
        {5, 0, 0, 3, 4, 'h', 'o', 's', 't', 0, 80},
        {5, 0, 0, 3, 0, 0, 80},
    };
    for (const auto& reply : replies) {
        // The target's "first" follows the reply, so reading too few reply bytes would show up in
        // the data, and reading too many would swallow it.
        ScriptedSocks5 proxy({{Do::read_greeting}, {Do::send, ScriptedSocks5::choose(0)}, {Do::read_request},
                              {Do::send, reply}, {Do::send, {'f', 'i', 'r', 's', 't'}}, {Do::close}});
        EXPECT_EQ(run_through("127.0.0.1", 9, {proxy.address(), {}, {}}).events,
                  (std::vector<std::string>{"cb:connect", "cb:data:first", "cb:close"}));
    }
}

TEST(SocketSocks5, UserNameAndPasswordGoAsRfc1929Says) {
    // The proxy chooses the password method, reads the credentials, reports success, then grants
    // the CONNECT and closes.
    auto script = ScriptedSocks5::Script{{Do::read_greeting}, {Do::send, ScriptedSocks5::choose(2)}, {Do::read_password},
                                         {Do::send, ScriptedSocks5::password_status(0)}, {Do::read_request},
                                         {Do::send, ScriptedSocks5::reply(0)}, {Do::close}};
    // A one-byte user name and a 255-byte password are the two ends of the allowed range, both of
    // which must get through.
    const std::string longest(255, 'p');
    ScriptedSocks5 proxy(script);
    EXPECT_EQ(run_through("127.0.0.1", 9, {proxy.address(), "u", longest}).events,
              (std::vector<std::string>{"cb:connect", "cb:close"}));
    ASSERT_EQ(proxy.seen().size(), 1u);
    EXPECT_EQ(proxy.seen()[0].username, "u");
    EXPECT_EQ(proxy.seen()[0].password, longest);
}

}  // namespace
