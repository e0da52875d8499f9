#include "socket/stream.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tovi::socket {

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Stream::~Stream() {
    if (fd_ >= 0) ::close(fd_);
}

Connected<Stream> duplicate(const Stream& stream) {
    // Close-on-exec, so that a program the shell launches (the system browser) inherits no connection.
    const int fd = ::fcntl(stream.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return ConnectError{Fault::os, errno};
    return Stream(fd);
}

}  // namespace tovi::socket
