// Target and port texts as the reader and the SOCKS5 client read them. A literal socket address reads
// back as the same endpoint from the text written for it, a split keeps the host as written, and every
// CONNECT request that can be built carries the target's port.
#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "input.hpp"
#include "socket/socks5_wire.hpp"
#include "socket/target.hpp"

namespace {

std::string host_text(const tovi::socket::Host& host) {
    using namespace tovi::socket;
    char buffer[INET6_ADDRSTRLEN] = {};
    if (auto* v4 = std::get_if<Ipv4>(&host)) return inet_ntop(AF_INET, v4->octets.data(), buffer, sizeof buffer);
    if (auto* v6 = std::get_if<Ipv6>(&host))
        return std::string("[") + inet_ntop(AF_INET6, v6->octets.data(), buffer, sizeof buffer) + "]";
    return std::get<std::string>(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tovi::socket;
    fuzz::Input input(data, size);
    const std::int32_t port = static_cast<std::int32_t>(std::uint32_t(input.byte()) << 24 | std::uint32_t(input.byte()) << 16 |
                                                        std::uint32_t(input.byte()) << 8 | input.byte());
    const std::string_view host = input.rest();
    const std::string text = target_text(host, port);
    if (text != std::string(host) + ":" + std::to_string(port)) fuzz::fail("the target text is host:port");

    for (std::string_view candidate : {std::string_view(text), host}) {
        if (auto endpoint = parse_socket_address(candidate)) {
            const auto again = parse_socket_address(host_text(endpoint->host) + ":" + std::to_string(endpoint->port));
            if (!again || !(*again == *endpoint)) fuzz::fail("a socket address reads back as itself");
        }
        auto split = split_host_port(candidate);
        if (auto* parts = std::get_if<HostPort>(&split)) {
            if (candidate.substr(0, parts->host.size()) != parts->host || candidate[parts->host.size()] != ':')
                fuzz::fail("the host of a split is the text before the last colon");
        }
        auto request = socks5::ConnectRequest::for_target(candidate);
        if (auto* built = std::get_if<socks5::ConnectRequest>(&request)) {
            auto bytes = built->bytes();
            if (auto* out = std::get_if<socks5::Bytes>(&bytes)) {
                const std::uint16_t sent = static_cast<std::uint16_t>((*out)[out->size() - 2] << 8 | out->back());
                if (sent != built->target.port || (*out)[0] != 5 || (*out)[1] != 1)
                    fuzz::fail("a CONNECT request carries the port");
            }
        }
    }
    return 0;
}
