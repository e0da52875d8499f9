/*
 * Opens loopback TCP sockets for the test peers. Listener binds to port 0 so the system picks a
 * free port, then reads that port back; connect_to opens a client socket, wait_until polls with a
 * deadline, and send_all loops until every byte is sent. A setup failure in the listener aborts
 * the process.
 */
#include "peers/listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

namespace peers {

namespace {

// Fills an address of the host's family; the host is one of the two loopback literals.
socklen_t make_address(const std::string& host, std::uint16_t port, sockaddr_storage& out) {
    std::memset(&out, 0, sizeof out);
    // A colon marks an IPv6 literal and anything else is parsed as IPv4; a host that parses as
    // neither aborts.
    if (host.find(':') != std::string::npos) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(out);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) std::abort();
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(out);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) std::abort();
    return sizeof v4;
}

std::uint16_t local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // Reads back the port that the system chose for a bind to port 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port);
    return ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
}

}  // namespace

Listener::Listener(std::string host, int backlog) : host_(std::move(host)) {
    sockaddr_storage address;
    const socklen_t length = make_address(host_, 0, address);
    fd_ = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd_, backlog) != 0)
        std::abort();
    port_ = local_port(fd_);
}

Listener::~Listener() {
    if (fd_ >= 0) ::close(fd_);
}

std::string Listener::address() const {
    const bool v6 = host_.find(':') != std::string::npos;
    // IPv6 hosts are bracketed: ::1 on port 5000 gives "[::1]:5000".
    return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

int Listener::accept() { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

void Listener::shut() { ::shutdown(fd_, SHUT_RDWR); }

std::uint16_t free_port(const std::string& host) {
    // The probe closes on return, so the port stays free only until something else binds it.
    Listener probe(host);
    return probe.port();
}

int connect_to(const std::string& host, std::uint16_t port) {
    sockaddr_storage address;
    const socklen_t length = make_address(host, port, address);
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool send_all(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL);
        // A send that returns 0 or fails ends the loop with false; an interrupted send is not
        // retried.
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace peers
