/*
 * Runs the client side of a SOCKS5 CONNECT over a blocking socket. socks5_connect builds and
 * encodes the CONNECT request, connects to the proxy and reports its descriptor to the watch.
 * handshake then sends the greeting and reads the method choice, authenticates when the proxy
 * picked user name and password, sends the request and reads the reply. Each exchange goes through
 * send_all and read_exact, which loop over partial transfers, so each message is fully written or
 * read before the next step. Any failure comes back as a ConnectError, and the stream then closes
 * as it leaves scope.
 */
#include "socket/socks5.hpp"

#include <sys/socket.h>

#include <cerrno>

#include "socket/direct_connect.hpp"

namespace tovi::socket {

namespace {

using socks5::Bytes;

// Calls leave from its destructor when it is set; it keeps only a reference, so the function
// object must outlive it, as the caller's watch does for the whole of socks5_connect.
struct Leaving {
    const std::function<void()>& leave;
    ~Leaving() {
        if (leave) leave();
    }
};

std::optional<ConnectError> send_all(const Stream& stream, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE; EINTR is retried,
        // and a short send continues from the first unsent byte.
        const ssize_t n = ::send(stream.fd(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ConnectError{Fault::os, errno};
        sent += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// A message may come in pieces: read until all of it is there.
std::optional<ConnectError> read_exact(const Stream& stream, std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::recv(stream.fd(), out.data() + got, out.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ConnectError{Fault::os, errno};
        // A close before the message is complete is reported as a proxy fault, not an OS error,
        // since errno is not set by a zero-byte recv.
        if (n == 0) return ConnectError{Fault::proxy_closed};
        got += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

// N is the message's fixed length: 2 for the method choice and the password reply, 4 for the reply
// head, 1 for a domain length byte.
template <std::size_t N>
Connected<std::array<std::uint8_t, N>> read_message(const Stream& stream) {
    std::array<std::uint8_t, N> bytes{};
    if (auto error = read_exact(stream, bytes)) return *error;
    return bytes;
}

std::optional<ConnectError> authenticate(const Stream& stream, const socks5::Credentials& credentials) {
    auto request = socks5::PasswordRequest{credentials}.bytes();
    if (auto* error = std::get_if<ConnectError>(&request)) return *error;
    if (auto error = send_all(stream, std::get<Bytes>(request))) return error;
    auto reply = read_message<2>(stream);
    if (auto* error = std::get_if<ConnectError>(&reply)) return *error;
    return socks5::PasswordReply::parse(std::get<0>(reply)).check();
}

// Reads the rest of the reply, the bound address and port, which the client does not use.
std::optional<ConnectError> skip_bound_address(const Stream& stream, const socks5::ReplyHead& head) {
    std::size_t length = 0;
    if (auto fixed = head.address_length()) {
        length = *fixed;
    } else {
        auto domain_length = read_message<1>(stream);
        if (auto* error = std::get_if<ConnectError>(&domain_length)) return *error;
        length = std::get<0>(domain_length)[0];
    }
    // The two extra bytes are the bound port: an IPv4 reply needs 4 + 2 = 6 more bytes, and a
    // domain whose length byte is 9 needs 9 + 2 = 11.
    Bytes rest(length + 2);
    return read_exact(stream, rest);
}

std::optional<ConnectError> handshake(const Stream& stream, const Bytes& request,
                                      const std::optional<socks5::Credentials>& credentials) {
    const auto greeting = socks5::Greeting::offering(credentials.has_value());
    if (auto error = send_all(stream, greeting.bytes())) return error;
    auto choice = read_message<2>(stream);
    if (auto* error = std::get_if<ConnectError>(&choice)) return *error;
    auto method = socks5::MethodChoice::parse(std::get<0>(choice)).check(greeting);
    if (auto* error = std::get_if<ConnectError>(&method)) return *error;
    // Dereferencing credentials holds because check accepts only a method the greeting offered,
    // and user_password is offered only when credentials are present.
    if (std::get<socks5::Method>(method) == socks5::user_password) {
        if (auto error = authenticate(stream, *credentials)) return error;
    }

    if (auto error = send_all(stream, request)) return error;
    auto head_bytes = read_message<4>(stream);
    if (auto* error = std::get_if<ConnectError>(&head_bytes)) return *error;
    const auto head = socks5::ReplyHead::parse(std::get<0>(head_bytes));
    if (auto error = head.check()) return error;
    // Once the whole reply is consumed, the next byte on the stream belongs to the target.
    return skip_bound_address(stream, head);
}

}  // namespace

Connected<Stream> socks5_connect(std::string_view proxy, std::string_view target,
                                 std::optional<socks5::Credentials> credentials, const HandshakeWatch& watch) {
    // The request is built first, so that a target that cannot go to any proxy costs no connection.
    auto request = socks5::ConnectRequest::for_target(target);
    if (auto* error = std::get_if<ConnectError>(&request)) return *error;
    auto request_bytes = std::get<socks5::ConnectRequest>(request).bytes();
    if (auto* error = std::get_if<ConnectError>(&request_bytes)) return *error;

    auto connected = connect_direct(proxy);
    if (auto* error = std::get_if<ConnectError>(&connected)) return *error;
    Stream stream = std::move(std::get<Stream>(connected));
    // A refused enter returns before leaving exists, so leave is not called in that case;
    // ECANCELED marks the give-up.
    if (watch.enter && !watch.enter(stream.fd())) return ConnectError{Fault::os, ECANCELED};
    // Made after the stream, so that it is destroyed first: the watch is left before the stream closes,
    // on every way out.
    const Leaving leaving{watch.leave};
    if (auto error = handshake(stream, std::get<Bytes>(request_bytes), credentials)) return *error;
    // The stream moves out to the caller, so the connection stays open after leave has run.
    return stream;
}

}  // namespace tovi::socket
