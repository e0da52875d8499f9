// The whole SOCKS5 client against a proxy that answers with the fuzzer's bytes: the first input byte
// picks the credentials, the first line is the target, the rest is what the proxy sends before it stops.
// Whatever the proxy says, the client ends with a stream or an error, and never waits for ever: the proxy
// closes its side once it has said everything.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "input.hpp"
#include "socket/socks5.hpp"

namespace {

struct Proxy {
    int listener = -1;
    std::string address;

    Proxy() {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof local;
        if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&local), length) != 0 ||
            ::listen(listener, 16) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0)
            std::abort();
        address = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    }

    // Accepts one client, sends `reply`, ends its sending side and reads until the client has gone.
    void serve(std::string_view reply) const {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t n = ::send(client, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(client, SHUT_WR);
        char sink[512];
        while (::recv(client, sink, sizeof sink, 0) > 0) {
        }
        ::close(client);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovi::socket;
    static const Proxy proxy;
    fuzz::Input input(data, size);
    const std::uint8_t choice = input.byte();
    const std::string target(input.line());
    const std::string username = choice & 1 ? "user" : "", password = choice & 2 ? "secret" : "";
    std::optional<socks5::Credentials> credentials;
    if (choice & 4) credentials = socks5::Credentials{username, password};
    // A target that cannot go to any proxy never connects; then there is nobody to serve.
    const auto request = socks5::ConnectRequest::for_target(target);
    const bool sendable = std::holds_alternative<socks5::ConnectRequest>(request) &&
                          std::holds_alternative<socks5::Bytes>(std::get<socks5::ConnectRequest>(request).bytes());
    if (!sendable) {
        if (std::holds_alternative<Stream>(socks5_connect(proxy.address, target, credentials)))
            fuzz::fail("a target that cannot be sent gives no stream");
        return 0;
    }
    std::thread server([&] { proxy.serve(input.rest()); });
    auto result = socks5_connect(proxy.address, target, credentials);
    if (auto* stream = std::get_if<Stream>(&result); stream && stream->fd() < 0)
        fuzz::fail("a granted CONNECT gives an open stream");
    result = ConnectError{Fault::proxy_closed};  // closes the stream, so that the proxy's reading ends
    server.join();
    return 0;
}
