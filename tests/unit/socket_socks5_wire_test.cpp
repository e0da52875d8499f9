// The SOCKS5 messages as bytes, without sockets.
#include <gtest/gtest.h>

#include <string>

#include "socket/socks5_wire.hpp"

namespace {

namespace socks5 = tovi::socket::socks5;
using socks5::Bytes;
using tovi::socket::ConnectError;
using tovi::socket::Fault;

// Pulls the fault out of a result that is expected to hold a ConnectError. std::get throws
// std::bad_variant_access if the result holds the success value instead, so the loops below check
// with holds_alternative first.
template <class T>
Fault fault_of(const tovi::socket::Connected<T>& result) {
    return std::get<ConnectError>(result).fault;
}

TEST(SocketSocks5Wire, GreetingOffersPasswordOnlyWithCredentials) {
    // The expected bytes are version 5, the method count, then the methods. Without credentials
    // only 0x00 is offered. With them both 0x00 and 0x02 are offered, so a proxy may still pick no
    // authentication.
    EXPECT_EQ(socks5::Greeting::offering(false).bytes(), (Bytes{5, 1, 0x00}));
    EXPECT_EQ(socks5::Greeting::offering(true).bytes(), (Bytes{5, 2, 0x00, 0x02}));
}

TEST(SocketSocks5Wire, MethodChoiceMustBeOfferedAndOfVersionFive) {
    const auto plain = socks5::Greeting::offering(false);
    const auto with_password = socks5::Greeting::offering(true);
    // check takes the greeting that was sent, so a choice is judged against what was actually
    // offered: no_auth is accepted from either greeting, but user_password only from the one that
    // offered it.
    EXPECT_EQ((std::get<socks5::Method>(socks5::MethodChoice{5, 0}.check(plain))), socks5::no_auth);
    EXPECT_EQ((std::get<socks5::Method>(socks5::MethodChoice{5, 2}.check(with_password))), socks5::user_password);
    EXPECT_EQ((std::get<socks5::Method>(socks5::MethodChoice{5, 0}.check(with_password))), socks5::no_auth);
    // Method 2 after a plain greeting, or method 1 that no greeting offers, is unoffered_method.
    // 0xFF is reported apart, as no_acceptable_method, and a version other than 5 gives
    // bad_version.
    EXPECT_EQ((fault_of(socks5::MethodChoice{5, 2}.check(plain))), Fault::unoffered_method);
    EXPECT_EQ((fault_of(socks5::MethodChoice{5, 1}.check(with_password))), Fault::unoffered_method);
    EXPECT_EQ((fault_of(socks5::MethodChoice{5, 0xFF}.check(with_password))), Fault::no_acceptable_method);
    EXPECT_EQ((fault_of(socks5::MethodChoice{4, 0}.check(plain))), Fault::bad_version);
}

TEST(SocketSocks5Wire, PasswordRequestTakesOneTo255BytesEach) {
    const std::string longest(255, 'u'), too_long(256, 'p');
    // The layout is version 1, the user length, the user bytes, the password length, then the
    // password bytes. So "ab"/"xyz" becomes 1, 2, a, b, 3, x, y, z.
    EXPECT_EQ(std::get<Bytes>(socks5::PasswordRequest{{"ab", "xyz"}}.bytes()),
              (Bytes{1, 2, 'a', 'b', 3, 'x', 'y', 'z'}));
    const auto at_limit = std::get<Bytes>(socks5::PasswordRequest{{longest, "p"}}.bytes());
    // A 255-byte user still fits one length byte: 1 version + 1 length + 255 user + 1 length + 1
    // password = 259 bytes, and the length at index 1 reads 255.
    EXPECT_EQ(at_limit.size(), 1 + 1 + 255 + 1 + 1u);
    EXPECT_EQ(at_limit[1], 255);
    // Each pair breaks the one-to-255 rule on some side: an empty user, an empty password, both
    // empty, or a 256-byte field.
    for (const auto& [user, password] : std::initializer_list<std::pair<std::string, std::string>>{
             {"", "p"}, {"u", ""}, {"", ""}, {too_long, "p"}, {"u", too_long}}) {
        const auto request = socks5::PasswordRequest{{user, password}}.bytes();
        // The sizes in the message tell which case produced bytes instead of an error; the assert
        // stops the test there.
        ASSERT_TRUE(std::holds_alternative<ConnectError>(request)) << user.size() << "/" << password.size();
        EXPECT_EQ(fault_of(request), Fault::bad_credentials);
    }
}

TEST(SocketSocks5Wire, PasswordReplyNeedsVersionOneAndStatusZero) {
    // Only version 1 with status 0 passes. A nonzero status is auth_refused, and a wrong version
    // is bad_auth_version.
    EXPECT_EQ((socks5::PasswordReply{1, 0}.check()), std::nullopt);
    EXPECT_EQ((socks5::PasswordReply{1, 1}.check()->fault), Fault::auth_refused);
    EXPECT_EQ((socks5::PasswordReply{5, 0}.check()->fault), Fault::bad_auth_version);
}

// One row of the connect-request table. An empty bytes list marks a row expected to fail, and only
// then is fault compared, so its default is never checked for rows with bytes.
struct RequestCase {
    std::string target;
    Bytes bytes;  // empty: the request fails with `fault`
    Fault fault = Fault::os;
};

TEST(SocketSocks5Wire, ConnectRequestAddressComesFromTheTargetText) {
    const std::string name255(255, 'n'), name256(256, 'n');
    // The 255-byte name is built as a string: header 5, 1, 0, type 3, length 0xFF, the name, then
    // port 443 as 0x01 0xBB. The explicit length 5 keeps the embedded 0x00 from ending the
    // literal.
    const std::string long_request = std::string("\x05\x01\x00\x03\xFF", 5) + name255 + "\x01\xBB";
    const Bytes long_name(long_request.begin(), long_request.end());
    // Each request is 5, 1, reserved 0, an address type (1 IPv4, 4 IPv6, 3 name), the address,
    // then the port as two big-endian bytes, e.g. 8080 as 0x1F 0x90. Text that is not an address
    // goes as a name, brackets and empty names included. The port must be decimal with value 0 to
    // 65535, so leading zeros pass while -1, empty, or 65536 fail as bad_port, and text without a
    // colon is missing_port.
    const RequestCase cases[] = {
        {"127.0.0.1:80", {5, 1, 0, 1, 127, 0, 0, 1, 0, 80}},
        {"10.1.2.3:65535", {5, 1, 0, 1, 10, 1, 2, 3, 0xFF, 0xFF}},
        {"[::1]:443", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
        // A bare IPv6 literal, split at the last colon.
        {"::1:443", {5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xBB}},
        {"fe80::2:0", {5, 1, 0, 4, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0}},
        {"example.invalid:8080", {5, 1, 0, 3, 15, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'i', 'n', 'v', 'a', 'l', 'i',
                                  'd', 0x1F, 0x90}},
        // Not an address: these go to the proxy as names.
        {"1.2.3:80", {5, 1, 0, 3, 5, '1', '.', '2', '.', '3', 0, 80}},
        {"[host]:1", {5, 1, 0, 3, 6, '[', 'h', 'o', 's', 't', ']', 0, 1}},
        {":1", {5, 1, 0, 3, 0, 0, 1}},
        {name255 + ":443", long_name},
        {name256 + ":443", {}, Fault::domain_too_long},
        // Leading zeros are still a decimal port; the value decides, not the length.
        {"127.0.0.1:000080", {5, 1, 0, 1, 127, 0, 0, 1, 0, 80}},
        {"h:0000001", {5, 1, 0, 3, 1, 'h', 0, 1}},
        {"h:00065536", {}, Fault::bad_port},
        {"h:99999999999", {}, Fault::bad_port},
        {"host:-1", {}, Fault::bad_port},
        {"host:65536", {}, Fault::bad_port},
        {"host:70000", {}, Fault::bad_port},
        {"host:", {}, Fault::bad_port},
        {"host", {}, Fault::missing_port},
    };
    for (const auto& c : cases) {
        const auto request = socks5::ConnectRequest::for_target(c.target);
        // for_target can fail before any bytes exist. Its error is rewrapped as Connected<Bytes>
        // so that failures from parsing the target and from encoding it are compared through one
        // variant.
        const auto bytes = std::holds_alternative<socks5::ConnectRequest>(request)
                               ? std::get<socks5::ConnectRequest>(request).bytes()
                               : tovi::socket::Connected<Bytes>(std::get<ConnectError>(request));
        if (c.bytes.empty()) {
            ASSERT_TRUE(std::holds_alternative<ConnectError>(bytes)) << c.target;
            EXPECT_EQ(fault_of(bytes), c.fault) << c.target;
        } else {
            ASSERT_TRUE(std::holds_alternative<Bytes>(bytes)) << c.target;
            EXPECT_EQ(std::get<Bytes>(bytes), c.bytes) << c.target;
        }
    }
}

TEST(SocketSocks5Wire, ReplyHeadIsCheckedInOrder) {
    // The fields are version, reply code, reserved, and address type. address_length gives the
    // bytes of the bound address for types 1 (4) and 4 (16), and nullopt for type 3, whose length
    // the head does not fix.
    EXPECT_EQ((socks5::ReplyHead{5, 0, 0, 1}.check()), std::nullopt);
    EXPECT_EQ((socks5::ReplyHead{5, 0, 0, 1}.address_length()), 4u);
    EXPECT_EQ((socks5::ReplyHead{5, 0, 0, 4}.address_length()), 16u);
    EXPECT_EQ((socks5::ReplyHead{5, 0, 0, 3}.address_length()), std::nullopt);
    EXPECT_EQ((socks5::ReplyHead{4, 0, 0, 1}.check()->fault), Fault::bad_version);
    // Every reply code from 1 to 9 becomes connect_refused, with the code kept in the error so
    // describe can name it; code 5 reads as "connection refused".
    for (std::uint8_t code = 1; code <= 9; ++code) {
        const auto error = (socks5::ReplyHead{5, code, 0, 1}.check());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->fault, Fault::connect_refused);
        EXPECT_EQ(error->code, code);
    }
    EXPECT_EQ(describe(*(socks5::ReplyHead{5, 5, 0, 1}.check())), "proxy refused the CONNECT: connection refused");
    // With a success code, a nonzero reserved byte still fails as bad_reserved, and the unknown
    // address type 2 fails as bad_address_type.
    EXPECT_EQ((socks5::ReplyHead{5, 0, 1, 1}.check()->fault), Fault::bad_reserved);
    EXPECT_EQ((socks5::ReplyHead{5, 0, 0, 2}.check()->fault), Fault::bad_address_type);
}

}  // namespace
