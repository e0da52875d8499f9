// Loopback listening sockets and bounded waiting, for the test peers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace peers {

using namespace std::chrono_literals;

// A listening TCP socket on 127.0.0.1 or ::1, on a port that the system picked.
class Listener {
public:
    explicit Listener(std::string host = "127.0.0.1", int backlog = 64);
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    const std::string& host() const { return host_; }
    std::uint16_t port() const { return port_; }
    // "127.0.0.1:port" or "[::1]:port".
    std::string address() const;
    // The next connection, or -1 once the listener has been shut.
    int accept();
    // Makes a waiting accept return; later accepts fail.
    void shut();

private:
    std::string host_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// A port on which nothing listens: bound once, then released.
std::uint16_t free_port(const std::string& host = "127.0.0.1");

// A connected client socket, or -1.
int connect_to(const std::string& host, std::uint16_t port);

// Polls the condition until it holds or the limit has passed; false when it never held.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s);

// Sends all bytes; false on failure.
bool send_all(int fd, const void* data, std::size_t size);

}  // namespace peers
