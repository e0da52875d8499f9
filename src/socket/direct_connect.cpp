/*
 * Opens a blocking TCP connection for a target text without a proxy. A literal socket address is
 * turned into a sockaddr and tried alone. Any other text is split into host and port, the host is
 * resolved, and the port is written into each resolved address before it is tried in turn. Each
 * attempt goes through connect_one, which creates the socket and connects it. A connect cut short
 * by a signal is waited out rather than counted as a failure. Failures come back as a ConnectError
 * in the Connected variant rather than as exceptions.
 */
#include "socket/direct_connect.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "socket/target.hpp"

namespace tovi::socket {

namespace {

// A connect that a signal interrupted goes on by itself: wait for its outcome rather than call it a failure.
int finish_interrupted_connect(int fd) {
    pollfd writable{fd, POLLOUT, 0};
    // Only EINTR retries the wait; any other poll error becomes the connect's failure.
    while (::poll(&writable, 1, -1) < 0)
        if (errno != EINTR) return errno;
    int error = 0;
    socklen_t size = sizeof error;
    // Once writable, SO_ERROR holds the connect's outcome: 0 means connected, anything else is its
    // errno.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
}

Connected<Stream> connect_one(const sockaddr* address, socklen_t length) {
    Stream stream(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (stream.fd() < 0) return ConnectError{Fault::os, errno};
    if (::connect(stream.fd(), address, length) != 0) {
        // errno is read at once, before another call can overwrite it.
        const int error = errno == EINTR ? finish_interrupted_connect(stream.fd()) : errno;
        if (error != 0) return ConnectError{Fault::os, error};
    }
    return stream;
}

Connected<Stream> connect_endpoint(const Endpoint& endpoint) {
    if (const auto* v4 = std::get_if<Ipv4>(&endpoint.host)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port goes into network byte order: 443 is stored as the bytes 0x01 0xBB.
        address.sin_port = htons(endpoint.port);
        std::memcpy(&address.sin_addr, v4->octets.data(), 4);
        return connect_one(reinterpret_cast<const sockaddr*>(&address), sizeof address);
    }
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(endpoint.port);
    std::memcpy(&address.sin6_addr, std::get<Ipv6>(endpoint.host).octets.data(), 16);
    return connect_one(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// getaddrinfo is given no service, so its addresses lack the wanted port; it is written in here,
// and families other than IPv4 and IPv6 are left as they are.
void set_port(sockaddr* address, std::uint16_t port) {
    if (address->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(address)->sin_port = htons(port);
    if (address->sa_family == AF_INET6) reinterpret_cast<sockaddr_in6*>(address)->sin6_port = htons(port);
}

}  // namespace

Connected<Stream> connect_direct(std::string_view target) {
    if (auto endpoint = parse_socket_address(target)) return connect_endpoint(*endpoint);

    auto split = split_host_port(target);
    if (auto* error = std::get_if<ConnectError>(&split)) return *error;
    const auto [host_view, port] = std::get<HostPort>(split);
    const std::string host(host_view);
    // c_str would cut the name at the nul and resolve a shorter name, so such a host is refused
    // instead.
    if (host.find('\0') != std::string::npos) return ConnectError{Fault::nul_in_host};

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int status = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); status != 0) {
        // EAI_SYSTEM leaves the real cause in errno, so it is reported as an OS error.
        if (status == EAI_SYSTEM) return ConnectError{Fault::os, errno};
        return ConnectError{Fault::unresolved, status};
    }
    // The list is freed on every return from here on, including a successful one.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);

    // Starts as no_address, so an empty result list reports that; each failed attempt replaces it,
    // so the last failure is what is returned.
    Connected<Stream> last = ConnectError{Fault::no_address};
    for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
        set_port(entry->ai_addr, port);
        last = connect_one(entry->ai_addr, entry->ai_addrlen);
        if (std::holds_alternative<Stream>(last)) break;
    }
    return last;
}

}  // namespace tovi::socket
