// The record of one page connection and the operations on it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "socket/shared_cell.hpp"

namespace tovi::socket {

// Called from the reader thread with the received bytes (data) or with none (connect, close, error).
using SocketHandler = std::function<void(std::optional<std::span<const std::uint8_t>>)>;
using HandlerTable = std::unordered_map<std::string, SocketHandler>;

// A connected stream handle; owns its file descriptor.
class Stream {
public:
    Stream() = default;
    explicit Stream(int fd) : fd_(fd) {}
    Stream(Stream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class Socket {
public:
    Socket(std::string host, std::int32_t port, std::optional<std::int32_t> timeout, std::optional<std::string> proxy,
           std::optional<std::string> username, std::optional<std::string> password);

    void connect();
    void write(std::string bytes);
    void shutdown();
    void set_onconnect(SocketHandler handler);
    void set_ondata(SocketHandler handler);
    void set_onclose(SocketHandler handler);
    void set_onerror(SocketHandler handler);

    std::string host;
    std::int32_t port;
    std::optional<std::int32_t> timeout;
    SharedCell<std::optional<Stream>> stream;
    std::optional<std::string> proxy;
    std::optional<std::string> username;
    std::optional<std::string> password;
    bool started = false;
    SharedCell<bool> closed;
    SharedCell<HandlerTable> handlers;

private:
    void set_handler(const char* key, SocketHandler handler);
};

}  // namespace tovi::socket
