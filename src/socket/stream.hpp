// A TCP stream handle that owns its file descriptor.
#pragma once

#include <utility>

#include "socket/connect_error.hpp"

namespace tovi::socket {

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

// A second handle on the same connection, closed independently of the first.
Connected<Stream> duplicate(const Stream& stream);

}  // namespace tovi::socket
