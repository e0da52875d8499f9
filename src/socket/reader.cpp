#include "socket/reader.hpp"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "socket/direct_connect.hpp"
#include "socket/os_error.hpp"
#include "socket/socks5.hpp"
#include "socket/target.hpp"

namespace tovi::socket {

namespace {

constexpr std::size_t buffer_size = 1024;

// One event: the handler table's shared lock only around this one look-up and call.
void report(const Handlers& handlers, std::string_view key, ReceivedBytes bytes = std::nullopt) {
    const auto table = handlers.read();
    const auto found = table->find(key);
    if (found != table->end() && found->second) found->second(bytes);
}

Connected<Stream> connect_target(const ReaderInputs& in, const std::string& target) {
    if (!in.proxy) return connect_direct(target);
    std::optional<socks5::Credentials> credentials;
    if (in.username && in.password) credentials = socks5::Credentials{*in.username, *in.password};
    auto proxied = socks5_connect(*in.proxy, target, credentials);
    if (auto* error = std::get_if<ConnectError>(&proxied)) return *error;
    // The reader keeps a duplicate; the client's own handle closes here.
    return duplicate(std::get<Stream>(proxied));
}

void read_until_end(const Stream& stream, const Handlers& handlers) {
    std::array<std::uint8_t, buffer_size> buffer;
    for (;;) {
        buffer.fill(0);
        const ssize_t received = ::recv(stream.fd(), buffer.data(), buffer.size(), 0);
        if (received == 0) {
            report(handlers, event_key::close);
            return;
        }
        if (received > 0) {
            report(handlers, event_key::data, std::span<const std::uint8_t>(buffer.data(), received));
            continue;
        }
        const int code = errno;
        if (code == EAGAIN || code == EWOULDBLOCK) {
            std::this_thread::yield();
            continue;
        }
        report(handlers, event_key::error);
        std::fprintf(stderr, "Error reading data: %s\n", describe_os_error(code).c_str());
        return;
    }
}

}  // namespace

void end_failed_connect(const ClosedFlag& closed, const Handlers& handlers) {
    report(handlers, event_key::error);
    *closed.write() = true;
    handlers.write()->clear();
}

void run_reader(ReaderInputs in) {
    auto connected = connect_target(in, target_text(in.host, in.port));
    if (std::holds_alternative<ConnectError>(connected)) {
        end_failed_connect(in.closed, in.handlers);
        return;
    }
    Stream stream = std::move(std::get<Stream>(connected));

    // Without a handle for the main thread the connection is of no use to the page: it counts as a failed
    // connect, and the slot stays empty with the flag set.
    auto copy = duplicate(stream);
    if (std::holds_alternative<ConnectError>(copy)) {
        end_failed_connect(in.closed, in.handlers);
        return;
    }
    *in.stream.write() = std::move(std::get<Stream>(copy));
    report(in.handlers, event_key::connect);

    read_until_end(stream, in.handlers);

    *in.closed.write() = true;
    in.stream.write()->reset();
    in.handlers.write()->clear();
    stream = Stream();
}

}  // namespace tovi::socket
