#include "socket/write_queue.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "socket/os_error.hpp"

namespace tovi::socket {

namespace {

// No send asks the system for more than this at once: a write may be as big as the page likes, and the
// system takes only what its buffer holds anyway.
constexpr std::size_t send_chunk = std::size_t{1} << 20;
// What one call of send_some sends at most: its caller holds the stream slot's lock, which a write of
// the main thread must not wait for while a fast peer takes a long queue.
constexpr std::size_t send_turn = 4 * send_chunk;

}  // namespace

long send_now(int fd, const char* data, std::size_t size) {
    for (;;) {
        const ssize_t sent = ::send(fd, data, std::min(size, send_chunk), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0 || errno != EINTR) return sent;
    }
}

SendOutcome send_available(int fd, const char* data, std::size_t size) {
    SendOutcome outcome;
    do {
        const long sent = send_now(fd, data + outcome.taken, size - outcome.taken);
        if (sent < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) outcome.failure = errno;
            return outcome;
        }
        outcome.taken += static_cast<std::size_t>(sent);
    } while (outcome.taken < size);
    return outcome;
}

void WriteQueue::push(std::string bytes, std::size_t sent) {
    if (bytes.size() == sent) return;
    if (chunks_.empty()) offset_ = sent;
    size_ += bytes.size() - sent;
    chunks_.push_back(std::move(bytes));
}

void WriteQueue::clear() {
    chunks_.clear();
    offset_ = 0;
    size_ = 0;
}

std::optional<int> WriteQueue::send_some(int fd) {
    for (std::size_t turn = 0; !chunks_.empty() && turn < send_turn;) {
        const std::string& front = chunks_.front();
        const std::size_t wanted = std::min(front.size() - offset_, send_turn - turn);
        const auto sent = send_available(fd, front.data() + offset_, wanted);
        turn += sent.taken;
        offset_ += sent.taken;
        size_ -= sent.taken;
        if (sent.failure) return sent.failure;
        if (sent.taken < wanted) return std::nullopt;  // the system takes no more now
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
