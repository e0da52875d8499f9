#include "socket/write_queue.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>

#include "socket/os_error.hpp"

namespace tovi::socket {

long send_now(int fd, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t sent = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return sent;
    }
}

void WriteQueue::push(std::string bytes) {
    if (bytes.empty()) return;
    size_ += bytes.size();
    chunks_.push_back(std::move(bytes));
}

void WriteQueue::clear() {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
}

std::optional<int> WriteQueue::send_some(int fd) {
    while (!chunks_.empty()) {
        const std::string& front = chunks_.front();
        const long sent = send_now(fd, front.data() + offset_, front.size() - offset_);
        if (sent < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            return errno;
        }
        offset_ += static_cast<std::size_t>(sent);
        size_ -= static_cast<std::size_t>(sent);
        if (offset_ == front.size()) {
            chunks_.pop_front();
            offset_ = 0;
        }
    }
    return std::nullopt;
}

void print_write_failure(int code) {
    std::fprintf(stderr, "Error writing to stream: %s\n", describe_os_error(code).c_str());
}

}  // namespace tovi::socket
