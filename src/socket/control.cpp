#include "socket/control.hpp"

#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tovi::socket {

int Control::open_wake() {
    if (wake_fd_ >= 0) return 0;
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return wake_fd_ >= 0 ? 0 : errno;
}

Control::~Control() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

void Control::request_end() {
    end_requested_ = true;
    {
        // A proxy that accepted and then says nothing must not keep the reader in its receive.
        const std::lock_guard guard(handshake_lock_);
        if (handshake_fd_ >= 0) ::shutdown(handshake_fd_, SHUT_RDWR);
    }
    wake();
}

void Control::overflow() {
    overflowed_ = true;
    wake();
}

void Control::release(std::atomic<std::size_t>& count, std::size_t bytes, std::size_t limit) {
    const std::size_t before = count.fetch_sub(bytes);
    // Only the step back below the bound matters to a reader that waits for it.
    if (before >= limit && before - bytes < limit) wake();
}

void Control::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    // Never blocks (the counter would have to reach its maximum first); EINTR is retried.
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void Control::clear_wake() {
    std::uint64_t count = 0;
    while (::read(wake_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
}

bool Control::enter_handshake(int fd) {
    const std::lock_guard guard(handshake_lock_);
    if (end_requested_) return false;
    handshake_fd_ = fd;
    return true;
}

void Control::leave_handshake() {
    const std::lock_guard guard(handshake_lock_);
    handshake_fd_ = -1;
}

}  // namespace tovi::socket
